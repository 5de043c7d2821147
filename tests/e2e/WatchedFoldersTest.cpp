// Programs that watch the mount's folders with inotify (file managers' windows) learn of what
// changes on the phone, and what raises the events reaches the phone not at all.

#include "MountFixture.hpp"

#include <iostream>

namespace e2etest {
namespace {

// inotifywait on some folders, one line per event: "<folder>/ <EVENTS> <name>".
class Watcher {
  public:
    Watcher(const Environment& environment, const std::vector<fs::path>& folders) {
        std::vector<std::string> argv = {"inotifywait", "-m", "-e", "create,delete,attrib,moved_to,moved_from"};
        for (const auto& folder : folders)
            argv.push_back(folder.string());
        child_ = std::make_unique<Child>(argv, environment);
        // It says so on standard error once every watch is there.
        while (auto line = child_->readLine(true, 10s)) {
            if (line->find("Watches established") != std::string::npos) {
                ready_ = true;
                break;
            }
        }
    }
    bool ready() const { return ready_; }

    // Waits (bounded) for an event line holding all of `words`; how long it took.
    std::optional<std::chrono::milliseconds> await(const std::vector<std::string>& words,
                                                   std::chrono::milliseconds limit = 15s) {
        const auto start = Clock::now();
        const auto deadline = start + limit;
        while (Clock::now() < deadline) {
            for (const auto& line : lines_) {
                bool all = true;
                for (const auto& word : words)
                    all = all && line.find(word) != std::string::npos;
                if (all) return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (auto line = child_->readLine(false, std::max(left, 1ms))) lines_.push_back(*line);
        }
        return std::nullopt;
    }
    std::string seen() const {
        std::string all;
        for (const auto& line : lines_)
            all += line + "\n";
        return all;
    }

  private:
    std::unique_ptr<Child> child_;
    std::vector<std::string> lines_;
    bool ready_ = false;
};

TEST_F(Mount, WatchersOfAFolderSeeWhatThePhoneAddsChangesAndRemoves) {
    if (::access("/usr/bin/inotifywait", X_OK) != 0) GTEST_SKIP() << "inotifywait (inotify-tools) is not installed";
    writeFile(drive / "Inbox" / "changing.txt", "before");
    writeFile(drive / "Inbox" / "leaving.txt", "bye");
    startSimulator();
    signIn();
    mount({"--poll", "1"});
    const auto inbox = at("Pixel/To Pixel");
    const auto photos = at("Pixel/Recent Photos");
    // What a file manager's window does: list the folder, which looks every name up.
    ASSERT_EQ(sh({"ls", "-l", inbox.string(), photos.string()}).exitCode, 0);
    Watcher watcher(corner.environment, {inbox, photos});
    ASSERT_TRUE(watcher.ready());
    const int writes = simulator->count("fs_write");
    const int folders = simulator->count("fs_mkdir");
    const int deletes = simulator->count("fs_delete");

    struct Case {
        std::string what;
        std::function<void()> onThePhone;
        std::vector<std::string> event;
    };
    const std::vector<Case> cases = {
        {"a file added", [&] { writeFile(drive / "Inbox" / "arriving.txt", "hello"); }, {"CREATE", "arriving.txt"}},
        {"a file changed",
         [&] { writeFile(drive / "Inbox" / "changing.txt", "after, and longer"); },
         {"ATTRIB", "changing.txt"}},
        {"a file removed", [&] { fs::remove(drive / "Inbox" / "leaving.txt"); }, {"DELETE", "leaving.txt"}},
        {"a folder added", [&] { fs::create_directory(drive / "Inbox" / "Album"); }, {"CREATE,ISDIR", "Album"}},
        // A folder the user may not add to.
        {"a photo added",
         [&] { fs::copy_file(drive / "Photos" / "IMG_0001.jpg", drive / "Photos" / "IMG_0100.jpg"); },
         {"Recent Photos/ CREATE", "IMG_0100.jpg"}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        each.onThePhone();
        const auto took = watcher.await(each.event);
        EXPECT_TRUE(took) << watcher.seen() << log() << sh({"ls", "-l", inbox.string()}).out;
        // The delay from the phone's change to the event, for whoever reads the test's output.
        if (took) std::cout << "[ delay ] " << each.what << ": " << took->count() << " ms (poll 1 s)\n";
    }

    // The events changed nothing anywhere: the phone got no write, and each name means what the
    // phone says.
    EXPECT_EQ(simulator->count("fs_write"), writes);
    EXPECT_EQ(simulator->count("fs_mkdir"), folders);
    EXPECT_EQ(simulator->count("fs_delete"), deletes);
    EXPECT_EQ(readFile(drive / "Inbox" / "arriving.txt"), "hello");
    EXPECT_EQ(readFile(inbox / "arriving.txt"), "hello");
    EXPECT_EQ(readFile(inbox / "changing.txt"), "after, and longer");
    EXPECT_TRUE(fs::is_directory(inbox / "Album"));
    EXPECT_FALSE(fs::exists(inbox / "leaving.txt"));
    EXPECT_EQ(fs::file_size(photos / "IMG_0100.jpg"), fs::file_size(drive / "Photos" / "IMG_0100.jpg"));
    // The folder the user may not add to still says so.
    EXPECT_EQ(fs::status(photos).permissions() & fs::perms::owner_write, fs::perms::none);
    EXPECT_EQ(readFile(drive / "Inbox" / "changing.txt"), "after, and longer");
}

} // namespace
} // namespace e2etest
