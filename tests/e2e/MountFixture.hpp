/*
 * Drives the real programs as child processes and looks at the result through the kernel's mount
 * table, signals and files. The state they share is `corner.environment`, which every later child
 * is started with. A test against the simulator therefore calls `startSimulator`, which puts the
 * relay's address there, then `signIn`, then `mount`, which hands the daemon's pid to the guard.
 * Daemons work on their own time, so tests wait with `eventually` instead of checking once.
 */
#pragma once
// A sample phone "pixel" shown as the drive "Pixel" through `zinth mount`, against the simulator
// program: the fixture of the mount's tests. Every test mounts into its own corner and always
// unmounts, also when it fails (MountGuard).

#include "Programs.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace e2etest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Compares the fifth field of each mountinfo line with `dir` as text, so `dir` must be absolute
// and spelled as the kernel prints it (a space appears there as \040). The mount itself is not
// touched, so this also answers when its daemon is dead.
inline bool mounted(const fs::path& dir) {
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        if (point == dir.string()) return true;
    }
    return false;
}

// Signal 0 delivers nothing and only asks whether the process exists. Zero and negative pids would
// address process groups, hence the first test.
inline bool alive(pid_t pid) {
    return pid > 0 && ::kill(pid, 0) == 0;
}

inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(50ms);
    }
    // One last look, for a condition that came true during the final sleep.
    return condition();
}

// Repeatable bytes: the same seed gives the same sequence, and a shorter size is a prefix of a
// longer one. Seed 0 starts at state 1, steps to 1015568748, and its top byte, 60, comes first.
inline std::string pattern(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// Unmounts however the test ends, and ends the daemon if unmounting did not.
class MountGuard {
  public:
    MountGuard(const Corner& corner, fs::path dir) : corner_(corner), dir_(std::move(dir)) {}
    // From gentle to forceful: the program's own unmount, a lazy detach that works even while
    // files are open, then SIGKILL if the daemon outlives five more seconds.
    ~MountGuard() {
        if (mounted(dir_)) (void)corner_.zinth({"unmount", dir_.string()});
        if (mounted(dir_)) (void)run({"fusermount3", "-u", "-z", dir_.string()}, corner_.environment, "", 20s);
        if (alive(pid) && !eventually([&] { return !alive(pid); }, 5s)) ::kill(pid, SIGKILL);
    }
    // Zero until a mount succeeds; `alive` is false for it, so nothing gets signalled.
    pid_t pid = 0;

  private:
    const Corner& corner_;
    fs::path dir_;
};

// A private session bus for the mount, and what is said on it to the notification service.
class SessionBus {
  public:
    explicit SessionBus(Environment& environment) {
        const auto started =
            run({"dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"}, environment, "", 20s);
        std::istringstream lines(started.out);
        std::getline(lines, address_);
        lines >> pid_;
        // Without a bus the environment stays untouched and `ready` answers false.
        if (address_.empty() || pid_ <= 0) return;
        environment["DBUS_SESSION_BUS_ADDRESS"] = address_;
        monitor_ = std::make_unique<Child>(
            std::vector<std::string>{"dbus-monitor", "--address", address_,
                                     "interface='org.freedesktop.Notifications',member='Notify'"},
            environment);
        monitor_->closeInput();
        // The monitor says who it is once it listens.
        (void)monitor_->readLine(false, 5s);
    }
    ~SessionBus() {
        monitor_.reset();
        if (pid_ > 0) ::kill(pid_, SIGTERM);
    }
    bool ready() const { return monitor_ != nullptr; }
    // Every line the monitor printed within `limit`.
    std::string heard(std::chrono::milliseconds limit) {
        // Listens for the whole limit even after a line has come, and needs `ready` to be true.
        std::string text;
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline)
            if (auto line = monitor_->readLine(false, 100ms)) text += *line + "\n";
        return text;
    }

  private:
    std::string address_;
    pid_t pid_ = -1;
    std::unique_ptr<Child> monitor_;
};

// Overlapping matches count: "aa" is found twice in "aaa".
inline std::size_t occurrences(const std::string& text, const std::string& word) {
    std::size_t count = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++count;
    return count;
}

// A sample phone "pixel" shown as the drive "Pixel", and a mount point in the corner.
class Mount : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse can't be used here";
        makeSamplePhone(corner, phone);
        const auto add = corner.zinth({"drives", "add", "pixel", "--name", "Pixel", "--device", "Pixel"});
        ASSERT_EQ(add.exitCode, 0) << add.err;
    }

    void startSimulator(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> arguments = {"--approve", "--control"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        simulator = std::make_unique<Simulator>(corner, std::map<std::string, fs::path>{{"pixel", phone}}, arguments);
        corner.environment["ARVEX_BASE_URL"] = simulator->baseURL();
    }

    void signIn() {
        const auto result = corner.zinth({"signin", "--follow"});
        ASSERT_EQ(result.exitCode, 0) << result.err;
    }

    // A failed ASSERT here leaves only this helper, and the test goes on.
    void mount(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> arguments = {"mount", dir.string(), "--json"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        const auto result = corner.zinth(arguments);
        ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
        // Stored before the next check, so the guard can end the daemon even if that check fails.
        guard.pid = parse(result)["pid"].get<pid_t>();
        ASSERT_TRUE(mounted(dir));
    }

    Result sh(const std::vector<std::string>& argv, std::chrono::milliseconds limit = 60s) const {
        return run(argv, corner.environment, "", limit);
    }

    // `relative` must not start with a slash: joining an absolute path would drop `dir`.
    fs::path at(const std::string& relative) const { return dir / relative; }

    std::string log() const { return readFile(corner.stateHome() / "zinth" / "mount.log"); }

    // Regular files under the mount's content cache.
    std::vector<fs::path> cachedFiles() const {
        std::vector<fs::path> files;
        std::error_code error;
        const auto root = corner.root() / "cache" / "zinth" / "content";
        for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error))
            if (it->is_regular_file()) files.push_back(it->path());
        return files;
    }

    Corner corner;
    fs::path phone = corner.root() / "phone";
    fs::path drive = phone / "Zinth";
    fs::path dir = corner.root() / "Phones";
    std::unique_ptr<Simulator> simulator;
    // Declared last, so destroyed first: unmounting happens while the simulator still runs and the
    // corner, which the guard only refers to, still exists.
    MountGuard guard{corner, dir};
};

} // namespace e2etest
