#pragma once
// Starting another program without a shell: arguments reach it as they are, so nothing in them
// (a URL, a path) is ever read as shell syntax. The child gets an empty signal mask (ours may
// block SIGINT), /dev/null for every standard stream it isn't handed, and none of our other
// descriptors.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zinth::host {

class ChildProcess {
  public:
    struct Options {
        // {descriptor in the child, ours}: e.g. {2, a pipe's writing end} to hear its errors.
        std::vector<std::pair<int, int>> descriptors;
        bool newSession = false;
        std::optional<std::filesystem::path> workingFolder;
    };

    // Starts argv[0], looked up in PATH when it has no slash. Throws std::system_error with the
    // reason when it couldn't be started.
    static pid_t start(const std::vector<std::string>& argv, const Options& options);
};

} // namespace zinth::host
