/*
 * Runs jobs on fixed groups of threads, one group and one queue per lane, all guarded by a single
 * mutex. submit() queues a job and wakes one thread of its lane; work() takes jobs in order and
 * runs them unlocked. shutdown() sets stopping_, stops the tokens of queued and running jobs, then
 * joins the threads once they have drained their queues.
 */
#include "host/fuse/CallPool.hpp"

namespace zinth::fuse {

CallPool::CallPool(std::size_t metadataThreads, std::size_t contentThreads, std::size_t quickThreads) {
    // Listed in the order of Lane, since the lane number indexes both this array and queues_.
    const std::size_t counts[] = {metadataThreads, contentThreads, quickThreads};
    for (int lane = 0; lane < static_cast<int>(Lane::count); ++lane) {
        for (std::size_t i = 0; i < counts[lane]; ++i)
            queues_[lane].threads.emplace_back([this, lane] { work(static_cast<Lane>(lane)); });
    }
}

CallPool::~CallPool() {
    shutdown();
}

void CallPool::shutdown() {
    std::vector<std::jthread> threads;
    {
        std::lock_guard lock(mutex_);
        // The destructor comes here again after an explicit shutdown, and the threads must not be
        // joined twice.
        if (stopping_) return;
        stopping_ = true;
        for (auto& queue : queues_)
            for (auto& queued : queue.jobs)
                queued.stop.request_stop();
    }
    // Reaches the jobs already taken off their queues, through the stop_callback in work().
    everything_.request_stop();
    for (auto& queue : queues_)
        queue.wake.notify_all();
    for (auto& queue : queues_) {
        for (auto& thread : queue.threads)
            thread.join();
    }
}

std::stop_source CallPool::submit(Lane lane, Job job) {
    std::stop_source stop;
    bool late = false;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            late = true;
        } else {
            queues_[static_cast<int>(lane)].jobs.push_back({std::move(job), stop});
        }
    }
    if (late) {
        // Nobody is left to run it: it runs here, told to stop, so its caller still hears back.
        stop.request_stop();
        // The job is still whole here: it is moved from only in the other branch.
        job(stop.get_token());
        return stop;
    }
    queues_[static_cast<int>(lane)].wake.notify_one();
    return stop;
}

void CallPool::work(Lane lane) {
    auto& queue = queues_[static_cast<int>(lane)];
    while (true) {
        Queued next;
        {
            std::unique_lock lock(mutex_);
            queue.wake.wait(lock, [&] { return stopping_ || !queue.jobs.empty(); });
            if (queue.jobs.empty()) return; // stopping, and nothing left to answer
            next = std::move(queue.jobs.front());
            queue.jobs.pop_front();
        }
        // The pool's shutdown stops this job too.
        std::stop_callback onShutdown(everything_.get_token(), [stop = next.stop]() mutable { stop.request_stop(); });
        next.job(next.stop.get_token());
    }
}

} // namespace zinth::fuse
