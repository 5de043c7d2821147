/*
 * Exercises the platform's file helpers, its preferences store and the bundle lookup against a
 * throwaway directory. The fixture points HOME, XDG_DATA_HOME and TMPDIR into that directory
 * before each test, so the computed paths can be compared with exact values. The tests then look
 * at the disk itself: modes, leftover entries and the stored JSON. The bundle test needs no
 * directory and only changes an environment variable.
 */
#include "platform/Files.hpp"
#include "platform/Bundle.hpp"
#include "platform/Preferences.hpp"

#include "TestSupport.hpp"

#include <gtest/gtest.h>

namespace files = platform::files;
namespace fs = std::filesystem;
using platformtest::permissions;

namespace {

class FilesTest : public ::testing::Test {
  protected:
    // Must stay the first member: the variables below take their values from its path, and members
    // are built in order of declaration.
    platformtest::TempDir dir;
    platformtest::ScopedEnv home{"HOME", (dir.path() / "home").string()};
    platformtest::ScopedEnv data{"XDG_DATA_HOME", (dir.path() / "data").string()};
    platformtest::ScopedEnv tmp{"TMPDIR", dir.path().string()};
};

TEST_F(FilesTest, XdgDirectoriesWithTheirDefaults) {
    EXPECT_EQ(files::applicationSupportDirectory(), dir.path() / "data" / "zinth");
    // The mode is read from disk, so the call above must also have created the folder, open to its
    // owner alone.
    EXPECT_EQ(permissions(dir.path() / "data" / "zinth"), 0700u);
    {
        // Relative values are not XDG values: the default applies.
        platformtest::ScopedEnv relative("XDG_DATA_HOME", "relative/data");
        platformtest::ScopedEnv noState("XDG_STATE_HOME", std::nullopt);
        // An empty value counts like an unset one, so both lead to the defaults below HOME.
        platformtest::ScopedEnv emptyCache("XDG_CACHE_HOME", "");
        EXPECT_EQ(files::applicationSupportDirectory(), dir.path() / "home" / ".local" / "share" / "zinth");
        EXPECT_EQ(files::stateDirectory(), dir.path() / "home" / ".local" / "state" / "zinth");
        EXPECT_EQ(files::cacheDirectory(), dir.path() / "home" / ".cache" / "zinth");
    }
    EXPECT_EQ(files::temporaryDirectory(), dir.path());
}

TEST_F(FilesTest, GroupContainersAreOneSafeFolderBelowGroups) {
    auto container = files::containerURL("group.zinth.test");
    ASSERT_TRUE(container);
    EXPECT_EQ(*container, dir.path() / "data" / "zinth" / "groups" / "group.zinth.test");
    EXPECT_EQ(permissions(*container), 0700u);
    // Covers the empty name, the two dot names, separators, a leading dot, a space and a control
    // character.
    for (const char* unsafe : {"", ".", "..", "../x", "a/b", ".hidden", "with space", "nul\x01"})
        EXPECT_EQ(files::containerURL(unsafe), std::nullopt) << unsafe;
    // Below groups, "../x" would resolve to data/zinth/x; its absence shows that the refusal
    // created nothing there.
    EXPECT_FALSE(fs::exists(dir.path() / "data" / "zinth" / "x"));
}

TEST_F(FilesTest, AtomicWriteReplacesWholeFilesWithTheModeAndLeavesNothingBehind) {
    fs::path file = dir.path() / "state.json";
    files::writeAtomically(file, "first", 0640);
    EXPECT_EQ(files::readFile(file), "first");
    EXPECT_EQ(permissions(file), 0640u);
    // Without a mode the file becomes 0600; the 0640 of the file being replaced is not inherited.
    files::writeAtomically(file, "second");
    EXPECT_EQ(files::readFile(file), "second");
    EXPECT_EQ(permissions(file), 0600u);
    // Counts what lies beside the data folder. Only state.json may remain, so a leftover from
    // either write would make this 2.
    size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        entries += entry.path().filename() != "data";
    EXPECT_EQ(entries, 1u);

    // A missing parent folder is an error for a write, which does not create it, but for a read it
    // is simply no content, as is a directory.
    EXPECT_THROW(files::writeAtomically(dir.path() / "missing" / "x", "y"), std::system_error);
    EXPECT_EQ(files::readFile(dir.path() / "missing" / "x"), std::nullopt);
    EXPECT_EQ(files::readFile(dir.path()), std::nullopt);
}

TEST_F(FilesTest, TemporaryFilesArePrivateAndStayInTheTemporaryFolder) {
    // The prefix tries to climb out of the folder; the parent path checked below shows that it
    // cannot.
    auto first = files::makeTemporaryFile("../escape", ".jpg");
    auto second = files::makeTemporaryFile("../escape", ".jpg");
    EXPECT_NE(first, second);
    for (const auto& file : {first, second}) {
        EXPECT_EQ(file.parent_path(), dir.path());
        EXPECT_EQ(file.extension(), ".jpg");
        EXPECT_EQ(fs::file_size(file), 0u);
        EXPECT_EQ(permissions(file), 0600u);
    }
}

TEST_F(FilesTest, PreferencesAreReadAfreshAndWrittenPrivately) {
    auto suite = platform::Preferences::suite("group.zinth.test");
    ASSERT_TRUE(suite);
    EXPECT_EQ(suite->file(), dir.path() / "data" / "zinth" / "groups" / "group.zinth.test" / "preferences.json");
    // A second object on the same file. It sees the changes of the first only if values are read
    // from the file again on access.
    platform::Preferences other(suite->file());

    suite->set("phoneDrives", nlohmann::json::array({{{"id", "p1"}}}));
    suite->setBool("phoneDrivesFixture", true);
    // The length is given because the text starts with a NUL. The byte 0xff is not valid UTF-8, so
    // a plain JSON string could not hold it.
    suite->setData("blob", std::string("\0\xff", 2));
    EXPECT_EQ(other.value("phoneDrives"), nlohmann::json::array({{{"id", "p1"}}}));
    EXPECT_TRUE(other.boolValue("phoneDrivesFixture"));
    EXPECT_EQ(other.data("blob"), std::string("\0\xff", 2));
    EXPECT_FALSE(other.boolValue("phoneDrives")); // not a boolean
    EXPECT_EQ(other.data("phoneDrives"), std::nullopt);

    auto stored = nlohmann::json::parse(*files::readFile(suite->file()));
    // Bytes are stored as base64 in an object with the single key $data: 00 FF becomes AP8=.
    EXPECT_EQ(stored["blob"], nlohmann::json({{"$data", "AP8="}}));
    EXPECT_EQ(permissions(suite->file()), 0600u);

    other.remove("phoneDrivesFixture");
    EXPECT_FALSE(suite->boolValue("phoneDrivesFixture"));
    EXPECT_EQ(platform::Preferences::suite("../escape"), nullptr);
}

TEST_F(FilesTest, DamagedPreferencesReadAsEmptyAndTheNextWriteStartsAfresh) {
    fs::path file = dir.path() / "prefs.json";
    // One text is cut off, the other two are valid JSON but not objects, so they have no keys to
    // look up.
    for (const char* damaged : {"{\"a\": tru", "[1, 2]", "\"text\""}) {
        platformtest::writeAll(file, damaged);
        platform::Preferences prefs(file);
        EXPECT_EQ(prefs.value("a"), std::nullopt) << damaged;
        prefs.setBool("b", true);
        EXPECT_TRUE(prefs.boolValue("b")) << damaged;
    }
}

TEST(Bundle, AppGroupComesFromTheEnvironmentWhenSet) {
    {
        platformtest::ScopedEnv group("ZINTH_APP_GROUP", "group.private");
        EXPECT_EQ(platform::Bundle::main().infoValue("ZinthAppGroup"), "group.private");
        EXPECT_EQ(platform::Bundle::main().infoValue("OtherKey"), std::nullopt);
    }
    {
        platformtest::ScopedEnv group("ZINTH_APP_GROUP", "");
        EXPECT_EQ(platform::Bundle::main().infoValue("ZinthAppGroup"), std::nullopt);
    }
}

} // namespace
