/*
 * Turns an argument list and options into one posix_spawnp call. The child's setup is recorded
 * first as file actions and attributes, which take effect in the child before the program is
 * loaded, so this process's own descriptors, folder and signal mask stay as they are. The call
 * returns without waiting for the child to end; the pid goes to the caller, who has to reap it.
 */
#include "host/common/ChildProcess.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

extern char** environ;

namespace zinth::host {

namespace {

// posix_spawn's C structures, released on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

} // namespace

pid_t ChildProcess::start(const std::vector<std::string>& argv, const Options& options) {
    if (argv.empty()) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "nothing to run");
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    // The array borrows its strings from argv, which outlives the spawn call; the closing null
    // marks its end.
    args.push_back(nullptr);

    SpawnSetup setup;
    // Starting at 2 keeps the standard streams out of the closing step below even when no
    // descriptors are handed over.
    int highest = STDERR_FILENO;
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        const bool handed = std::any_of(options.descriptors.begin(), options.descriptors.end(),
                                        [fd](const auto& pair) { return pair.first == fd; });
        if (!handed)
            posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY,
                                             0);
    }
    for (const auto& [child, ours] : options.descriptors) {
        posix_spawn_file_actions_adddup2(&setup.actions, ours, child);
        highest = std::max(highest, child);
    }
    // Actions run in the order they were added, so this must follow the dup2 calls: with {2, 7}, 7
    // is first copied onto 2, then everything from 3 up, 7 included, is closed.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, highest + 1);
    // The program is loaded after this change of folder, so a relative argv[0] containing a slash
    // is resolved from workingFolder.
    if (options.workingFolder) posix_spawn_file_actions_addchdir_np(&setup.actions, options.workingFolder->c_str());
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setflags(
        &setup.attributes, static_cast<short>(POSIX_SPAWN_SETSIGMASK | (options.newSession ? POSIX_SPAWN_SETSID : 0)));

    pid_t pid = -1;
    const int started = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attributes, args.data(), environ);
    // posix_spawnp returns the error number itself instead of setting errno.
    if (started != 0) throw std::system_error(started, std::generic_category(), argv[0]);
    return pid;
}

} // namespace zinth::host
