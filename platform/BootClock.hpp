#pragma once
// A monotonic clock that keeps counting while the machine sleeps (CLOCK_BOOTTIME), for waits
// whose deadline is wall time the user lived through, not time the process was scheduled.

#include <chrono>

namespace platform {

struct BootClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<BootClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

} // namespace platform
