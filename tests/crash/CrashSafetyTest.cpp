// A writer of each store is killed (SIGKILL) at random moments, again and again. After every
// kill the file must hold exactly the last generation written or the one being written, and
// read back whole; the temporary files a killed writer leaves must be gone once the next writer
// has written. ZINTH_CRASH_KILLS sets the kills per store (scripts/crash-safety runs many).

#include "tests/crash/CrashStores.hpp"

#include "ArvexKit/PhoneDrives.hpp"
#include "extension/Snapshots.hpp"
#include "platform/CookieStore.hpp"
#include "tests/support/Scratch.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

// Each test runs a separate writer process that stores numbered generations and reports through a
// pipe when it begins and finishes one. The test waits for the first finished generation, kills
// the writer after a short random delay, drains the pipe and compares the last reported numbers
// with the generation found in the file. That one is found by reading a number from the stored
// data and requiring all of it to match what crashtest produces for that number. Writer and test
// meet at the same files because the fixture sets the environment before the child inherits it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An unset, non-numeric, zero or negative setting falls back to 34, since std::atoi gives 0 for
// text that is not a number.
int killsPerStore() {
    if (const char* text = std::getenv("ZINTH_CRASH_KILLS"); text && std::atoi(text) > 0) return std::atoi(text);
    return 34;
}

// A file that can't be opened gives nothing, while an empty file gives an empty string, so the two
// stay distinguishable.
std::optional<std::string> contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Reads the number between the prefix and the end character: "v12-x" with "v" and '-' gives 12. If
// the end character doesn't occur, the rest of the text is taken, which is what callers passing
// '\0' rely on. A missing prefix gives 0; the test numbers its generations from 1.
std::uint64_t generationIn(const std::string& text, const std::string& prefix, char end) {
    auto at = text.find(prefix);
    if (at == std::string::npos) return 0;
    at += prefix.size();
    return std::strtoull(text.substr(at, text.find(end, at) - at).c_str(), nullptr, 10);
}

// The generation the store's file holds whole, or nothing.
struct Store {
    std::string name;
    fs::path file;
    std::function<std::optional<std::uint64_t>()> generation;
};

// One file's version yields the generation, then the complete map must equal the one for that
// generation, so a mix of two generations is refused. The anchor is recomputed from the pairs as
// well. Parsing without exceptions turns a truncated file into a value that is not an object, and
// so into nothing.
std::optional<std::uint64_t> snapshotGeneration(const fs::path& file) {
    auto text = contents(file);
    if (!text) return std::nullopt;
    auto json = nlohmann::json::parse(*text, nullptr, false);
    if (!json.is_object() || !json["order"].is_array() || json["order"].empty()) return std::nullopt;
    const std::string anchor = json["order"].back();
    std::map<std::string, std::string> versions = json["versions"][anchor];
    auto g = generationIn(versions["Inbox/file-0.txt"], "v", '-');
    zinth::Snapshots::Pairs pairs;
    for (const auto& [path, version] : versions)
        pairs.add(path, version);
    if (versions != crashtest::snapshotVersions(g) ||
        zinth::Snapshots::anchor(zinth::Snapshots::Versions(std::move(pairs))) != anchor)
        return std::nullopt;
    return g;
}

// The file is parsed on its own first, because load takes no path and hands back only a list.
// Which file load reads depends on the environment set in SetUp.
std::optional<std::uint64_t> drivesGeneration(const fs::path& file) {
    auto text = contents(file);
    if (!text || nlohmann::json::parse(*text, nullptr, false).is_discarded()) return std::nullopt;
    auto list = arvex::PhoneDrives::load();
    if (list.empty()) return std::nullopt;
    auto g = generationIn(list.front().name, "Drive ", '\0');
    if (list != crashtest::drives(g)) return std::nullopt;
    return g;
}

// Exactly one cookie with the expected name is accepted, and its value must match in full, so
// trailing bytes after the number are noticed.
std::optional<std::uint64_t> cookiesGeneration(const fs::path& file) {
    auto jar = platform::CookieStore::makeFileBacked(file)->cookies();
    if (jar.size() != 1 || jar.front().name != "arvex_session") return std::nullopt;
    auto g = generationIn(jar.front().value, "generation-", '\0');
    if (jar.front().value != crashtest::cookie(g).value) return std::nullopt;
    return g;
}

// The temporary files of writeAtomically beside `file`.
std::set<std::string> strays(const fs::path& file) {
    std::set<std::string> found;
    // With an error code, a folder that doesn't exist yet, as before the first writer, gives an
    // empty set instead of an exception.
    std::error_code error;
    const std::string prefix = "." + file.filename().string() + ".tmp-";
    for (fs::directory_iterator it(file.parent_path(), error), end; !error && it != end; it.increment(error)) {
        if (it->path().filename().string().starts_with(prefix)) found.insert(it->path().filename().string());
    }
    return found;
}

// Owns one crash_writer process and the reading end of its output. A line "b7" sets begun to 7;
// the same number after another letter sets done. The destructor kills the process, so a failed
// assertion leaves none running.
class Writer {
  public:
    Writer(const std::string& store, std::uint64_t first) {
        int ends[2];
        // Close-on-exec keeps the pipe's own descriptors out of the child; the copy made on its
        // standard output doesn't carry the flag and survives.
        if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
        const std::string firstText = std::to_string(first);
        char* argv[] = {const_cast<char*>(CRASH_WRITER_BIN), const_cast<char*>(store.c_str()),
                        const_cast<char*>(firstText.c_str()), nullptr};
        int failed = posix_spawn(&pid_, CRASH_WRITER_BIN, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(ends[1]);
        output_ = ends[0];
        if (failed != 0) throw std::runtime_error("could not start crash_writer");
    }
    ~Writer() {
        kill();
        ::close(output_);
    }

    // Reads what the writer said within `limit`; false at the end of its output.
    bool read(std::chrono::milliseconds limit) {
        pollfd poll{output_, POLLIN, 0};
        // Silence within the limit is not the end of output, so it counts as true and the caller
        // decides how long to go on.
        if (::poll(&poll, 1, static_cast<int>(limit.count())) <= 0) return true;
        char buffer[4096];
        ssize_t got = ::read(output_, buffer, sizeof buffer);
        if (got <= 0) return false;
        for (ssize_t i = 0; i < got; ++i) {
            if (buffer[i] != '\n') {
                line_ += buffer[i];
                continue;
            }
            auto g = std::strtoull(line_.c_str() + 1, nullptr, 10);
            (line_[0] == 'b' ? begun : done) = g;
            line_.clear();
        }
        return true;
    }
    void kill() {
        // The test kills explicitly and the destructor calls this again; the pid of -1 makes the
        // second call do nothing.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        // Reports sent just before the kill may still sit in the pipe, and begun and done are
        // final only once they are read. The end of output does come, since the constructor closed
        // this process's writing end and the child is dead.
        while (read(1000ms)) {
        }
    }

    std::uint64_t begun = 0, done = 0;

  private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string line_;
};

class CrashSafetyTest : public ::testing::TestWithParam<std::string> {
  protected:
    testsupport::ScratchFolder folder_{"zinth-crash"};
    testsupport::SavedEnvironment environment_;

    void SetUp() override {
        environment_.set("XDG_DATA_HOME", (folder_.path() / "data").string());
        environment_.set("XDG_STATE_HOME", (folder_.path() / "state").string());
        environment_.set("TMPDIR", folder_.path().string());
        environment_.set("ZINTH_APP_GROUP", crashtest::group);
    }

    Store store() const {
        const auto data = folder_.path() / "data" / "zinth";
        const auto container = data / "groups" / crashtest::group;
        const auto& name = GetParam();
        if (name == "snapshot") {
            auto file = data / ("snapshot-" + std::string(crashtest::domain) + ".json");
            // The callback holds its own copy of the path, so it stays valid after this function
            // returns.
            return {name, file, [file] { return snapshotGeneration(file); }};
        }
        if (name == "drives") {
            auto file = container / "preferences.json";
            return {name, file, [file] { return drivesGeneration(file); }};
        }
        auto file = container / "Cookies" / "cookies.txt";
        return {name, file, [file] { return cookiesGeneration(file); }};
    }
};

TEST_P(CrashSafetyTest, AKilledWriterLeavesTheOldOrTheNewFileAndTheNextStartClearsItsLeftovers) {
    const auto s = store();
    const int kills = killsPerStore();
    std::mt19937 random(std::random_device{}());
    // Up to 20 ms, so that kills land at different points of a write as well as between writes.
    std::uniform_int_distribution<int> delayMicroseconds(0, 20000);
    const auto started = std::chrono::steady_clock::now();

    std::uint64_t next = 1;
    int killed = 0, midWrite = 0, heldNew = 0, leftovers = 0;
    for (; killed < kills && std::chrono::steady_clock::now() - started < 5min; ++killed) {
        // Must be collected before the new writer starts, or its own temporary files would be
        // mixed with the leftovers.
        const auto before = strays(s.file);
        Writer writer(s.name, next);
        const auto waitUntil = std::chrono::steady_clock::now() + 20s;
        while (writer.done < next && std::chrono::steady_clock::now() < waitUntil) {
            ASSERT_TRUE(writer.read(100ms)) << "the writer ended by itself";
        }
        ASSERT_GE(writer.done, next) << s.name << ": the writer wrote nothing in time";
        // Its first write is done: whatever a killed writer left before it must be gone.
        for (const auto& name : before) {
            EXPECT_FALSE(fs::exists(s.file.parent_path() / name))
                << s.name << ": " << name << " outlived the next start";
        }

        std::this_thread::sleep_for(std::chrono::microseconds(delayMicroseconds(random)));
        writer.kill();
        const auto now = strays(s.file);
        // Different numbers mean the kill hit between the two reports: begun 8 with done 7 is a
        // write of generation 8 cut short. In that case the file may hold 7, or 8 if it was
        // already in place but not yet reported.
        midWrite += writer.begun != writer.done;
        leftovers += !now.empty();

        auto held = s.generation();
        ASSERT_TRUE(held.has_value()) << s.name << ": after kill " << killed + 1
                                      << " the file does not read back whole";
        EXPECT_TRUE(*held == writer.done || *held == writer.begun)
            << s.name << ": the file holds generation " << *held << ", not " << writer.done << " or " << writer.begun;
        heldNew += *held == writer.begun && writer.begun != writer.done;
        // Counts on from the generation begun, not the one done, so a number that may have reached
        // the file is never used again.
        next = writer.begun + 1;
    }
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(killed, kills) << "stopped at the time limit";
    std::printf("%s: %d kills in %.1f s; %d while writing (%d of them with the new file already in place), %d left "
                "temporary files behind, %llu generations written\n",
                s.name.c_str(), killed, seconds, midWrite, heldNew, leftovers,
                static_cast<unsigned long long>(next - 1));
}

INSTANTIATE_TEST_SUITE_P(Stores, CrashSafetyTest, ::testing::Values("snapshot", "drives", "cookies"),
                         [](const auto& info) { return info.param; });

} // namespace
