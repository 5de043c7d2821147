/*
 * Checks the list of phone drives, the fixture switch and the session cookies that programs share
 * through an app group's container. Every test first builds a TestEnvironment, with or without a
 * group, and then calls PhoneDrives. Some tests write the preferences file directly, or through a
 * second Preferences object, to show that a load picks up what others stored. The rest cover bad
 * stored data, file modes, the behaviour without a group, and the move of the cookies from the
 * process store to the group store.
 */
#include "ArvexKit/PhoneDrives.hpp"

#include "platform/CookieStore.hpp"
#include "platform/Crypto.hpp"
#include "platform/Files.hpp"
#include "platform/Preferences.hpp"
#include "unit/extension/TestEnvironment.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <set>

namespace {

using arvex::PhoneDrive;
using arvex::PhoneDrives;
using extensiontest::TestEnvironment;

// The environment, the container lookup and the preferences suite must all use this same name, or
// the tests would look in a different place from the code.
const std::string group = "group.test.drives";

// Dereferences the container without a check, so call it only while an environment with this group
// is alive.
std::filesystem::path preferencesFile() {
    return *platform::files::containerURL(group) / "preferences.json";
}

// What another program sharing the group does: write the preferences file itself.
void writeDrivesAsAnotherProgram(const std::string& arrayBytes) {
    // A data value is stored as an object whose "$data" key holds the bytes in Base64. The bytes
    // need not be valid JSON, which lets the malformed cases below through. The whole file is
    // replaced, so other preferences in it are lost.
    nlohmann::json prefs = {{"phoneDrives", {{"$data", platform::crypto::base64Encode(arrayBytes)}}}};
    // Some tests come here without having saved anything, and an ofstream doesn't create missing
    // folders.
    std::filesystem::create_directories(preferencesFile().parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a test loads the list again.
    std::ofstream(preferencesFile()) << prefs.dump();
}

// The ids are not in alphabetical order, so a list that came back sorted would fail. The records
// also cover a non-ASCII name, an empty folder and different flags.
const std::vector<PhoneDrive> drives = {
    {"node-b", "Anna’s Pixel", "Pixel", "Zinth", true, true},
    {"node-a", "Work phone", "Phone", "", true, false},
    {"node-c", "Camera", "Camera", "DCIM/Zinth", false, true},
};

TEST(PhoneDrives, SaveAndLoadKeepRecordsAndOrder) {
    TestEnvironment env(group);
    EXPECT_TRUE(PhoneDrives::load().empty());
    PhoneDrives::save(drives);
    EXPECT_EQ(PhoneDrives::load(), drives);

    // The stored form is a data value whose bytes are the JSON array, readable by other programs.
    auto bytes = platform::Preferences::suite(group)->data("phoneDrives");
    // Guards the dereference in the next line.
    ASSERT_TRUE(bytes);
    auto array = nlohmann::json::parse(*bytes);
    ASSERT_TRUE(array.is_array());
    ASSERT_EQ(array.size(), 3u);
    EXPECT_EQ(array[0], (nlohmann::json{{"id", "node-b"},
                                        {"name", "Anna’s Pixel"},
                                        {"device", "Pixel"},
                                        {"folder", "Zinth"},
                                        {"files", true},
                                        {"photos", true}}));

    // Saving an empty list replaces the earlier one; it is not taken as "nothing to save".
    PhoneDrives::save({});
    EXPECT_TRUE(PhoneDrives::load().empty());
}

TEST(PhoneDrives, ReadsWhatAnotherProgramWrote) {
    TestEnvironment env(group);
    PhoneDrives::save(drives);
    // Loading before the file is rewritten matters: a list kept in memory from this call would
    // show up as stale below.
    ASSERT_EQ(PhoneDrives::load().size(), 3u);

    // Keys in any order, as another encoder may write them; the next load sees the new list.
    writeDrivesAsAnotherProgram(
        R"([{"photos":false,"files":true,"folder":"F","device":"Tab","name":"Tablet","id":"node-t"}])");
    EXPECT_EQ(PhoneDrives::load(), (std::vector<PhoneDrive>{{"node-t", "Tablet", "Tab", "F", true, false}}));

    // A second object on the same file stands for another writer. It takes the raw bytes and does
    // the wrapping itself, unlike the helper above.
    platform::Preferences second(preferencesFile());
    second.setData("phoneDrives", R"([{"id":"x","name":"X","device":"D","folder":"","files":false,"photos":true}])");
    EXPECT_EQ(PhoneDrives::load(), (std::vector<PhoneDrive>{{"x", "X", "D", "", false, true}}));
}

TEST(PhoneDrives, MalformedStoredListLoadsEmpty) {
    // Several cases put this valid record before a bad one. Their result must still be empty, so
    // one bad record discards the list and not just itself.
    const std::string good = R"({"id":"a","name":"A","device":"D","folder":"","files":true,"photos":true})";
    const std::string cases[] = {
        "[" + good + R"(,{"id":"b","name":"B","device":"D","folder":"","files":true}])", // "photos" missing
        "[" + good + R"(,{"id":"b","name":"B","device":"D","folder":"","files":"yes","photos":true}])",
        "[" + good + R"(,{"id":7,"name":"B","device":"D","folder":"","files":true,"photos":true}])",
        "[" + good + ",null]",
        good, // an object, not an array
        "[" + good,
        "",
    };
    for (const auto& stored : cases) {
        TestEnvironment env(group);
        writeDrivesAsAnotherProgram(stored);
        EXPECT_TRUE(PhoneDrives::load().empty()) << stored;
    }
    TestEnvironment env(group);
    // The records are valid, but set stores the array as it is, without the "$data" wrapper, so
    // the list has to be ignored.
    platform::Preferences(preferencesFile()).set("phoneDrives", nlohmann::json::parse("[" + good + "]"));
    EXPECT_TRUE(PhoneDrives::load().empty()) << "a plain JSON value is not a data value";
}

TEST(PhoneDrives, FailedEncodingKeepsThePreviousList) {
    TestEnvironment env(group);
    PhoneDrives::save(drives);
    // The bytes 0xff and 0xfe are not valid UTF-8, so the name can't be written as JSON. The save
    // must neither throw nor clear what is stored. The space after \xfe also ends the hex escape.
    PhoneDrives::save({{"node-x", std::string("bad \xff\xfe name"), "Pixel", "", true, true}});
    EXPECT_EQ(PhoneDrives::load(), drives);
}

TEST(PhoneDrives, FixtureSwitchAndFolders) {
    TestEnvironment env(group);
    EXPECT_FALSE(PhoneDrives::fixture());
    PhoneDrives::setFixture(true);
    EXPECT_TRUE(PhoneDrives::fixture());
    // Read through a separate object on the file, which shows that the switch was written there
    // and not just remembered.
    EXPECT_TRUE(platform::Preferences(preferencesFile()).boolValue("phoneDrivesFixture"));
    PhoneDrives::setFixture(false);
    EXPECT_FALSE(PhoneDrives::fixture());

    auto container = platform::files::containerURL(group);
    ASSERT_TRUE(container);
    EXPECT_EQ(PhoneDrives::fixtureFolder("node-1"), *container / "Fixture" / "node-1");
    EXPECT_FALSE(std::filesystem::exists(*container / "Fixture")) << "the folder is neither made nor checked";
    // An id has to be a single plain path component. Joined as they are, "" and "." would give the
    // Fixture folder itself, ".." would lead to the container, and "/abs" would replace the whole
    // path, because std::filesystem drops the left side when the right one is absolute.
    for (const char* id : {"", ".", "..", "a/b", "../node-1", "/abs"}) {
        EXPECT_FALSE(PhoneDrives::fixtureFolder(id)) << id;
    }
}

TEST(PhoneDrives, WithoutAnAppGroupNothingIsShared) {
    TestEnvironment env(std::nullopt);
    EXPECT_FALSE(PhoneDrives::appGroup());
    // Without a group, saving and switching do nothing and report no error; the loads below then
    // find nothing.
    PhoneDrives::save(drives);
    PhoneDrives::setFixture(true);
    EXPECT_TRUE(PhoneDrives::load().empty());
    EXPECT_FALSE(PhoneDrives::fixture());
    EXPECT_FALSE(PhoneDrives::fixtureFolder("node-1"));
    // Both calls fall back to the process's own store, so callers get a usable store in either
    // situation.
    EXPECT_EQ(PhoneDrives::cookies(), platform::CookieStore::shared());
    EXPECT_EQ(PhoneDrives::sharedSession(), platform::CookieStore::shared());
    EXPECT_FALSE(std::filesystem::exists(env.dataHome() / "zinth" / "groups")) << "nothing may be written";
}

TEST(PhoneDrives, SharedFilesAreOwnerOnly) {
    TestEnvironment env(group);
    PhoneDrives::save(drives);
    PhoneDrives::setFixture(true);
    platform::Cookie session;
    session.name = "session";
    session.value = "secret";
    session.domain = "arvex.example";
    session.secure = true;
    // Setting a cookie makes the group's cookie file appear, so that its mode can be checked along
    // with the preferences.
    PhoneDrives::cookies()->setCookie(session);

    auto container = *platform::files::containerURL(group);
    // The container needs its own check, since the iterator below visits what is inside it but not
    // the folder itself.
    EXPECT_EQ(TestEnvironment::mode(container), 0700u);
    int files = 0;
    for (const auto& item : std::filesystem::recursive_directory_iterator(container)) {
        if (item.is_directory()) {
            EXPECT_EQ(TestEnvironment::mode(item.path()), 0700u) << item.path();
        } else {
            EXPECT_EQ(TestEnvironment::mode(item.path()), 0600u) << item.path();
            ++files;
        }
    }
    // Without this count the loop would also pass on an empty container.
    EXPECT_GE(files, 2) << "the preferences and the cookie file";
}

// The service's cookies move from the process store into the group store; the group store only
// takes them when it holds no session yet.
TEST(PhoneDrives, SharedSessionMovesTheServiceCookies) {
    auto cookie = [](const std::string& name, const std::string& domain) {
        platform::Cookie c;
        c.name = name;
        c.value = "v-" + name;
        c.domain = domain;
        c.secure = true;
        return c;
    };
    // The three domains are the service's own, the same with a leading dot, and a subdomain; all
    // three belong to the service.
    const platform::Cookie service[] = {cookie("session", "arvex.example"), cookie("refresh", ".arvex.example"),
                                        cookie("edge", "relay.arvex.example")};
    // "notarvex.example" ends in the same letters as the service's domain, so a plain suffix
    // comparison without the dot would move it by mistake.
    const platform::Cookie others[] = {cookie("lookalike", "notarvex.example"), cookie("other", "example.org")};
    // Collects the names in a set, so the order in which a store lists its cookies doesn't matter.
    auto names = [](const std::vector<platform::Cookie>& cookies) {
        std::set<std::string> result;
        for (const auto& c : cookies)
            result.insert(c.name);
        return result;
    };

    for (const bool groupHasSession : {false, true}) {
        TestEnvironment env(group);
        auto process = platform::CookieStore::shared();
        for (const auto& c : service)
            process->setCookie(c);
        for (const auto& c : others)
            process->setCookie(c);
        if (groupHasSession) PhoneDrives::cookies()->setCookie(cookie("existing", "arvex.example"));

        auto store = PhoneDrives::sharedSession();
        ASSERT_NE(store, process);
        // The service's cookies leave the process store in both rounds, even when the group
        // already has a session and doesn't take them.
        EXPECT_EQ(names(process->cookies()), (std::set<std::string>{"lookalike", "other"}));
        // An existing group session is neither replaced nor merged: the second round keeps just
        // "existing".
        auto expected =
            groupHasSession ? std::set<std::string>{"existing"} : std::set<std::string>{"session", "refresh", "edge"};
        EXPECT_EQ(names(store->cookies()), expected) << "group had a session: " << groupHasSession;
        EXPECT_EQ(names(PhoneDrives::cookies()->cookies()), expected) << "a fresh look at the group's store";

        // The process store is shared beyond this round, so the leftover cookies are removed
        // before the next one starts.
        for (const auto& c : process->cookies())
            process->deleteCookie(c);
    }
}

} // namespace
