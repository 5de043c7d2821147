#pragma once
// Keeps the downloads in `zinth status` current: told when downloads start, end or move, it
// hands the content cache's downloads and use to the mount's state, and again every `interval`
// while any is under way (a download waiting on a slow phone moves without telling).

#include "host/fuse/ContentCache.hpp"
#include "host/fuse/MountState.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zinth::fuse {

class DownloadReport {
  public:
    static constexpr std::chrono::milliseconds interval{250};

    DownloadReport(ContentCache& cache, MountState& state);
    ~DownloadReport();
    DownloadReport(const DownloadReport&) = delete;
    DownloadReport& operator=(const DownloadReport&) = delete;

    // Something changed; returns at once.
    void changed();

  private:
    // Hands the current downloads over; whether any is under way.
    bool publish();
    void run(std::stop_token stop);

    ContentCache& cache_;
    MountState& state_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    bool changed_ = true;
    std::jthread thread_; // last: started once the rest is ready
};

} // namespace zinth::fuse
