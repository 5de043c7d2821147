#pragma once
// Helpers shared by the platform tests: private folders and environment variables that are put
// back when the test ends.

#include "tests/support/Scratch.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

namespace platformtest {

using TempDir = testsupport::ScratchFolder;

// One variable set for a scope.
class ScopedEnv {
  public:
    ScopedEnv(const std::string& name, const std::optional<std::string>& value) { saved_.set(name, value); }

  private:
    testsupport::SavedEnvironment saved_;
};

inline std::string readAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeAll(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

inline unsigned permissions(const std::filesystem::path& path) {
    return static_cast<unsigned>(std::filesystem::status(path).permissions()) & 0777u;
}

} // namespace platformtest
