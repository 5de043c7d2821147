#pragma once
// Peak resident memory of this process, from the kernel, for tests and benchmarks that check a
// transfer does not grow with its file.

#include <cstddef>
#include <fstream>
#include <string>

namespace testsupport {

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
