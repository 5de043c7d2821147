// Nothing written to the mount is lost: uploads that failed or were cut off survive unmounts,
// kills and remounts; removals and renames during uploads and while files are open end as on a
// local disk; a file changed on the phone meanwhile keeps both copies.

#include "MountFixture.hpp"

#include "platform/Crypto.hpp"

#include <fcntl.h>
#include <iostream>
#include <random>
#include <set>
#include <sys/stat.h>

namespace {

using namespace e2etest;

class WriteBack : public Mount {
  protected:
    void SetUp() override {
        Mount::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        startSimulator();
        signIn();
    }
    fs::path inbox() const { return drive / "Inbox"; }
    std::string toPixel(const std::string& name) const { return at("Pixel/To Pixel/" + name).string(); }
    // Writes through a shell, as programs do: `sh -c SCRIPT path`.
    Result shell(const std::string& script, const std::string& path) const { return sh({"sh", "-c", script, path}); }
    std::unique_ptr<Child> shellChild(const std::string& script, const std::string& path) const {
        auto child = std::make_unique<Child>(std::vector<std::string>{"sh", "-c", script, path}, corner.environment);
        child->closeInput();
        return child;
    }
    bool onPhone(const std::string& name, const std::string& bytes) const {
        return fs::exists(inbox() / name) && readFile(inbox() / name) == bytes;
    }
    std::set<std::string> shown() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(at("Pixel/To Pixel")))
            names.insert(entry.path().filename().string());
        return names;
    }
};

TEST_F(WriteBack, AFailedUploadIsKeptThroughUnmountAndRemountAndSentThen) {
    mount();
    ASSERT_EQ(sh({"ls", at("Pixel/To Pixel").string()}).exitCode, 0); // seen while the phone answers
    simulator->command("offline pixel");
    const auto path = toPixel("kept.txt");
    writeFile(corner.root() / "kept.txt", "nineteen bytes here");
    EXPECT_NE(sh({"cp", (corner.root() / "kept.txt").string(), path}).exitCode, 0) << "the close reports the failure";
    // Every way of asking shows the local bytes, before and after a listing.
    EXPECT_EQ(sh({"stat", "-c", "%s", path}).out, "19\n");
    EXPECT_NE(sh({"ls", "-l", at("Pixel/To Pixel").string()}).out.find(" 19 "), std::string::npos);
    EXPECT_EQ(sh({"stat", "-c", "%s", path}).out, "19\n");
    EXPECT_EQ(sh({"cat", path}).out, "nineteen bytes here");

    const auto refused = corner.zinth({"unmount", dir.string()});
    EXPECT_EQ(refused.exitCode, 1) << refused.out;
    EXPECT_NE(refused.err.find(path), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("--force"), std::string::npos) << refused.err;
    EXPECT_TRUE(mounted(dir));
    const auto forced = corner.zinth({"unmount", dir.string(), "--force"});
    EXPECT_EQ(forced.exitCode, 0) << forced.err;
    EXPECT_NE(forced.out.find("1 file not yet on the phone kept here"), std::string::npos) << forced.out;
    EXPECT_FALSE(mounted(dir));

    simulator->command("online pixel");
    mount();
    const auto waited = corner.zinth({"status", "--wait"});
    EXPECT_EQ(waited.exitCode, 0) << waited.out << waited.err;
    EXPECT_TRUE(onPhone("kept.txt", "nineteen bytes here"));
    EXPECT_EQ(corner.zinth({"unmount", dir.string()}).exitCode, 0) << "nothing is left to send";
}

TEST_F(WriteBack, AnUploadCutOffByAKilledMountIsSentByTheNextOne) {
    mount();
    const int before = simulator->count("fs_write");
    simulator->command("delay transfer 4000");
    auto writer = shellChild("printf 'sent after a crash' > \"$0\"", toPixel("crash.txt"));
    ASSERT_TRUE(eventually([&] { return simulator->count("fs_write") > before; }));
    ::kill(guard.pid, SIGKILL);
    ASSERT_TRUE(eventually([&] { return !alive(guard.pid); }));
    (void)writer->wait(30s); // the shell does not report a failed close of its redirection
    simulator->command("clear transfer");
    const auto cleaned = corner.zinth({"unmount", dir.string()});
    EXPECT_EQ(cleaned.exitCode, 0) << cleaned.err;
    EXPECT_NE(cleaned.out.find("the next `zinth mount"), std::string::npos) << cleaned.out;
    mount();
    EXPECT_EQ(corner.zinth({"status", "--wait"}).exitCode, 0);
    EXPECT_TRUE(eventually([&] { return onPhone("crash.txt", "sent after a crash"); }));
}

// An upload under way when its file is removed: neither listed nor on the phone afterwards, for a
// new file and for one that replaced the phone's.
// The moment between an upload landing and its record learning the phone's name for the file: a
// mount killed there leaves the record of a new file that the phone already holds. The next mount
// takes the phone's file as that upload rather than sending the bytes again beside it.
TEST_F(WriteBack, AnUploadThatLandedJustBeforeAKillIsNotSentAgainBesideItself) {
    writeFile(inbox() / "landed.txt", "already there");
    writeFile(inbox() / "other.txt", "the phone's own");
    const auto staging = corner.stateHome() / "zinth" / "staging" /
                         platform::crypto::hex(platform::crypto::sha256(dir.lexically_normal().string())).substr(0, 16);
    auto record = [&](int id, const std::string& name, const std::string& bytes) {
        const auto file = std::to_string(id) + ".1";
        writeFile(staging / file, bytes);
        writeFile(staging / (std::to_string(id) + ".json"), nlohmann::json{{"id", id},
                                                                           {"file", file},
                                                                           {"drive", "pixel"},
                                                                           {"parent", "Inbox"},
                                                                           {"name", name},
                                                                           {"identifier", ""},
                                                                           {"base_version", ""},
                                                                           {"shown_as", "Pixel/To Pixel/" + name},
                                                                           {"state", "uploading"},
                                                                           {"closed", true},
                                                                           {"attempts", 1},
                                                                           {"last_error", ""}}
                                                                .dump());
    };
    record(7, "landed.txt", "already there");
    record(8, "other.txt", "written here"); // a different file took the name: both are kept
    mount({"--write-back"});
    const auto waited = corner.zinth({"status", "--wait"});
    ASSERT_EQ(waited.exitCode, 0) << waited.out << waited.err;
    EXPECT_TRUE(onPhone("landed.txt", "already there"));
    EXPECT_FALSE(fs::exists(inbox() / "landed 2.txt")) << "sent again beside itself";
    EXPECT_TRUE(onPhone("other.txt", "the phone's own"));
    EXPECT_TRUE(onPhone("other 2.txt", "written here"));
    EXPECT_TRUE(fs::is_empty(staging)) << "nothing left to send";
}

TEST_F(WriteBack, AFileRemovedWhileItGoesUpStaysGone) {
    mount();
    ASSERT_EQ(shell("printf old > \"$0\"", toPixel("old.txt")).exitCode, 0);
    ASSERT_TRUE(onPhone("old.txt", "old"));
    for (const std::string name : {"new.txt", "old.txt"}) {
        SCOPED_TRACE(name);
        const int before = simulator->count("fs_write");
        simulator->command("delay transfer 2000");
        auto writer = shellChild("printf 'short-lived bytes' > \"$0\"", toPixel(name));
        ASSERT_TRUE(eventually([&] { return simulator->count("fs_write") > before; }));
        EXPECT_EQ(sh({"rm", toPixel(name)}).exitCode, 0);
        (void)writer->wait(30s);
        simulator->command("clear transfer");
        EXPECT_TRUE(eventually([&] { return !fs::exists(inbox() / name); })) << "back on the phone";
        EXPECT_EQ(shown().count(name), 0u);
        std::this_thread::sleep_for(500ms); // an upload that ended late would bring it back now
        EXPECT_FALSE(fs::exists(inbox() / name));
        EXPECT_EQ(shown().count(name), 0u);
    }
}

TEST_F(WriteBack, OpenFilesKeepTheirBytesThroughRenameAndUnlink) {
    mount();
    auto writeAll = [](int fd, const std::string& text) {
        return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    };
    // Renamed while a writer holds it: the later writes land under the new name.
    int fd = ::open(toPixel("draft.txt").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(writeAll(fd, "one"));
    EXPECT_EQ(::rename(toPixel("draft.txt").c_str(), toPixel("final.txt").c_str()), 0) << std::strerror(errno);
    EXPECT_TRUE(writeAll(fd, "two"));
    EXPECT_EQ(::close(fd), 0);
    EXPECT_TRUE(onPhone("final.txt", "onetwo")) << readFile(inbox() / "final.txt");
    EXPECT_FALSE(fs::exists(inbox() / "draft.txt"));

    // The same for a file opened to append to.
    fd = ::open(toPixel("final.txt").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(writeAll(fd, "+three"));
    EXPECT_EQ(::rename(toPixel("final.txt").c_str(), toPixel("moved.txt").c_str()), 0) << std::strerror(errno);
    EXPECT_TRUE(writeAll(fd, "+four"));
    EXPECT_EQ(::close(fd), 0);
    EXPECT_TRUE(onPhone("moved.txt", "onetwo+three+four")) << readFile(inbox() / "moved.txt");
    EXPECT_FALSE(fs::exists(inbox() / "final.txt"));

    // A scratch file: unlinked at once, used through its descriptor, gone at the close.
    fd = ::open(toPixel("scratch.tmp").c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(writeAll(fd, "abc"));
    EXPECT_EQ(::unlink(toPixel("scratch.tmp").c_str()), 0);
    EXPECT_TRUE(writeAll(fd, "def"));
    struct stat info {};
    EXPECT_EQ(::fstat(fd, &info), 0);
    EXPECT_EQ(info.st_size, 6);
    char back[16] = {};
    EXPECT_EQ(::pread(fd, back, sizeof back, 0), 6);
    EXPECT_STREQ(back, "abcdef");
    EXPECT_EQ(::close(fd), 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(fs::exists(inbox() / "scratch.tmp"));
    EXPECT_EQ(shown().count("scratch.tmp"), 0u);
}

// bash's `echo x > f` closes the descriptor it duplicated first: that close sends nothing.
TEST_F(WriteBack, ACloseThatChangedNothingSendsNothing) {
    mount();
    for (const std::string text : {"x", "y"}) { // a new file, then the same one replaced
        const int before = simulator->count("fs_write");
        ASSERT_EQ(sh({"bash", "-c", "echo " + text + " > \"$0\"", toPixel("echo.txt")}).exitCode, 0);
        EXPECT_EQ(simulator->count("fs_write") - before, 1) << text;
        EXPECT_TRUE(onPhone("echo.txt", text + "\n"));
    }
}

// Programs truncating a file while it goes up neither wait for the upload nor hold up the mount.
TEST_F(WriteBack, TruncatingOpensDuringAnUploadDoNotWaitForIt) {
    mount({"--timeout", "60"}); // the upload is held longer than a silent relay is waited for
    const auto path = toPixel("busy.bin");
    ASSERT_EQ(shell("head -c 100000 /dev/zero > \"$0\"", path).exitCode, 0);
    ASSERT_EQ(sh({"cmp", path, (inbox() / "busy.bin").string()}).exitCode, 0); // kept here: no download later
    const int before = simulator->count("fs_write");
    simulator->command("delay transfer 12000");
    auto writer = shellChild("printf changed >> \"$0\" && echo closed", path);
    ASSERT_TRUE(eventually([&] { return simulator->count("fs_write") > before; }));
    std::vector<std::unique_ptr<Child>> truncaters;
    for (int i = 0; i < 20; ++i)
        truncaters.push_back(shellChild(": > \"$0\"", path));
    for (auto& truncater : truncaters)
        EXPECT_EQ(truncater->wait(30s).exitCode, 0);
    EXPECT_EQ(sh({"ls", at("Pixel/From Pixel").string()}).exitCode, 0);
    EXPECT_FALSE(writer->readLine(false, 0ms)) << "the upload ended before the truncations: nothing shown";
    EXPECT_EQ(writer->wait(30s).exitCode, 0);
    simulator->command("clear transfer");
    EXPECT_EQ(corner.zinth({"status", "--wait"}).exitCode, 0) << log();
    EXPECT_TRUE(eventually([&] { return onPhone("busy.bin", ""); })) << fs::file_size(inbox() / "busy.bin");
}

TEST_F(WriteBack, AFileChangedOnThePhoneMeanwhileKeepsBothCopies) {
    mount();
    ASSERT_EQ(shell("printf base > \"$0\"", toPixel("report.txt")).exitCode, 0);
    const int fd = ::open(toPixel("report.txt").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "+local", 6), 6);
    writeFile(inbox() / "report.txt", "edited on the phone");
    EXPECT_EQ(::close(fd), 0);
    EXPECT_TRUE(onPhone("report.txt", "edited on the phone"));
    EXPECT_TRUE(onPhone("report 2.txt", "base+local"));
    EXPECT_NE(log().find("Both kept"), std::string::npos) << log();
    std::string shown;
    EXPECT_TRUE(eventually([&] {
        shown = corner.zinth({"status"}).out;
        return shown.find("both kept: " + toPixel("report.txt")) != std::string::npos;
    })) << shown;
}

// The phone changed the file after the mount last listed it, before a program opened it to add
// to it: the program adds to the phone's newest bytes, so nothing conflicts.
TEST_F(WriteBack, AnEditStartsFromThePhonesNewestVersionNotTheListingsOne) {
    writeFile(inbox() / "notes.txt", "first");
    mount({"--poll", "3600"});
    ASSERT_EQ(sh({"ls", "-l", at("Pixel/To Pixel").string()}).exitCode, 0);
    writeFile(inbox() / "notes.txt", "changed on the phone");
    ASSERT_EQ(shell("printf ' and here' >> \"$0\"", toPixel("notes.txt")).exitCode, 0);
    EXPECT_TRUE(onPhone("notes.txt", "changed on the phone and here")) << readFile(inbox() / "notes.txt");
    EXPECT_FALSE(fs::exists(inbox() / "notes 2.txt")) << log();
    EXPECT_EQ(sh({"cat", toPixel("notes.txt")}).out, "changed on the phone and here");
}

// A poll whose answer the phone made before the mount's own upload landed (its answer slow to
// arrive) does not undo the upload: the new bytes stay shown, and the next save replaces the
// phone's file instead of going up beside it.
TEST_F(WriteBack, APollAnsweredBeforeAnUploadLandedDoesNotUndoIt) {
    mount({"--poll", "1"});
    simulator->command("late fs_list 1000");
    // Made while one poll is under way, the file is news to the next one.
    auto nextPollAsked = [&] {
        const int listings = simulator->count("fs_list");
        EXPECT_TRUE(eventually([&] { return simulator->count("fs_list") > listings; }, 15s));
        std::this_thread::sleep_for(100ms); // and the phone answered it
    };
    nextPollAsked();
    ASSERT_EQ(shell("printf first > \"$0\"", toPixel("saved.txt")).exitCode, 0);
    nextPollAsked();
    ASSERT_EQ(shell("printf 'second, longer' > \"$0\"", toPixel("saved.txt")).exitCode, 0);
    ASSERT_TRUE(onPhone("saved.txt", "second, longer"));
    nextPollAsked(); // the late answer has arrived
    simulator->command("clear fs_list");

    EXPECT_EQ(sh({"stat", "-c", "%s", toPixel("saved.txt")}).out, "14\n");
    EXPECT_EQ(sh({"cat", toPixel("saved.txt")}).out, "second, longer");
    ASSERT_EQ(shell("printf third > \"$0\"", toPixel("saved.txt")).exitCode, 0);
    EXPECT_TRUE(onPhone("saved.txt", "third")) << readFile(inbox() / "saved.txt");
    EXPECT_FALSE(fs::exists(inbox() / "saved 2.txt")) << log();
}

TEST_F(WriteBack, InWriteBackModeClosesReturnAtOnceAndTheQueueDrainsWhenThePhoneIsBack) {
    mount({"--write-back"});
    ASSERT_EQ(sh({"ls", at("Pixel/To Pixel").string()}).exitCode, 0);
    simulator->command("offline pixel");
    for (int i = 0; i < 3; ++i) {
        const auto name = "queued" + std::to_string(i) + ".txt";
        EXPECT_EQ(shell("printf 'queued " + std::to_string(i) + "' > \"$0\"", toPixel(name)).exitCode, 0);
    }
    nlohmann::json status;
    EXPECT_TRUE(eventually([&] {
        status = parse(corner.zinth({"status", "--json"}));
        return status["mounts"].size() == 1 && status["mounts"][0]["uploads"].size() == 3;
    })) << status.dump();
    EXPECT_NE(corner.zinth({"unmount", dir.string()}).exitCode, 0) << "files aren't on the phone yet";
    simulator->command("online pixel");
    auto waiting = std::make_unique<Child>(std::vector<std::string>{ZINTH_BIN, "status", "--wait"}, corner.environment);
    waiting->closeInput();
    EXPECT_EQ(waiting->wait(120s).exitCode, 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(onPhone("queued" + std::to_string(i) + ".txt", "queued " + std::to_string(i)));
}

} // namespace

namespace {

// Random writes, appends, truncations, renames, removals and kills of the mount with remounts,
// in the background mode, against a model of what was closed: after every step each closed file
// is on the phone or in the journal with its bytes; once the queue drains, the phone equals the
// model.
TEST_F(WriteBack, RandomWorkWithKillsNeverLosesClosedBytes) {
    unsigned seed = std::random_device{}();
    if (const char* given = std::getenv("ZINTH_TEST_SEED")) seed = static_cast<unsigned>(std::stoul(given));
    std::cout << "seed " << seed << std::endl;
    SCOPED_TRACE("seed " + std::to_string(seed) + " (ZINTH_TEST_SEED=" + std::to_string(seed) + " repeats it)");
    std::string history; // what was done, for a failure's message
    std::mt19937 random(seed);
    mount({"--write-back"});
    std::set<std::string> before;
    for (const auto& entry : fs::directory_iterator(inbox()))
        before.insert(entry.path().filename().string());
    const std::vector<std::string> names = {"a.txt", "b.txt", "c.txt"};
    std::map<std::string, std::string> model;
    auto inJournal = [&](const std::string& name, const std::string& bytes) {
        std::error_code error;
        for (fs::recursive_directory_iterator it(corner.stateHome() / "zinth" / "staging", error), end;
             !error && it != end; it.increment(error)) {
            if (it->path().extension() != ".json" || it->path().filename().string().starts_with('.')) continue;
            const auto record = nlohmann::json::parse(readFile(it->path()), nullptr, false);
            if (!record.is_object() || !record.value("shown_as", std::string()).ends_with("/" + name)) continue;
            if (readFile(it->path().parent_path() / record.value("file", std::string())) == bytes) return true;
        }
        return false;
    };
    for (int step = 0; step < 24 && !HasFailure(); ++step) {
        const auto name = names[random() % names.size()];
        const auto path = toPixel(name);
        const bool exists = model.count(name) > 0;
        const auto bytes = "step " + std::to_string(step) + ";";
        const auto operation = random() % 6;
        history += std::to_string(step) + ":" + "watmrk"[operation] + name + " ";
        switch (operation) {
        case 0:
            ASSERT_EQ(shell("printf '" + bytes + "' > \"$0\"", path).exitCode, 0) << step;
            model[name] = bytes;
            break;
        case 1:
            if (!exists) continue;
            ASSERT_EQ(shell("printf '" + bytes + "' >> \"$0\"", path).exitCode, 0) << step;
            model[name] += bytes;
            break;
        case 2:
            if (!exists) continue;
            ASSERT_EQ(sh({"truncate", "-s", "3", path}).exitCode, 0) << step;
            model[name].resize(3, '\0');
            break;
        case 3: {
            const auto other = names[random() % names.size()];
            if (!exists || other == name) continue;
            ASSERT_EQ(sh({"mv", path, toPixel(other)}).exitCode, 0) << step;
            model[other] = model[name];
            model.erase(name);
            history += "->" + other + " ";
            break;
        }
        case 4:
            if (!exists) continue;
            ASSERT_EQ(sh({"rm", path}).exitCode, 0) << step;
            model.erase(name);
            break;
        case 5:
            ::kill(guard.pid, SIGKILL);
            ASSERT_TRUE(eventually([&] { return !alive(guard.pid); }));
            ASSERT_EQ(corner.zinth({"unmount", dir.string()}).exitCode, 0) << step;
            mount({"--write-back"});
            ASSERT_EQ(corner.zinth({"status", "--wait"}).exitCode, 0) << step;
            break;
        }
        // The journal first: a record goes only once the phone holds its bytes, so an upload
        // landing between the two looks cannot make a kept file seem lost.
        for (const auto& [kept, contents] : model)
            EXPECT_TRUE(inJournal(kept, contents) || onPhone(kept, contents))
                << "step " << step << ": " << kept << " after " << history << "; the phone holds ["
                << (fs::exists(inbox() / kept) ? readFile(inbox() / kept) : "nothing") << "]\n"
                << log();
    }
    ASSERT_EQ(corner.zinth({"status", "--wait"}).exitCode, 0);
    for (const auto& name : names) {
        if (model.count(name))
            EXPECT_TRUE(onPhone(name, model[name])) << name;
        else
            EXPECT_FALSE(fs::exists(inbox() / name)) << name;
    }
    // Nothing beside them: no variant names, no leftovers.
    auto expected = before;
    for (const auto& [name, contents] : model)
        expected.insert(name);
    std::set<std::string> now;
    for (const auto& entry : fs::directory_iterator(inbox()))
        now.insert(entry.path().filename().string());
    EXPECT_EQ(now, expected) << "after " << history;
}

} // namespace

namespace {

// Programs with a window ignore close()'s errors: a failed upload is also told on the desktop,
// once per file however often it fails.
TEST_F(WriteBack, AFailedUploadIsToldOnTheDesktopOnce) {
    SessionBus bus(corner.environment);
    ASSERT_TRUE(bus.ready()) << "dbus-daemon and dbus-monitor are needed";
    mount();
    ASSERT_EQ(sh({"ls", at("Pixel/To Pixel").string()}).exitCode, 0);
    simulator->command("offline pixel");
    writeFile(corner.root() / "told.txt", "told");
    for (int i = 0; i < 2; ++i)
        EXPECT_NE(sh({"cp", (corner.root() / "told.txt").string(), toPixel("told.txt")}).exitCode, 0);
    const auto heard = bus.heard(3s);
    EXPECT_EQ(occurrences(heard, "Couldn't send told.txt"), 1u) << heard;
    simulator->command("online pixel");
    EXPECT_EQ(corner.zinth({"status", "--retry"}).exitCode, 0);
}

} // namespace
