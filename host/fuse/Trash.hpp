#pragma once
// The mount's trash, where file managers look for it on a mount (".Trash-<uid>" in its top
// folder, as the freedesktop trash layout has it), kept on this computer in the mount's state
// folder: everything under it is a plain local file or folder, served as it is.
//
// - The trash folder is made when first looked up: the mount's top folder takes nothing else,
//   and a user may not add to it.
// - Its inode numbers come from a range of their own (from `firstIno`), one per path, never
//   reused; a rename moves the number with the path.
// - Moving a drive's file in (MountCore::takeOut) keeps its bytes here before the phone deletes
//   it; moving one out to a drive (MountCore::bringIn) creates it on the phone under a free name.
//   Neither is decided here: the adapter pairs the two.
// - Nothing of it is in a drive's listings or changes, and the thumbnailer never sees it.
// - Names come from the kernel one component at a time; "." and ".." are refused, so nothing
//   names a path outside the trash folder. What .trashinfo files say is never read.
//
// Thread-safe; one mutex over the inode table, never held across a system call on contents.

#include "host/fuse/NodeInfo.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zinth::fuse {

class Trash {
  public:
    static constexpr uint64_t firstIno = 1ull << 60;

    // `folder` holds the trash folder (created on first use); `limit`: the largest file that
    // may be moved in.
    Trash(std::filesystem::path folder, uint64_t limit);

    // Where a mount at `mountpoint` keeps its trash.
    static std::filesystem::path folderFor(const std::filesystem::path& mountpoint);

    // ".Trash-<uid>": its name in the mount's top folder.
    const std::string& name() const { return name_; }
    uint64_t limit() const { return limit_; }
    static bool owns(uint64_t ino) { return ino >= firstIno; }
    // Whether `name` in `parent` is ours: the trash folder in the mount's top folder, or
    // anything in one of our folders.
    bool holds(uint64_t parent, const std::string& name) const;

    // Each returns 0 or an errno value.
    int lookup(uint64_t parent, const std::string& name, NodeInfo& node);
    int getattr(uint64_t ino, NodeInfo& node);
    int list(uint64_t folder, std::vector<DirEntry>& entries);
    int mkdir(uint64_t parent, const std::string& name, NodeInfo& node);
    // A new file, open as `flags` asks: `fd` is its descriptor.
    int create(uint64_t parent, const std::string& name, int flags, NodeInfo& node, int& fd);
    int open(uint64_t ino, int flags, int& fd);
    int truncate(uint64_t ino, off_t size);
    int unlink(uint64_t parent, const std::string& name);
    int rmdir(uint64_t parent, const std::string& name);
    int rename(uint64_t parent, const std::string& name, uint64_t newParent, const std::string& newName,
               unsigned flags);
    // The local path of `name` in our folder `parent` (nothing when `parent` is not a folder of ours
    // or `name` is not one component).
    std::optional<std::filesystem::path> pathIn(uint64_t parent, const std::string& name) const;

  private:
    // The path of `ino` relative to the folder; nothing when unknown.
    std::optional<std::filesystem::path> relative(uint64_t ino) const;
    uint64_t inoFor(const std::filesystem::path& relative);
    int describe(const std::filesystem::path& relative, NodeInfo& node);
    void moved(const std::filesystem::path& from, const std::filesystem::path& to);

    const std::filesystem::path folder_;
    const uint64_t limit_;
    const std::string name_;
    mutable std::mutex mutex_;
    uint64_t next_ = firstIno;
    std::map<uint64_t, std::filesystem::path> paths_;
    std::map<std::filesystem::path, uint64_t> inodes_;
};

} // namespace zinth::fuse
