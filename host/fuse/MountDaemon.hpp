#pragma once
// One mount's life: mount, say when it answers, serve until stopped or unmounted, and leave
// nothing behind (the kernel's mount, the note for `zinth status`, the pool's threads).
//
// Stopping (the stop token: SIGINT or SIGTERM) detaches the mount lazily: programs that still
// hold files in it finish with them, nobody new gets in, and the daemon ends when the kernel
// lets go. An unmount from outside (`zinth unmount`, fusermount3 -u) ends it the same way.

#include "host/common/DomainExtensions.hpp"
#include "host/fuse/MountCore.hpp"
#include "host/fuse/MountLog.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>

namespace zinth::fuse {

struct MountSettings {
    std::filesystem::path mountpoint; // absolute, existing, empty
    std::chrono::seconds poll{10};
    uint64_t cacheSize = 2ull << 30;
    bool verbose = false;
    bool thumbnails = true;          // photos' thumbnails into the desktop's thumbnail cache
    bool writeBack = false;          // close returns once the bytes are durable here; uploads follow
    bool notify = false;             // a desktop notice when a poll finds new files the phone sent
    uint64_t trashSize = 1ull << 30; // the largest file that moves to the trash
};

class MountDaemon {
  public:
    // Called once: with an empty text when the mount answers, else with why it could not mount.
    using Ready = std::function<void(const std::string& failure)>;

    MountDaemon(MountSettings settings, host::DomainExtensions::Factory extensions, MountCore::DriveList drives,
                MountLog& log);

    // Returns once the mount is gone: 0 after serving, 1 when it could not mount.
    int run(std::stop_token stop, Ready ready);

    // Uploads again every file whose upload failed (from any thread; nothing while not serving).
    // The state file says when it is done (MountState's retry counts).
    void retryFailed();

    // Where a mount at `mountpoint` keeps downloaded contents.
    static std::filesystem::path cacheFolder(const std::filesystem::path& mountpoint);

  private:
    MountSettings settings_;
    host::DomainExtensions::Factory extensions_;
    MountCore::DriveList drives_;
    MountLog& log_;
    std::mutex coreMutex_;
    MountCore* core_ = nullptr; // while serving
};

} // namespace zinth::fuse
