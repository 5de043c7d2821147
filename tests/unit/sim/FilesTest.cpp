// The file tools' replies and refusals as a client reads them.

#include "SimFixture.hpp"

namespace simtest {
namespace {

using Files = SimFixture;

TEST_F(Files, ListingPagesCoverTheFolderOnceInOrder) {
    for (int i = 0; i < 7; ++i)
        writeFile(phone() / "Zinth" / "Inbox" / ("f" + std::to_string(i)), std::string(i, 'x'));

    std::vector<std::string> seen;
    json page = {{"node", "pixel"}, {"path", "Zinth/Inbox"}, {"limit", 3}};
    for (int round = 0; round < 5; ++round) {
        auto reply = call("fs_list", page);
        ASSERT_EQ(reply.status, 200) << reply.body;
        for (const auto& entry : reply.body["entries"]) {
            EXPECT_EQ(entry["path"], "Zinth/Inbox/" + entry["name"].get<std::string>());
            EXPECT_EQ(entry["size"], entry["name"].get<std::string>()[1] - '0');
            EXPECT_EQ(entry["is_dir"], false);
            EXPECT_TRUE(entry["modified_at"].get<std::string>().ends_with("Z"));
            seen.push_back(entry["name"]);
        }
        if (!reply.body.value("truncated", false)) break;
        EXPECT_EQ(reply.body["total"], 7);
        page["offset"] = reply.body["next"];
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"f0", "f1", "f2", "f3", "f4", "f5", "f6"}));
}

TEST_F(Files, EntryPathsKeepTheCallersForm) {
    writeFile(phone() / "Zinth" / "Inbox" / "Notes" / "a.txt", "a");
    struct Case {
        const char* path;
        bool recursive;
        std::vector<std::string> paths;
    };
    const Case cases[] = {
        {"/Zinth/Inbox/", false, {"/Zinth/Inbox/Notes"}},
        {"Zinth//Inbox", true, {"Zinth/Inbox/Notes", "Zinth/Inbox/Notes/a.txt"}},
        {"", false, {"/Zinth"}},
    };
    for (const auto& c : cases) {
        json arguments = {{"node", "pixel"}, {"path", c.path}};
        if (c.recursive) arguments["recursive"] = true;
        auto reply = call("fs_list", arguments);
        ASSERT_EQ(reply.status, 200) << c.path;
        std::vector<std::string> paths;
        for (const auto& entry : reply.body["entries"])
            paths.push_back(entry["path"]);
        EXPECT_EQ(paths, c.paths) << c.path;
    }
}

TEST_F(Files, StatDeleteAndMkdirAnswerWithTheirCodes) {
    writeFile(phone() / "Inbox" / "Full" / "a.txt", "a");
    struct Case {
        const char* tool;
        json arguments;
        int status;
        const char* code; // empty: success
    };
    const Case cases[] = {
        {"fs_stat", {{"path", "/Inbox/none"}}, 404, "not_found"},
        {"fs_stat", {{"path", "/Inbox/Full/a.txt"}}, 200, ""},
        {"fs_delete", {{"path", "/Inbox/none"}, {"recursive", false}}, 404, "not_found"},
        {"fs_delete", {{"path", "/Inbox/Full"}, {"recursive", false}}, 409, "not_empty"},
        {"fs_delete", {{"path", "/"}, {"recursive", true}}, 403, "forbidden"},
        {"fs_mkdir", {{"path", "/Inbox/Full/a.txt"}}, 409, "exists"},
        {"fs_mkdir", {{"path", "/Inbox/New/Deeper"}}, 200, ""},
        {"fs_read", {{"path", "/Inbox/Full"}}, 409, "is_a_folder"},
        {"fs_write", {{"path", "/Inbox/Missing/x.txt"}}, 404, "not_found"},
        {"fs_list", {{"path", 5}}, 400, "invalid_arguments"},
        {"fs_delete", {{"path", "/Inbox/Full"}, {"recursive", true}}, 200, ""},
    };
    for (const auto& c : cases) {
        auto arguments = c.arguments;
        arguments["node"] = "pixel";
        auto reply = call(c.tool, arguments);
        EXPECT_EQ(reply.status, c.status) << c.tool << " " << arguments.dump() << " " << reply.body;
        EXPECT_EQ(errorCode(reply), c.code) << c.tool << " " << arguments.dump();
    }
    EXPECT_TRUE(fs::is_directory(phone() / "Inbox" / "New" / "Deeper"));
    EXPECT_FALSE(fs::exists(phone() / "Inbox" / "Full"));

    auto missing = call("fs_stat", {{"node", "pixel"}, {"path", "/Inbox/none"}, {"allow_missing", true}});
    EXPECT_EQ(missing.status, 200);
    EXPECT_EQ(missing.body, json::object());
}

TEST_F(Files, RefusalsNameAllowedRootsAndOfflinePhones) {
    fs::create_directories(phone() / "sdcard" / "DCIM");
    sim.setAllowRoots("pixel", {"/sdcard/DCIM", "/sdcard/Download"});
    auto probe = call("fs_list", {{"node", "pixel"}, {"path", "/"}, {"limit", 1}});
    EXPECT_EQ(probe.status, 403);
    EXPECT_TRUE(
        probe.body["error"]["message"].get<std::string>().ends_with("allow-roots ([/sdcard/DCIM /sdcard/Download])"))
        << probe.body;
    EXPECT_EQ(call("fs_list", {{"node", "pixel"}, {"path", "/sdcard/DCIM"}}).status, 200);
    EXPECT_EQ(call("fs_list", {{"node", "pixel"}, {"path", "/sdcard/DCIMx"}}).status, 403);

    sim.setOffline("pixel", true);
    auto offline = call("fs_stat", {{"node", "pixel"}, {"path", "/sdcard/DCIM"}});
    EXPECT_NE(errorCode(offline).find("offline"), std::string::npos) << offline.body;
    EXPECT_EQ(errorCode(call("fs_stat", {{"node", "nope"}, {"path", "/"}})), "unknown_node");
}

TEST_F(Files, EnvelopeAndErrorFormAreSwitchable) {
    writeFile(phone() / "a.txt", "abc");
    json stat = {{"node", "pixel"}, {"path", "/a.txt"}};
    EXPECT_EQ(call("fs_stat", stat).body["entry"]["size"], 3);
    sim.setEnvelope("fs_stat", true);
    EXPECT_EQ(call("fs_stat", stat).body["fs_stat"]["entry"]["size"], 3);
    EXPECT_TRUE(call("fs_list", {{"node", "pixel"}, {"path", "/"}}).body.contains("entries"));

    sim.setErrorForm(arvexsim::ErrorForm::flat);
    auto flat = call("fs_stat", {{"node", "pixel"}, {"path", "/none"}});
    EXPECT_EQ(flat.status, 404);
    EXPECT_EQ(flat.body["code"], "not_found");
    EXPECT_TRUE(flat.body["message"].is_string());
    EXPECT_TRUE(flat.body["call_id"].is_string());
    EXPECT_FALSE(flat.body.contains("error"));
}

TEST_F(Files, InlineChunksLandWholeOnTheLastOne) {
    fs::create_directories(phone() / "Inbox");
    json write = {{"node", "pixel"}, {"path", "/Inbox/n.txt"}, {"encoding", "utf8"}, {"chunk", "Hello, "}};
    EXPECT_EQ(call("fs_write", write).status, 200);
    EXPECT_FALSE(fs::exists(phone() / "Inbox" / "n.txt"));
    EXPECT_TRUE(call("fs_list", {{"node", "pixel"}, {"path", "/Inbox"}}).body["entries"].empty());

    write["encoding"] = "base64";
    write["chunk"] = "d29ybGQh"; // "world!"
    write["done"] = true;
    auto done = call("fs_write", write);
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(done.body["entry"]["size"], 13);
    EXPECT_EQ(readFile(phone() / "Inbox" / "n.txt"), "Hello, world!");
    EXPECT_EQ(std::distance(fs::directory_iterator(phone() / "Inbox"), fs::directory_iterator()), 1);

    write["encoding"] = "rot13";
    EXPECT_EQ(errorCode(call("fs_write", write)), "invalid_arguments");
}

TEST_F(Files, TestsCanAddTools) {
    sim.setTool("whoami", [](const arvexsim::ToolCall& c) { return json{{"user", c.user}}; });
    sim.setTool("node_list",
                [](const arvexsim::ToolCall&) -> json { throw arvexsim::ToolError(409, "timeout", "Too slow."); });
    EXPECT_EQ(call("whoami", json::object()).body["user"], "sim-user");
    auto refused = call("node_list", json::object());
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(errorCode(refused), "timeout");
    EXPECT_EQ(errorCode(call("no_such_tool", json::object())), "unknown_tool");
}

} // namespace
} // namespace simtest
