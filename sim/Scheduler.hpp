#pragma once
// One thread that runs small jobs at given times, in time order. stop() drops the jobs not yet
// run and joins the thread; the next schedule() starts it again.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace arvexsim {

class Scheduler {
  public:
    using Clock = std::chrono::steady_clock;

    Scheduler() = default;
    ~Scheduler() { stop(); }
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Jobs run without any lock held and may schedule further jobs.
    void schedule(Clock::time_point at, std::function<void()> job);
    void stop();

  private:
    void run();

    std::mutex mutex_;
    std::condition_variable signal_;
    std::multimap<Clock::time_point, std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace arvexsim
