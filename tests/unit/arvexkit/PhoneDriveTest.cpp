/*
 * Checks the rules that decide what a phone's drive offers: its top folders, their titles, and
 * which paths it shows or lets change. Two flags, files and photos, drive those rules, so the path
 * cases run against all four flag combinations. The last test covers equality and hashing, where a
 * difference in one field has to count.
 */
#include "ArvexKit/PhoneDrive.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using arvex::PhoneDrive;

// The name "My Pixel" and the device "Pixel" differ, so a title built from the wrong field would
// be noticed.
PhoneDrive drive(bool files, bool photos) {
    return {"node-1", "My Pixel", "Pixel", "Zinth", files, photos};
}

TEST(PhoneDrive, TopsFollowTheFlagsInFixedOrder) {
    EXPECT_EQ(drive(false, false).tops(), (std::vector<std::string>{}));
    EXPECT_EQ(drive(true, false).tops(), (std::vector<std::string>{"Inbox", "Outbox"}));
    EXPECT_EQ(drive(false, true).tops(), (std::vector<std::string>{"Photos"}));
    // The files flag brings Inbox and Outbox together, the photos flag brings Photos, and Photos
    // comes last when both are set.
    EXPECT_EQ(drive(true, true).tops(), (std::vector<std::string>{"Inbox", "Outbox", "Photos"}));
}

TEST(PhoneDrive, TitlesNameTheDevice) {
    const auto d = drive(false, false); // titles do not depend on what the drive offers
    EXPECT_EQ(d.title("Inbox"), "To Pixel");
    EXPECT_EQ(d.title("Outbox"), "From Pixel");
    EXPECT_EQ(d.title("Photos"), "Recent Photos");
    // A folder name without a title of its own comes back unchanged. The match is case-sensitive,
    // so "inbox" takes this route too.
    EXPECT_EQ(d.title("Music"), "Music");
    EXPECT_EQ(d.title("inbox"), "inbox");
}

// Which drives show, and let change, a path: "F" files only, "P" photos only, "B" both flags
// (a drive without either never shows anything).
struct PathCase {
    const char* path;
    const char* shownOn;
    const char* changeableOn;
};

// Each PathCase becomes a test of its own, so one failing path doesn't hide the others.
class PhoneDrivePaths : public ::testing::TestWithParam<PathCase> {};

TEST_P(PhoneDrivePaths, ShowsAndCanChange) {
    const auto& c = GetParam();
    const std::pair<const char*, PhoneDrive> drives[] = {
        {"-", drive(false, false)}, {"F", drive(true, false)}, {"P", drive(false, true)}, {"B", drive(true, true)}};
    for (const auto& [flag, d] : drives) {
        // The flag is looked up as a substring: "FB" contains "F" and "B" but not "P". No case
        // lists "-", so the drive without flags is expected to show nothing, and an empty list
        // means that no drive shows the path.
        const bool shown = std::string(c.shownOn).find(flag) != std::string::npos;
        const bool changeable = std::string(c.changeableOn).find(flag) != std::string::npos;
        EXPECT_EQ(d.shows(c.path), shown) << "shows(\"" << c.path << "\") on drive " << flag;
        EXPECT_EQ(d.canChange(c.path), changeable) << "canChange(\"" << c.path << "\") on drive " << flag;
    }
}

// Extra slashes at the start, the end or in the middle don't matter, but letter case does. A
// component starting with a dot hides the path at whatever depth, so "Inbox/sub/.cache/x" is
// hidden although it lies under Inbox. Photos can be seen but not changed, and the root itself is
// neither shown nor changeable.
INSTANTIATE_TEST_SUITE_P(EdgePaths, PhoneDrivePaths,
                         ::testing::Values(PathCase{"", "", ""},                             //
                                           PathCase{"/", "", ""},                            //
                                           PathCase{"Inbox", "FB", "FB"},                    //
                                           PathCase{"/Inbox/", "FB", "FB"},                  //
                                           PathCase{"Inbox//a.txt", "FB", "FB"},             //
                                           PathCase{"inbox/a.txt", "", ""},                  //
                                           PathCase{"Inbox/.secret", "", ""},                //
                                           PathCase{"Inbox/sub/.cache/x", "", ""},           //
                                           PathCase{"Outbox/a.txt", "FB", "FB"},             //
                                           PathCase{"Outbox/.DS_Store", "", ""},             //
                                           PathCase{"Photos", "PB", ""},                     //
                                           PathCase{"Photos/IMG_1.jpg", "PB", ""},           //
                                           PathCase{"Photos/.thumbs/IMG_1.jpg.jpg", "", ""}, //
                                           PathCase{"Music/a.mp3", "", ""},                  //
                                           PathCase{".container.root", "", ""}));

TEST(PhoneDrive, EqualityAndHashCoverEveryField) {
    // Each variant below changes one field of this record, so a field left out of the comparison
    // or the hash makes its own variant fail.
    const PhoneDrive base{"id", "name", "device", "folder", true, false};
    const PhoneDrive variants[] = {
        {"id2", "name", "device", "folder", true, false}, {"id", "name2", "device", "folder", true, false},
        {"id", "name", "device2", "folder", true, false}, {"id", "name", "device", "folder2", true, false},
        {"id", "name", "device", "folder", false, false}, {"id", "name", "device", "folder", true, true},
    };
    const std::hash<PhoneDrive> hash;
    EXPECT_EQ(base, (PhoneDrive{"id", "name", "device", "folder", true, false}));
    for (const auto& v : variants) {
        EXPECT_NE(v, base);
        // Unequal records may share a hash in general; this expects merely that these few don't.
        // The message prints the four texts but not the flags, so the last two variants look alike
        // in it.
        EXPECT_NE(hash(v), hash(base)) << v.id << " " << v.name << " " << v.device << " " << v.folder;
    }
}

} // namespace
