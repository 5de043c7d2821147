#pragma once
// Threads that wait for extension calls, so FUSE threads never do.
//
// Three lanes, each a fixed number of threads: `metadata` (listings, lookups), `content`
// (downloads) and `quick` (answers that wait for nothing, such as a cancelled open). Downloads
// that take minutes can fill their lane, never another, so a listing is answered while 64
// readers wait for their files. A job gets a stop token that is
// requested when the pool shuts down, or when its Ticket is cancelled; a job cancelled before
// it started still runs, with the token already stopped, so its caller always hears back.
//
// Jobs must not wait for other jobs of the pool (that is what could deadlock it); they call
// back whoever waits on them instead.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace zinth::fuse {

class CallPool {
  public:
    enum class Lane { metadata, content, quick, count };
    using Job = std::function<void(std::stop_token)>;

    CallPool(std::size_t metadataThreads, std::size_t contentThreads, std::size_t quickThreads = 1);
    ~CallPool(); // shutdown()
    CallPool(const CallPool&) = delete;
    CallPool& operator=(const CallPool&) = delete;

    // Stops every job's token, runs what is queued with stopped tokens, joins the threads.
    void shutdown();

    // The job's own stop source: cancelling it stops only that job.
    std::stop_source submit(Lane lane, Job job);

  private:
    struct Queued {
        Job job;
        std::stop_source stop;
    };
    struct Queue {
        std::deque<Queued> jobs;
        std::condition_variable wake; // one lane's threads: a job wakes one of them, not the pool
        std::vector<std::jthread> threads;
    };

    void work(Lane lane);

    // Lock order: mutex_ only; never held while a job runs.
    std::mutex mutex_;
    bool stopping_ = false;
    Queue queues_[static_cast<int>(Lane::count)];
    std::stop_source everything_;
};

} // namespace zinth::fuse
