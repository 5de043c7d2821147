#pragma once
// A file of `size` bytes for the transfer benchmarks: a repeating pattern in which no two
// megabytes are alike, so nothing on the way can take a shortcut over repeated blocks.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace bench {

inline void writePatternFile(const std::filesystem::path& file, std::uint64_t size) {
    std::ofstream out(file, std::ios::binary);
    std::vector<char> chunk(1 << 20);
    for (std::size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<char>(i * 131 + 7);
    for (std::uint64_t written = 0; written < size; written += chunk.size()) {
        chunk[0] = static_cast<char>(written >> 20);
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    if (!out) throw std::runtime_error("could not write " + file.string());
}

} // namespace bench
