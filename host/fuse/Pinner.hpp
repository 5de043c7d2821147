#pragma once
// Keeps the user's pinned files (PinList) whole in the content cache and out of eviction's reach:
// after each look for changes the list is read again, every pinned file (folders: every file
// below) whose current version is not held whole is downloaded, and what is no longer pinned,
// or was replaced by a newer version, is let go. `zinth status` gets the pinned total.

#include "host/fuse/MountCore.hpp"

#include <cstdint>
#include <filesystem>
#include <set>
#include <stop_token>
#include <string>

namespace zinth::fuse {

class Pinner {
  public:
    Pinner(MountCore& core, std::filesystem::path file);

    // Blocks while files download; one call at a time (the poller's thread).
    void sync(std::stop_token stop);

  private:
    // Waits for the folder's listing (the drive's working set, for its root); false when it failed.
    bool listed(uint64_t folder);
    // Every file at or below `ino`.
    void collect(uint64_t ino, std::vector<uint64_t>& files, std::stop_token stop);
    // The file whole in the cache and kept; false when it could not be fetched.
    bool fetchAndKeep(uint64_t ino, const std::string& key, std::stop_token stop);

    MountCore& core_;
    std::filesystem::path file_;
    std::set<std::string> kept_;
};

} // namespace zinth::fuse
