/*
 * Checks a lock that is known by its name and shared between threads and processes. Forked
 * children, each with several threads, bump one counter file, so a total that falls short shows
 * that two holders overlapped. The other test checks that a different name is free while one is
 * held, and that a blocked waiter can be cancelled. Both point XDG_RUNTIME_DIR at a scratch folder
 * first, because the lock files are kept below it.
 */
#include "platform/NamedLock.hpp"
#include "platform/CancellationError.hpp"
#include "platform/Task.hpp"

#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A read-modify-write of a counter file that loses increments whenever two holders overlap.
void increment(const fs::path& counter) {
    int value = 0;
    std::ifstream(counter) >> value;
    // The pause between read and write widens the window in which an overlapping holder would read
    // the same old value.
    std::this_thread::sleep_for(100us);
    std::ofstream(counter, std::ios::trunc) << value + 1;
}

TEST(NamedLock, ExcludesThreadsAndProcessesOfOneName) {
    platformtest::TempDir dir;
    platformtest::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
    const auto counter = dir.path() / "counter";
    constexpr int processes = 4, threads = 4, rounds = 25;

    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::vector<std::thread> workers;
            for (int t = 0; t < threads; ++t) {
                workers.emplace_back([&] {
                    for (int r = 0; r < rounds; ++r) {
                        platform::NamedLock lock("counter");
                        increment(counter);
                    }
                });
            }
            // The workers are joined before _exit, which then ends the child without running the
            // TempDir destructor, so the folder stays for the parent.
            for (auto& worker : workers)
                worker.join();
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    int value = 0;
    std::ifstream(counter) >> value;
    // 4 processes times 4 threads times 25 rounds gives 400.
    EXPECT_EQ(value, processes * threads * rounds);
    EXPECT_TRUE(fs::is_directory(dir.path() / "zinth" / "locks"));
}

TEST(NamedLock, OtherNamesDoNotWaitAndACancelledWaiterGivesUp) {
    platformtest::TempDir dir;
    platformtest::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
    platform::NamedLock held("busy");
    { platform::NamedLock other("free"); }

    platform::Task<void> waiter([] { platform::NamedLock lock("busy"); });
    // Gives the waiter time to block on the name this thread holds until the test ends, so
    // cancelling is its way out.
    std::this_thread::sleep_for(50ms);
    waiter.cancel();
    EXPECT_THROW(waiter.value(), platform::CancellationError);
}

} // namespace
