#pragma once
// Peak resident memory of this process, from the kernel, for tests and benchmarks that check a
// transfer does not grow with its file.

#include "tests/support/Sanitizers.hpp"

#include <cstddef>
#include <fstream>
#include <string>

namespace testsupport {

// Under ThreadSanitizer the process's resident memory includes the shadow of everything it
// touched (a gigabyte streamed through a buffer grows it by hundreds of megabytes), so growth
// says nothing about the code's own memory there.
inline constexpr bool residentMemoryIsOwn = !underThreadSanitizer;

// Bytes at the peak since the process started or since resetPeakRSS.
inline std::size_t peakRSS() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

inline void resetPeakRSS() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

} // namespace testsupport
