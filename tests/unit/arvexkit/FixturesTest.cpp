/*
 * Checks that sample device data comes out as usable records, whether read from JSON resource
 * files or built from arguments. Before the first test, a global gtest environment fills a
 * temporary folder and points ZINTH_RESOURCE_DIR at it; after the last test it removes the folder.
 * The tests share that one folder, so the variable has to be set before anything looks a resource
 * up.
 */
#include "ArvexKit/Fixtures.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using arvex::FileTree;
using arvex::Fixtures;

// The resources are located once per process, so every test here sees one folder: a copy of the
// kit's resources without "share_list", to show a missing resource reads as empty.
class FixtureResources : public ::testing::Environment {
  public:
    void SetUp() override {
        // The process id in the name keeps test processes that run at the same time from
        // overwriting or removing each other's folder.
        dir = fs::temp_directory_path() / ("zinth-fixtures-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        // A crashed run can leave its folder behind and its process id can come round again;
        // without overwrite_existing, copy_file would throw on the file already there.
        for (const char* name : {"node_list", "register_session", "audit_list", "fs_list"})
            fs::copy_file(fs::path(ZINTH_SOURCE_DIR) / "ArvexKit/resources" / (std::string(name) + ".json"),
                          dir / (std::string(name) + ".json"), fs::copy_options::overwrite_existing);
        ::setenv("ZINTH_RESOURCE_DIR", dir.c_str(), 1);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

// Initialising this at namespace scope registers the environment before main starts the tests.
// gtest takes ownership of the object and deletes it, so it must not be deleted here.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new FixtureResources);

TEST(Fixtures, ResourcesReadThroughTheLiveReaders) {
    const auto nodes = Fixtures::nodes();
    ASSERT_GE(nodes.size(), 2u);
    int phones = 0;
    for (const auto& node : nodes)
        phones += node.isPhone();
    EXPECT_GE(phones, 2);
    // "common" values reach every device.
    for (const auto& node : nodes)
        EXPECT_TRUE(node.owner.has_value()) << node.id;

    auto registration = Fixtures::registration();
    ASSERT_TRUE(registration);
    EXPECT_EQ(registration->status, "waiting");

    const auto log = Fixtures::auditLog();
    ASSERT_FALSE(log.empty());
    bool firstParty = false, other = false;
    // The conditional yields a reference to one of the two flags, so an entry can raise only its
    // own group's flag, and |= never lowers it again. Both end up true only if each group has an
    // entry with a client name.
    for (const auto& entry : log)
        (entry.isFirstParty() ? firstParty : other) |= entry.clientName().has_value();
    EXPECT_TRUE(firstParty);
    EXPECT_TRUE(other);

    const auto disk = Fixtures::listing(FileTree::disk("n-1"));
    ASSERT_FALSE(disk.empty());
    // At the root of a disk the path is a slash plus the name, so an entry named "etc" has to
    // carry "/etc".
    for (const auto& entry : disk)
        EXPECT_EQ(entry.path, "/" + entry.name);
}

TEST(Fixtures, MissingResourceIsEmptyNeverAnError) {
    EXPECT_TRUE(Fixtures::listing(FileTree::storage("n-1")).empty());
    EXPECT_TRUE(Fixtures::listing(FileTree::share("net-home")).empty());
}

TEST(Fixtures, BuildersUseTheSameRules) {
    auto session = Fixtures::registration("studio-mac", "macos", "Porto", "PT", {"drive-1", "Studio"});
    ASSERT_TRUE(session);
    EXPECT_EQ(session->suggestedName, "studio-mac");
    EXPECT_EQ(session->choiceRequired, false);
    EXPECT_EQ(session->status, "waiting");
    ASSERT_TRUE(session->orgs);
    ASSERT_EQ(session->orgs->size(), 1u);
    EXPECT_EQ(session->orgs->at(0).id, Fixtures::userID);
    EXPECT_EQ(session->orgs->at(0).name, "You");
    ASSERT_EQ(session->orgs->at(0).networks.size(), 1u);
    EXPECT_EQ(session->orgs->at(0).networks[0].id, "drive-1");
    EXPECT_EQ(session->orgs->at(0).networks[0].name, "Studio");

    EXPECT_TRUE(Fixtures::nodes({}).empty());
    EXPECT_EQ(Fixtures::nodes({{{"id", "a"}, {"name", "x"}}}).size(), 1u);
    EXPECT_TRUE(Fixtures::nodes({{{"id", "a"}, {"name", "x"}}, {{"id", "b"}}}).empty()); // no partial list

    EXPECT_EQ(Fixtures::auditEntries({{{"id", "a"}, {"action", "x"}, {"created_at", "2026-01-01T00:00:00Z"}}}).size(),
              1u);
    // This differs from the record above only in lacking created_at, which is enough to empty the
    // result.
    EXPECT_TRUE(Fixtures::auditEntries({{{"id", "a"}, {"action", "x"}}}).empty());
}

} // namespace
