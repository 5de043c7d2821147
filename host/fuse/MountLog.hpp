#pragma once
// The mount daemon's log: $XDG_STATE_HOME/zinth/mount.log, one time-stamped line per event.
// When it grows past its cap it moves to mount.log.1 (replacing the older one), so the two
// never take more than twice the cap. Thread-safe. Lines can also go to standard error
// (foreground mounts).

#include "platform/FileDescriptor.hpp"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

namespace zinth::fuse {

class MountLog {
  public:
    static std::filesystem::path defaultFile(); // $XDG_STATE_HOME/zinth/mount.log

    explicit MountLog(std::filesystem::path file, uint64_t cap = 1u << 20, bool toStandardError = false);
    MountLog(const MountLog&) = delete;
    MountLog& operator=(const MountLog&) = delete;

    void write(const std::string& line);
    const std::filesystem::path& file() const { return file_; }
    // The open descriptor (for standard error of a daemon, so libfuse's own messages land here).
    int descriptor() const { return fd_.get(); }

  private:
    void openLocked();

    std::filesystem::path file_;
    uint64_t cap_;
    bool toStandardError_;
    std::mutex mutex_;
    platform::FileDescriptor fd_;
};

} // namespace zinth::fuse
