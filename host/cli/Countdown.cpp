#include "host/cli/Countdown.hpp"

#include <unistd.h>

#include <cmath>
#include <iostream>

namespace zinth::cli {

Countdown::Countdown(const Output& output, std::string label, std::chrono::duration<double> length)
    : label_(std::move(label)),
      end_(platform::BootClock::now() +
           std::chrono::duration_cast<platform::BootClock::duration>(
               std::chrono::duration<double>(std::isfinite(length.count()) ? std::max(0.0, length.count()) : 0.0))),
      visible_(!output.json() && ::isatty(STDERR_FILENO) == 1) {
    if (visible_) thread_ = std::thread([this] { run(); });
}

Countdown::~Countdown() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    wake_.notify_all();
    thread_.join();
    std::cerr << "\r\033[K" << std::flush;
}

void Countdown::draw(long secondsLeft) const {
    std::cerr << "\r\033[K" << label_ << "  " << secondsLeft << " s left (Ctrl-C cancels)" << std::flush;
}

void Countdown::run() {
    std::unique_lock lock(mutex_);
    while (!done_) {
        const auto left = end_ - platform::BootClock::now();
        const auto seconds = std::max<long>(0, static_cast<long>(std::ceil(std::chrono::duration<double>(left).count())));
        draw(seconds);
        // Redrawn when the next whole second is reached; a wait by steady_clock is close enough
        // for drawing, and the condition variable cannot wait on the boot clock.
        const auto untilNext = left - std::chrono::seconds(std::max<long>(0, seconds - 1));
        const auto pause = seconds > 0 ? std::chrono::duration_cast<std::chrono::milliseconds>(untilNext)
                                       : std::chrono::milliseconds(1000);
        wake_.wait_for(lock, std::max(pause, std::chrono::milliseconds(50)), [this] { return done_; });
    }
}

} // namespace zinth::cli
