#include "host/fuse/ChangePoller.hpp"

#include "platform/CancellationError.hpp"

#include <malloc.h>

#include <algorithm>

namespace zinth::fuse {

ChangePoller::ChangePoller(MountCore& core, std::chrono::milliseconds interval, Kernel kernel)
    : core_(core), interval_(interval), kernel_(std::move(kernel)) {}

ChangePoller::~ChangePoller() {
    stop();
}

void ChangePoller::start() {
    if (interval_.count() <= 0 || thread_.joinable()) return;
    thread_ = std::jthread([this](std::stop_token stop) {
        // Rounds start one interval apart, so a slow round does not push the next one back.
        auto next = std::chrono::steady_clock::now() + interval_;
        if (afterRound_) afterRound_(stop);
        while (!stop.stop_requested()) {
            {
                // Nothing but a stop ends the wait early.
                std::unique_lock lock(mutex_);
                wake_.wait_until(lock, stop, next, [] { return false; });
            }
            if (stop.stop_requested()) return;
            next = std::max(next + interval_, std::chrono::steady_clock::now());
            pollOnce(stop);
            if (afterRound_ && !stop.stop_requested()) afterRound_(stop);
            // A round frees what its listings took on several threads' heaps; hand it back so a
            // long-running mount's footprint stays where the drives put it.
            ::malloc_trim(0);
        }
    });
}

void ChangePoller::stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
}

void ChangePoller::pollOnce(std::stop_token stop) {
    tell(core_.reloadDrives());
    for (const auto& drive : core_.metadata().driveIds()) {
        if (stop.stop_requested()) return;
        try {
            bool listed = false;
            if (refreshed_) {
                for (const auto& state : core_.driveStates())
                    listed = listed || (state.id == drive && state.refreshed);
            }
            const auto changed = core_.refreshDrive(drive, stop);
            if (listed) refreshed_(drive, changed);
            tell(changed);
        } catch (const platform::CancellationError&) {
            return;
        } catch (...) {
            (void)core_.errnoFor(std::current_exception(), "Refreshing drive " + drive, drive, false);
        }
    }
}

void ChangePoller::tell(const MetadataCache::Changed& changed) {
    if (watchers_) return watchers_(changed);
    if (kernel_.forgetEntry) {
        for (const auto& [folder, name] : changed.entries)
            kernel_.forgetEntry(folder, name);
    }
    if (kernel_.forgetInode) {
        for (const auto ino : changed.inodes)
            kernel_.forgetInode(ino);
    }
}

} // namespace zinth::fuse
