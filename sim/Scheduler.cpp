/*
 * Runs jobs one at a time on a single thread, which the first schedule() starts. mutex_ guards the
 * queue, the stop flag and the thread handle.
 */
#include "sim/Scheduler.hpp"

namespace arvexsim {

void Scheduler::schedule(Clock::time_point at, std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    jobs_.emplace(at, std::move(job));
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    signal_.notify_all();
}

void Scheduler::stop() {
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        jobs_.clear();
        // Taking the thread out lets stop() join without the lock, which run() needs to see
        // stopping_. With thread_ empty, a later schedule() starts a new one.
        thread = std::move(thread_);
    }
    signal_.notify_all();
    // A job may call schedule() while we wait; stopping_ turns it away.
    if (thread.joinable()) thread.join();
    std::lock_guard lock(mutex_);
    stopping_ = false;
}

void Scheduler::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (jobs_.empty()) {
            signal_.wait(lock);
            continue;
        }
        auto first = jobs_.begin();
        if (first->first > Clock::now()) {
            signal_.wait_until(lock, first->first);
            continue;
        }
        auto job = std::move(first->second);
        jobs_.erase(first);
        // Released so that a job can call schedule() without deadlock.
        lock.unlock();
        job();
        lock.lock();
    }
}

} // namespace arvexsim
