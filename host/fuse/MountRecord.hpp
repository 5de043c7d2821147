#pragma once
// A note per running mount, so `zinth status` and `zinth unmount` find the daemon: one small
// JSON file per mount point in $XDG_RUNTIME_DIR/zinth/mounts (else the state folder's
// mounts/), and its state for `zinth status` beside it. A note counts only while the kernel still shows a zinth mount
// at its mount point.

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zinth::fuse {

struct MountRecord {
    std::filesystem::path mountpoint;
    pid_t pid = 0;
    std::string started; // ISO 8601
    std::filesystem::path log;
    std::filesystem::path cache;

    static std::filesystem::path folder();
    static std::filesystem::path fileFor(const std::filesystem::path& mountpoint);
    // The running mount's state (MountState) beside the note.
    static std::filesystem::path stateFileFor(const std::filesystem::path& mountpoint);

    void save() const;
    static void remove(const std::filesystem::path& mountpoint);
    static std::optional<MountRecord> load(const std::filesystem::path& mountpoint);
    // Every note, mounted or not, by mount point.
    static std::vector<MountRecord> all();

    bool mounted() const;     // the kernel shows a zinth mount at the mount point
    bool daemonAlive() const; // the process is still there
};

} // namespace zinth::fuse
