#pragma once
// Keeps a mount current by itself: every interval, reads the drive list again and refreshes each
// drive (MountCore::refreshDrive), then tells the kernel to forget the names and inodes that
// changed, so programs see the phone's changes without anyone asking.
//
// The kernel is told from the poller's own thread, never from a request handler: a notification
// waits for the kernel's locks on the inode, which a handler of that inode may hold. A failed
// refresh leaves every listing as it was (the drive's reachability and the log say why) and is
// tried again on the next round.

#include "host/fuse/MountCore.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace zinth::fuse {

class ChangePoller {
  public:
    // What the kernel is told; either may be empty (nothing to tell).
    struct Kernel {
        std::function<void(uint64_t folder, const std::string& name)> forgetEntry;
        std::function<void(uint64_t ino)> forgetInode;
    };

    ChangePoller(MountCore& core, std::chrono::milliseconds interval, Kernel kernel);
    // Set before start(). When set, told each change instead of `kernel` (FolderWatchers).
    using Watchers = std::function<void(const MetadataCache::Changed& changed)>;
    void setWatchers(Watchers watchers) { watchers_ = std::move(watchers); }
    // Set before start(). Told what a refresh of a drive changed, when the drive was listed
    // before it (a first listing brings every name, and none of them is news).
    using Refreshed = std::function<void(const std::string& drive, const MetadataCache::Changed& changed)>;
    void onRefreshed(Refreshed refreshed) { refreshed_ = std::move(refreshed); }
    ~ChangePoller(); // stop()
    ChangePoller(const ChangePoller&) = delete;
    ChangePoller& operator=(const ChangePoller&) = delete;

    // Polls every interval on a thread of its own until stop(); an interval of zero never starts.
    void start();
    // Cancels a round in progress and joins the thread.
    void stop();

    // One round, on the calling thread.
    void pollOnce(std::stop_token stop);
    // Runs on the poller's thread when it starts and after every round; set before start().
    void afterRound(std::function<void(std::stop_token)> work) { afterRound_ = std::move(work); }

  private:
    void tell(const MetadataCache::Changed& changed);

    MountCore& core_;
    const std::chrono::milliseconds interval_;
    Kernel kernel_;
    Watchers watchers_;
    Refreshed refreshed_;
    std::function<void(std::stop_token)> afterRound_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::jthread thread_;
};

} // namespace zinth::fuse
