/*
 * Calls the trash folder directly by inode number, against a scratch directory on disk and with no
 * mount in between. Each test first looks up the trash's own name under the root inode, because
 * the number that lookup fills in is the parent for what follows. The fixture's helpers make
 * folders and files below it and return their numbers, so that the rename test can compare them
 * before and after.
 */
#include "host/fuse/Trash.hpp"
#include "host/fuse/MetadataCache.hpp"

#include "tests/support/FileBytes.hpp"
#include "tests/support/Scratch.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using zinth::fuse::MetadataCache;
using zinth::fuse::NodeInfo;
using zinth::fuse::Trash;

class TrashFolder : public ::testing::Test {
  protected:
    // Uses EXPECT because gtest's fatal ASSERT macros only compile in functions that return void,
    // so a failed mkdir is recorded and the test goes on.
    uint64_t folder(uint64_t parent, const std::string& name) {
        NodeInfo node;
        EXPECT_EQ(trash.mkdir(parent, name, node), 0) << name;
        return node.ino;
    }
    uint64_t file(uint64_t parent, const std::string& name, const std::string& bytes) {
        NodeInfo node;
        int fd = -1;
        // Creating also opens the file, and the descriptor that comes back is closed here once the
        // bytes are in.
        EXPECT_EQ(trash.create(parent, name, O_WRONLY | O_EXCL, node, fd), 0) << name;
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
        return node.ino;
    }

    testsupport::ScratchFolder scratch;
    // Built from scratch's path, so it has to stay declared after it.
    Trash trash{scratch.path() / "trash", 1024};
};

// Names come from programs: none of them reaches outside the trash folder.
TEST_F(TrashFolder, OnlyItsOwnNameAtTheTopAndNoNameThatLeavesIt) {
    NodeInfo node;
    ASSERT_EQ(trash.lookup(MetadataCache::rootIno, trash.name(), node), 0);
    EXPECT_TRUE(node.folder);
    EXPECT_TRUE(Trash::owns(node.ino));
    const auto top = node.ino;
    EXPECT_FALSE(trash.holds(MetadataCache::rootIno, ".Trash"));
    EXPECT_FALSE(trash.holds(MetadataCache::rootIno, "Pixel"));
    for (const std::string name : {"..", ".", "a/b", "", "../../escaped"}) {
        SCOPED_TRACE(name);
        int fd = -1;
        EXPECT_NE(trash.create(top, name, O_WRONLY, node, fd), 0);
        EXPECT_NE(trash.mkdir(top, name, node), 0);
        EXPECT_FALSE(trash.pathIn(top, name));
    }
    EXPECT_FALSE(fs::exists(scratch.path() / "escaped"));
}

// A rename carries the numbers the kernel holds: the folder's and everything in it.
TEST_F(TrashFolder, RenamesKeepInodeNumbersAndReplaceTheTarget) {
    NodeInfo node;
    ASSERT_EQ(trash.lookup(MetadataCache::rootIno, trash.name(), node), 0);
    const auto top = node.ino;
    const auto files = folder(top, "files");
    const auto album = folder(files, "album");
    const auto photo = file(album, "a.jpg", "photo");
    const auto info = folder(top, "info");
    const auto temporary = file(info, "a.trashinfo.XYZ", "[Trash Info]\n");
    const auto older = file(info, "a.trashinfo", "old");

    ASSERT_EQ(trash.rename(files, "album", files, "album 2", 0), 0);
    ASSERT_EQ(trash.lookup(files, "album 2", node), 0);
    EXPECT_EQ(node.ino, album);
    // Goes through the folder's old number although its name is now "album 2".
    ASSERT_EQ(trash.lookup(album, "a.jpg", node), 0);
    EXPECT_EQ(node.ino, photo);
    EXPECT_EQ(trash.getattr(photo, node), 0);
    EXPECT_EQ(node.size, 5);
    EXPECT_EQ(trash.lookup(files, "album", node), ENOENT);

    // An atomic save: the temporary file takes the name, and its number.
    EXPECT_EQ(trash.rename(info, "a.trashinfo.XYZ", info, "a.trashinfo", RENAME_NOREPLACE), EEXIST);
    ASSERT_EQ(trash.rename(info, "a.trashinfo.XYZ", info, "a.trashinfo", 0), 0);
    ASSERT_EQ(trash.lookup(info, "a.trashinfo", node), 0);
    EXPECT_EQ(node.ino, temporary);
    // The number of the replaced file must die with it and not lead to the new contents.
    EXPECT_EQ(trash.getattr(older, node), ENOENT);
    EXPECT_EQ(testsupport::readFile(*trash.pathIn(info, "a.trashinfo")), "[Trash Info]\n");
}

} // namespace
