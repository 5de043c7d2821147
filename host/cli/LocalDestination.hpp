#pragma once
// Where a command saves a file on this computer (`zinth get`, `thumbnail`, `photo`).

#include <filesystem>

namespace zinth::cli {

class LocalDestination {
  public:
    // UsageError unless the file's folder exists and can be written, and nothing is at the
    // destination yet or (with `force`) a regular file is; never a pipe, device, folder or link.
    static void check(const std::filesystem::path& destination, bool force);
    // The permissions a new file would get under the umask, for a file that began as a private
    // temporary file.
    static void applyUmask(const std::filesystem::path& file);
};

} // namespace zinth::cli
