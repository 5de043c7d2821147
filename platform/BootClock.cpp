/*
 * Reads CLOCK_BOOTTIME and joins its seconds and nanoseconds into one time point.
 */
#include "platform/BootClock.hpp"

#include <time.h>

namespace platform {

BootClock::time_point BootClock::now() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

} // namespace platform
