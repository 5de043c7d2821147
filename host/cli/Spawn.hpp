#pragma once
// Running the desktop's helpers (xdg-open, xdg-mime) and waiting a bounded time for them. They
// start through host::ChildProcess, so no shell reads their arguments, and their standard
// streams are /dev/null so their chatter never mixes with our output.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zinth::cli {

class Spawn {
  public:
    // The program's path when PATH holds an executable of that name.
    static std::optional<std::filesystem::path> find(const std::string& program);

    // Runs argv[0] (looked up in PATH) and waits at most `limit` for it to end. The exit status,
    // or nothing when it could not be started; a program still running at the limit is left to
    // run and counts as started well (0).
    static std::optional<int> run(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

    // The running program's own path.
    static std::filesystem::path selfPath();
};

} // namespace zinth::cli
