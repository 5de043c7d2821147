#include "host/cli/Countdown.hpp"

#include <cmath>

namespace zinth::cli {

Countdown::Countdown(const Output& output, std::string label, std::chrono::duration<double> length)
    : output_(output), label_(std::move(label)),
      end_(platform::BootClock::now() +
           std::chrono::duration_cast<platform::BootClock::duration>(
               std::chrono::duration<double>(std::isfinite(length.count()) ? std::max(0.0, length.count()) : 0.0))),
      visible_(output.drawsStatus()) {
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
    output_.clearStatus();
}

void Countdown::draw(long secondsLeft) const {
    output_.drawStatus(label_ + "  " + std::to_string(secondsLeft) + " s left (Ctrl-C cancels)");
}

void Countdown::run() {
    using namespace std::chrono;
    while (true) {
        const auto left = duration<double>(end_ - platform::BootClock::now()).count();
        const long seconds = left > 0 ? static_cast<long>(std::ceil(left)) : 0;
        draw(seconds);
        // Next when the number changes, a little late rather than early so it never repeats; a
        // steady_clock wait is close enough for drawing (a condition variable can't wait on the
        // boot clock).
        const auto pause = seconds > 0 ? duration_cast<milliseconds>(duration<double>(left - (seconds - 1))) + 20ms
                                       : milliseconds(1000);
        std::unique_lock lock(mutex_);
        if (wake_.wait_for(lock, std::max(pause, milliseconds(50)), [this] { return done_; })) return;
    }
}

} // namespace zinth::cli
