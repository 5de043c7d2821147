/*
 * Runs one thread that copies the cache's downloads and use into the mount's state: at once on
 * start, since `changed_` begins true, then on `changed()` while idle, or by the clock while the
 * last `publish()` found a download.
 */
#include "host/fuse/DownloadReport.hpp"

namespace zinth::fuse {

DownloadReport::DownloadReport(ContentCache& cache, MountState& state)
    : cache_(cache), state_(state), thread_([this](std::stop_token stop) { run(stop); }) {}

DownloadReport::~DownloadReport() {
    thread_.request_stop();
    wake_.notify_all();
}

void DownloadReport::changed() {
    {
        std::lock_guard lock(mutex_);
        changed_ = true;
    }
    wake_.notify_one();
}

bool DownloadReport::publish() {
    std::vector<MountState::Download> downloads;
    for (auto& download : cache_.downloads())
        downloads.push_back({std::move(download.label), download.bytes, download.size});
    const bool any = !downloads.empty();
    state_.setDownloads(std::move(downloads), cache_.bytesHeld(), cache_.limit());
    return any;
}

void DownloadReport::run(std::stop_token stop) {
    bool underWay = false;
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(mutex_);
            if (underWay) {
                // The predicate is always false, so `changed()` cannot cut this wait short; only a
                // stop does.
                wake_.wait_for(lock, stop, interval, [] { return false; });
            } else {
                wake_.wait(lock, stop, [this] { return changed_; });
            }
            if (stop.stop_requested()) return;
            // Cleared before publishing: a change that comes during `publish()` sets it again and
            // gets its own round.
            changed_ = false;
        }
        underWay = publish();
    }
}

} // namespace zinth::fuse
