#pragma once
// A line on standard error that counts down the seconds left of a wait, redrawn once a second
// from its own thread; cleared when destroyed. Drawn only when standard error is a terminal and
// --json is off, like transfer progress. The time runs on the clock that keeps counting while
// the machine sleeps, as the wait itself does.

#include "host/cli/Output.hpp"

#include "platform/BootClock.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace zinth::cli {

class Countdown {
  public:
    // `label` comes before the seconds left: "Waiting for the photo".
    Countdown(const Output& output, std::string label, std::chrono::duration<double> length);
    ~Countdown();
    Countdown(const Countdown&) = delete;
    Countdown& operator=(const Countdown&) = delete;

    bool visible() const { return visible_; }

  private:
    void run();
    void draw(long secondsLeft) const;

    const Output& output_;
    std::string label_;
    platform::BootClock::time_point end_;
    bool visible_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

} // namespace zinth::cli
