/*
 * Pins down what a PhoneItem derives from a path, an optional FileEntry and the PhoneDrive it sits
 * on. The tests build items and compare their getters with literal values, the longer ones row by
 * row from a table. The path decides identity, parent and place in the tree, the entry supplies
 * size, date and folder flag, and the drive supplies display names and whether writing is allowed.
 */
#include "extension/PhoneItem.hpp"

#include "fileprovider/Options.hpp"
#include "platform/Iso8601.hpp"

#include <gtest/gtest.h>

namespace {

using arvex::FileEntry;
using arvex::PhoneDrive;
using fileprovider::rootContainer;
using zinth::PhoneItem;

// The second string is the root's filename, the third goes into "To Pixel" and "From Pixel". With
// the first flag off, as in photosOnly below, Inbox and its files can only be read.
const PhoneDrive both{"node-1", "My Pixel", "Pixel", "Zinth", true, true};

// isDir is false unless a test passes true, or std::nullopt for an entry that doesn't say whether
// it is a folder.
FileEntry file(std::string name, std::optional<int64_t> size, std::optional<std::string> modifiedAt,
               std::optional<bool> isDir = false) {
    return FileEntry{std::move(name), std::nullopt, isDir, size, std::move(modifiedAt), std::nullopt};
}

struct ItemCase {
    std::string path;
    std::optional<FileEntry> entry;
    std::string identifier;
    std::string parent;
    std::string filename;
    // The Inbox and Outbox rows expect 3, what lies below them 35, and the root, Photos, Music and
    // even a .DS_Store below Inbox 1.
    uint32_t capabilities;
    // Size, a dash and the date as reported: a missing size counts as 0 and a missing date as
    // nothing, so an entry with neither gives "0-". The root and the top folders have an empty
    // one.
    std::string contentVersion;
    // The content version, a dash and the filename, hence "-To Pixel" for Inbox and "0--x" for an
    // entry without size and date.
    std::string metadataVersion;
};

TEST(PhoneItem, PropertiesOfEachKind) {
    const std::string t = "2024-05-01T10:00:00Z";
    const ItemCase cases[] = {
        {"", std::nullopt, rootContainer, rootContainer, "My Pixel", 1, "", "-My Pixel"},
        {"Inbox", std::nullopt, "Inbox", rootContainer, "To Pixel", 3, "", "-To Pixel"},
        {"Outbox", std::nullopt, "Outbox", rootContainer, "From Pixel", 3, "", "-From Pixel"},
        {"Photos", std::nullopt, "Photos", rootContainer, "Recent Photos", 1, "", "-Recent Photos"},
        {"Inbox/a/b.txt", file("b.txt", 2048, t), "Inbox/a/b.txt", "Inbox/a", "b.txt", 35, "2048-" + t,
         "2048-" + t + "-b.txt"},
        {"Outbox/scans", file("scans", std::nullopt, t, true), "Outbox/scans", "Outbox", "scans", 35, "0-" + t,
         "0-" + t + "-scans"},
        {"Outbox/x", file("x", std::nullopt, std::nullopt), "Outbox/x", "Outbox", "x", 35, "0-", "0--x"},
        {"Inbox/new.txt", std::nullopt, "Inbox/new.txt", "Inbox", "new.txt", 35, "0-", "0--new.txt"},
        {"Inbox/sub/.DS_Store", file(".DS_Store", 6, t), "Inbox/sub/.DS_Store", "Inbox/sub", ".DS_Store", 1, "6-" + t,
         "6-" + t + "-.DS_Store"},
        {"Photos/IMG_1.jpg", file("IMG_1.jpg", 10, t), "Photos/IMG_1.jpg", "Photos", "IMG_1.jpg", 1, "10-" + t,
         "10-" + t + "-IMG_1.jpg"},
        {"Music/a.mp3", file("a.mp3", 1, t), "Music/a.mp3", "Music", "a.mp3", 1, "1-" + t, "1-" + t + "-a.mp3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("path \"" + c.path + "\"");
        PhoneItem item(c.path, c.entry, both);
        EXPECT_EQ(item.itemIdentifier(), c.identifier);
        EXPECT_EQ(item.parentItemIdentifier(), c.parent);
        EXPECT_EQ(item.filename(), c.filename);
        EXPECT_EQ(item.capabilities(), c.capabilities);
        EXPECT_EQ(item.itemVersion(), (fileprovider::ItemVersion{c.contentVersion, c.metadataVersion}));
        // Snapshots keep this string for each path, so it has to be the version that also changes
        // on a rename.
        EXPECT_EQ(item.snapshotVersion(), c.metadataVersion);
    }
}

TEST(PhoneItem, InboxOnADriveWithoutFilesIsReadOnly) {
    const PhoneDrive photosOnly{"node-1", "Cam", "Cam", "", false, true};
    EXPECT_EQ(PhoneItem("Inbox", std::nullopt, photosOnly).capabilities(), fileprovider::allowsReading);
    EXPECT_EQ(PhoneItem("Inbox/a.txt", file("a.txt", 1, ""), photosOnly).capabilities(), fileprovider::allowsReading);
}

// The folder flag goes first, so album.jpg marked as a folder is a directory. Otherwise the text
// after the last dot of the path decides, in upper or lower case: report.final.PDF gives
// application/pdf.
TEST(PhoneItem, ContentTypeBySizeFolderAndExtension) {
    struct Case {
        std::string path;
        std::optional<FileEntry> entry;
        std::string mime;
    };
    const Case cases[] = {
        {"", std::nullopt, "inode/directory"},
        {"Photos", std::nullopt, "inode/directory"},
        {"Inbox/report.final.PDF", file("report.final.PDF", 5, std::nullopt, std::nullopt), "application/pdf"},
        {"Inbox/photo.jpg", file("photo.jpg", 5, std::nullopt), "image/jpeg"},
        {"Inbox/notes.txt", std::nullopt, "text/plain"},
        {"Inbox/README", file("README", 5, std::nullopt), "application/octet-stream"},
        {"Inbox/data.unknownextension", file("data.unknownextension", 5, std::nullopt), "application/octet-stream"},
        {"Inbox/report", file("report.pdf", 5, std::nullopt), "application/octet-stream"}, // the path names it
        {"Inbox/album.jpg", file("album.jpg", 5, std::nullopt, true), "inode/directory"},
        {"Inbox/trailing.", file("trailing.", 5, std::nullopt), "application/octet-stream"},
        {"Inbox/.jpg", file(".jpg", 5, std::nullopt), "application/octet-stream"}, // a dot file's name
        {"Inbox/.hidden.jpg", file(".hidden.jpg", 5, std::nullopt), "image/jpeg"},
        {"Inbox/again.jpg", file("again.jpg", 5, std::nullopt), "image/jpeg"}, // the kept answer
    };
    for (const auto& c : cases) {
        auto type = PhoneItem(c.path, c.entry, both).contentType();
        ASSERT_TRUE(type) << c.path;
        EXPECT_EQ(type->mimeType(), c.mime) << c.path;
    }
}

TEST(PhoneItem, SizeOnlyForNestedFilesAndDatesFromTheEntry) {
    const std::string t = "2024-05-01T10:20:30Z";
    EXPECT_EQ(PhoneItem("Inbox/a.bin", file("a.bin", 2048, t), both).documentSize(), 2048);
    EXPECT_EQ(PhoneItem("Inbox/a.bin", file("a.bin", 2048, t, std::nullopt), both).documentSize(), 2048);
    // A folder may report a size, here 4096, but the item shows none.
    EXPECT_FALSE(PhoneItem("Inbox/d", file("d", 4096, t, true), both).documentSize());
    EXPECT_FALSE(PhoneItem("Inbox/a.bin", file("a.bin", std::nullopt, t), both).documentSize());
    EXPECT_FALSE(PhoneItem("Inbox/a.bin", std::nullopt, both).documentSize());
    EXPECT_FALSE(PhoneItem("Inbox", std::nullopt, both).documentSize());

    PhoneItem dated("Inbox/a.bin", file("a.bin", 1, t), both);
    EXPECT_EQ(dated.contentModificationDate(), platform::iso8601::parse(t));
    // Two empty dates would compare equal above, so the date must also be there.
    EXPECT_TRUE(dated.contentModificationDate());
    EXPECT_EQ(dated.creationDate(), dated.contentModificationDate());
    EXPECT_FALSE(PhoneItem("Inbox/a.bin", file("a.bin", 1, "yesterday"), both).contentModificationDate());
    EXPECT_FALSE(PhoneItem("", std::nullopt, both).creationDate());
}

TEST(PhoneItem, RenameChangesOnlyTheMetadataVersion) {
    const std::string t = "2024-05-01T10:00:00Z";
    PhoneItem a("Inbox/a.txt", file("a.txt", 7, t), both), b("Inbox/b.txt", file("b.txt", 7, t), both);
    EXPECT_EQ(a.itemVersion().contentVersion, b.itemVersion().contentVersion);
    EXPECT_NE(a.itemVersion().metadataVersion, b.itemVersion().metadataVersion);
    // One more byte turns "7-" into "8-" at the front of both strings, since the metadata version
    // starts with the content version.
    PhoneItem grown("Inbox/a.txt", file("a.txt", 8, t), both);
    EXPECT_NE(a.itemVersion().contentVersion, grown.itemVersion().contentVersion);
    EXPECT_NE(a.itemVersion().metadataVersion, grown.itemVersion().metadataVersion);
}

} // namespace
