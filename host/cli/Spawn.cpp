/*
 * Looks programs up in PATH, runs them with a time limit and finds this program's own file.
 * Nothing is shared between the calls.
 */
#include "host/cli/Spawn.hpp"

#include "host/common/ChildProcess.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace zinth::cli {

std::optional<std::filesystem::path> Spawn::find(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (!path || program.empty() || program.find('/') != std::string::npos) return std::nullopt;
    std::string_view rest = path;
    while (true) {
        const auto colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        // An empty PATH entry, which shells read as the current folder, is skipped.
        if (!dir.empty()) {
            auto candidate = std::filesystem::path(dir) / program;
            if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

// Polls every 20 ms instead of blocking in waitpid, so that the limit can be kept; the child is
// asked about at least once, even with a limit of zero.
std::optional<int> Spawn::run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    pid_t pid = 0;
    try {
        pid = host::ChildProcess::start(argv, {});
    } catch (const std::system_error&) {
        return std::nullopt;
    }

    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        // A child ended by a signal gives 128 plus its number, as in shells: SIGTERM (15) becomes
        // 143.
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (done < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::filesystem::path Spawn::selfPath() {
    std::error_code error;
    // If the link can't be read, the bare name is left for a PATH lookup.
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path("zinth") : path;
}

} // namespace zinth::cli
