// Every file tool stays inside its phone's folder, whatever path or link it is handed.

#include "SimFixture.hpp"

namespace simtest {
namespace {

// Sets up one folder beside the phone's with a secret in it, and links of several kinds: one that
// stays inside, and others that lead out by a relative path, by an absolute path, or as a link to
// a single file.
class Confinement : public SimFixture {
  protected:
    void SetUp() override {
        SimFixture::SetUp();
        writeFile(outside() / "secret.txt", "secret");
        writeFile(phone() / "Inbox" / "Welcome.txt", "hello");
        fs::create_directory_symlink("Inbox", phone() / "inlink");
        fs::create_directory_symlink("../outside", phone() / "outlink");
        fs::create_directory_symlink(outside(), phone() / "abslink");
        // A relative target is resolved from the link's own folder, so from Inbox it takes one
        // more ".." than outlink does.
        fs::create_symlink("../../outside/secret.txt", phone() / "Inbox" / "secret-link");
    }

    fs::path outside() const { return dir.path() / "outside"; }
};

TEST_F(Confinement, PathsLeadingOutAreRefusedAndTouchNothingOutside) {
    struct Case {
        const char* tool;
        json arguments;
        int status;
    };
    // The paths lead out by plain "..", by a link in the middle or by a link at the end.
    // "/Inbox/.." is different: it names the phone's root, which may not be deleted even though it
    // is not outside.
    const Case cases[] = {
        {"fs_list", {{"path", "/.."}}, 403},
        {"fs_list", {{"path", "../outside"}}, 403},
        {"fs_list", {{"path", "/Inbox/../../outside"}}, 403},
        {"fs_list", {{"path", "outlink"}}, 403},
        {"fs_stat", {{"path", "/outlink/secret.txt"}}, 403},
        {"fs_read", {{"path", "abslink/secret.txt"}}, 403},
        {"fs_read", {{"path", "/Inbox/secret-link"}}, 403},
        {"fs_write", {{"path", "/outlink/new.txt"}}, 403},
        {"fs_mkdir", {{"path", "/outlink/newdir"}}, 403},
        {"fs_delete", {{"path", "/outlink/secret.txt"}, {"recursive", true}}, 403},
        {"fs_delete", {{"path", "/Inbox/.."}, {"recursive", true}}, 403},
        // A host path is read as a path on the phone, so it is simply not there.
        {"fs_read", {{"path", (outside() / "secret.txt").string()}}, 404},
    };
    for (const auto& c : cases) {
        auto arguments = c.arguments;
        // The rows leave out the node because all of them address the same phone.
        arguments["node"] = "pixel";
        auto reply = call(c.tool, arguments);
        EXPECT_EQ(reply.status, c.status) << c.tool << " " << arguments.dump();
        // A refusal must not carry a transfer, through which the content could still be moved.
        EXPECT_FALSE(reply.body.contains("transfer")) << c.tool << " " << arguments.dump();
    }
    EXPECT_EQ(readFile(outside() / "secret.txt"), "secret");
    // Just secret.txt may be there, which shows that neither new.txt nor newdir was created
    // through the link.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside()), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::exists(phone() / "Inbox" / "Welcome.txt"));
}

TEST_F(Confinement, LinksInsideWorkAndLinksOutAreHiddenFromListings) {
    auto stat = call("fs_stat", {{"node", "pixel"}, {"path", "/inlink/Welcome.txt"}});
    ASSERT_EQ(stat.status, 200) << stat.body;
    EXPECT_EQ(stat.body["entry"]["size"], 5);

    auto listing = call("fs_list", {{"node", "pixel"}, {"path", "/"}, {"recursive", true}});
    ASSERT_EQ(listing.status, 200) << listing.body;
    std::set<std::string> paths;
    for (const auto& entry : listing.body["entries"])
        paths.insert(entry["path"]);
    // The inner link is listed as an entry but not descended into, so there is no
    // "/inlink/Welcome.txt". The three links that lead out are absent, even though the listing is
    // recursive.
    EXPECT_EQ(paths, (std::set<std::string>{"/Inbox", "/Inbox/Welcome.txt", "/inlink"}));
}

TEST_F(Confinement, DeletingALinkThatLeadsOutRemovesOnlyTheLink) {
    // The link itself is the target here, so the call is allowed, unlike a path that passes
    // through it. Following it with recursive set would have emptied the outside folder.
    auto reply = call("fs_delete", {{"node", "pixel"}, {"path", "/outlink"}, {"recursive", true}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    // symlink_status looks at the link itself, where a plain exists() on the path would follow it
    // to its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(phone() / "outlink")));
    EXPECT_EQ(readFile(outside() / "secret.txt"), "secret");
}

} // namespace
} // namespace simtest
