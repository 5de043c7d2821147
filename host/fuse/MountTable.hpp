#pragma once
// What the kernel has mounted, read from /proc/self/mountinfo.

#include <filesystem>
#include <optional>
#include <string>

namespace zinth::fuse {

class MountTable {
  public:
    // The file-system type mounted at exactly `path` ("fuse.zinth"), the last one when several
    // are stacked; nothing when `path` is not a mount point.
    static std::optional<std::string> typeAt(const std::filesystem::path& path);

    // The type zinth mounts carry.
    static constexpr const char* zinthType = "fuse.zinth";

    // Unmounts `path` with fusermount3 (umount2 directly when that is missing and we may).
    // `lazy` detaches it even while busy or while its daemon is gone. Empty on success, else
    // what went wrong.
    static std::string unmount(const std::filesystem::path& path, bool lazy);
};

} // namespace zinth::fuse
