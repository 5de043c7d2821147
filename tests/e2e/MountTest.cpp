// `zinth mount` as people and programs use it: ls, find, stat and cat through the kernel
// against the simulator program and in demonstration mode; copies, editors' saves, rsync and
// random writes; failed uploads in `zinth status` and their retry; the errors programs see;
// interrupting a long read; the photos' thumbnails in the desktop's cache; and the daemon's end
// (SIGTERM, kill -9 and `zinth unmount`).
//
// Every test mounts into its own corner and always unmounts, also when it fails (MountGuard).

#include "MountFixture.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace e2etest;

// Two files' bytes compared, told by their sizes and where they first differ (never the bytes).
::testing::AssertionResult sameBytes(const std::string& actual, const std::string& expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    const auto differ = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    return ::testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                         << " were expected, first differing at " << (differ.first - actual.begin());
}

TEST_F(Mount, ListsFindsAndStatsTheDriveAsTheExtensionShowsIt) {
    startSimulator();
    signIn();
    mount();

    EXPECT_EQ(sh({"ls", dir.string()}).out, "Pixel\n");
    EXPECT_EQ(sh({"ls", at("Pixel").string()}).out, "From Pixel\nRecent Photos\nTo Pixel\n");

    // find shows every item of the phone's folder under the shown names, and no hidden one.
    const std::map<std::string, std::string> shown = {
        {"Inbox", "To Pixel"}, {"Outbox", "From Pixel"}, {"Photos", "Recent Photos"}};
    std::set<std::string> expected = {at("Pixel").string()};
    for (const auto& [top, title] : shown) {
        expected.insert(at("Pixel/" + title).string());
        for (fs::recursive_directory_iterator it(drive / top), end; it != end; ++it) {
            const auto name = it->path().filename().string();
            if (name[0] == '.') {
                if (it->is_directory()) it.disable_recursion_pending();
                continue;
            }
            expected.insert(at("Pixel/" + title + "/" + fs::relative(it->path(), drive / top).string()).string());
        }
    }
    const auto found = sh({"find", at("Pixel").string()});
    ASSERT_EQ(found.exitCode, 0) << found.err;
    std::set<std::string> lines;
    std::istringstream stream(found.out);
    for (std::string line; std::getline(stream, line);)
        lines.insert(line);
    EXPECT_EQ(lines, expected);

    // Modes follow what each item lets change; sizes and times are the phone's.
    const std::vector<std::pair<std::string, std::string>> modes = {
        {"", "555 directory"},
        {"Pixel", "555 directory"},
        {"Pixel/To Pixel", "755 directory"},
        {"Pixel/To Pixel/Notes", "755 directory"},
        {"Pixel/To Pixel/Welcome.txt", "644 regular file"},
        {"Pixel/Recent Photos", "555 directory"},
        {"Pixel/Recent Photos/IMG_0001.jpg", "444 regular file"},
    };
    for (const auto& [path, mode] : modes) {
        const auto result = sh({"stat", "-c", "%a %F", at(path).string()});
        EXPECT_EQ(result.out, mode + "\n") << path << ": " << result.err;
    }
    const auto welcome = drive / "Inbox" / "Welcome.txt";
    struct stat info {};
    ASSERT_EQ(::stat(welcome.c_str(), &info), 0);
    EXPECT_EQ(sh({"stat", "-c", "%s %Y %u", at("Pixel/To Pixel/Welcome.txt").string()}).out,
              std::to_string(info.st_size) + " " + std::to_string(info.st_mtime) + " " + std::to_string(::getuid()) +
                  "\n");
    EXPECT_EQ(sh({"stat", "-f", "-c", "%l", dir.string()}).out, "255\n");

    const auto status = parse(corner.zinth({"status", "--json"}));
    ASSERT_EQ(status["mounts"].size(), 1u) << status.dump();
    EXPECT_EQ(status["mounts"][0]["mountpoint"], dir.string());
    EXPECT_EQ(status["mounts"][0]["pid"], guard.pid);

    // Mounting twice at one place, or over files, is refused with a reason.
    const auto again = corner.zinth({"mount", dir.string()});
    EXPECT_NE(again.exitCode, 0);
    EXPECT_NE(again.err.find("already mounted"), std::string::npos) << again.err;
    const auto busy = corner.root() / "busy";
    writeFile(busy / "keep.txt", "mine");
    const auto over = corner.zinth({"mount", busy.string()});
    EXPECT_EQ(over.exitCode, 2);
    EXPECT_NE(over.err.find("isn't empty"), std::string::npos) << over.err;
}

TEST_F(Mount, ReadsSmallAndLargeFilesFetchingEachOnce) {
    const auto big = pattern(64 << 20, 1);
    writeFile(drive / "Inbox" / "big.bin", big);
    writeFile(drive / "Outbox" / "shared.bin", pattern(8 << 20, 2));
    startSimulator();
    signIn();
    // Transfers are counted: the photos' thumbnails would be among them.
    mount({"--no-thumbnails"});

    EXPECT_EQ(sh({"cat", at("Pixel/To Pixel/Welcome.txt").string()}).out, readFile(drive / "Inbox" / "Welcome.txt"));
    const auto compared = sh({"cmp", at("Pixel/To Pixel/big.bin").string(), (drive / "Inbox" / "big.bin").string()});
    EXPECT_EQ(compared.exitCode, 0) << compared.out << compared.err;

    // Two programs reading one file at once share one download; reading it again needs none.
    const int before = simulator->count("transfer");
    simulator->command("delay transfer 700");
    Child first({"cat", at("Pixel/From Pixel/shared.bin").string()}, corner.environment);
    Child second({"cat", at("Pixel/From Pixel/shared.bin").string()}, corner.environment);
    const auto one = first.wait(60s), two = second.wait(60s);
    simulator->command("clear transfer");
    EXPECT_EQ(one.exitCode, 0) << one.err;
    EXPECT_EQ(two.exitCode, 0) << two.err;
    EXPECT_TRUE(one.out == readFile(drive / "Outbox" / "shared.bin"));
    EXPECT_TRUE(two.out == one.out);
    EXPECT_EQ(
        sh({"cmp", at("Pixel/From Pixel/shared.bin").string(), (drive / "Outbox" / "shared.bin").string()}).exitCode,
        0);
    EXPECT_EQ(simulator->count("transfer") - before, 1);
}

TEST_F(Mount, AnsweredFromTheListingWithoutAskingThePhone) {
    startSimulator();
    signIn();
    mount();
    ASSERT_EQ(sh({"ls", at("Pixel/To Pixel").string()}).exitCode, 0);

    const int stats = simulator->count("fs_stat"), lists = simulator->count("fs_list");
    for (const auto* missing : {"Pixel/To Pixel/nothing.txt", "Pixel/To Pixel/Notes/nothing", "Pixel/To Pixel/.hidden",
                                "Pixel/Recent Photos/.thumbs", "Pixel/Inbox", "Nobody"}) {
        const auto result = sh({"stat", at(missing).string()});
        EXPECT_NE(result.exitCode, 0) << missing;
        EXPECT_NE(result.err.find("No such file or directory"), std::string::npos) << missing << ": " << result.err;
    }
    EXPECT_EQ(simulator->count("fs_stat"), stats);
    EXPECT_EQ(simulator->count("fs_list"), lists);

    // Photos, the drive and the mount's root take no changes; links and device nodes go nowhere.
    const auto photo = readFile(drive / "Photos" / "IMG_0001.jpg");
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
        {{"touch", at("Pixel/Recent Photos/new.jpg").string()}, "Read-only file system"},
        {{"mkdir", at("Pixel/Folder").string()}, "Read-only file system"},
        {{"touch", at("Loose file").string()}, "Read-only file system"},
        {{"sh", "-c", "echo x >> \"$0\"", at("Pixel/Recent Photos/IMG_0001.jpg").string()}, "Read-only file system"},
        {{"rm", "-f", at("Pixel/Recent Photos/IMG_0001.jpg").string()}, "Read-only file system"},
        {{"mv", at("Pixel/Recent Photos/IMG_0001.jpg").string(), at("Pixel/To Pixel/IMG_0001.jpg").string()},
         "Read-only file system"},
        {{"ln", "-s", "Welcome.txt", at("Pixel/To Pixel/link").string()}, "Operation not permitted"},
        {{"mknod", at("Pixel/To Pixel/fifo").string(), "p"}, "Operation not permitted"},
    };
    for (const auto& [argv, message] : refused) {
        const auto result = sh(argv);
        EXPECT_NE(result.exitCode, 0) << argv[0] << " " << argv[1];
        EXPECT_NE(result.err.find(message), std::string::npos) << argv[0] << ": " << result.err;
    }
    EXPECT_EQ(readFile(drive / "Photos" / "IMG_0001.jpg"), photo);
    EXPECT_TRUE(fs::exists(drive / "Photos" / "IMG_0001.jpg"));
}

// The names a folder of the phone holds, hidden ones included.
std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

TEST_F(Mount, CopiesAndSavesEndWithTheRightBytesUnderTheRightNames) {
    writeFile(drive / "Inbox" / "edit.txt", "hello world\n");
    startSimulator();
    signIn();
    mount();
    const auto inbox = drive / "Inbox";
    const auto before = namesIn(inbox);

    // cp of a large file in: the phone holds the same bytes.
    const auto local = corner.root() / "big.bin";
    writeFile(local, pattern(64 << 20, 4));
    const auto copied = sh({"cp", local.string(), at("Pixel/To Pixel/big.bin").string()});
    ASSERT_EQ(copied.exitCode, 0) << copied.err;
    EXPECT_EQ(sh({"cmp", local.string(), (inbox / "big.bin").string()}).exitCode, 0);
    EXPECT_EQ(sh({"cmp", local.string(), at("Pixel/To Pixel/big.bin").string()}).exitCode, 0);

    // A name taken behind the mount's back: the new file gets a free variant, the other stays.
    ASSERT_EQ(sh({"ls", at("Pixel/To Pixel").string()}).exitCode, 0);
    writeFile(inbox / "report.txt", "theirs");
    ASSERT_EQ(sh({"sh", "-c", "printf mine > \"$0\"", at("Pixel/To Pixel/report.txt").string()}).exitCode, 0);
    EXPECT_EQ(readFile(inbox / "report.txt"), "theirs");
    std::string variant;
    for (const auto& name : namesIn(inbox))
        if (name != "report.txt" && name.starts_with("report")) variant = name;
    ASSERT_FALSE(variant.empty());
    EXPECT_EQ(readFile(inbox / variant), "mine");
    EXPECT_NE(sh({"ls", at("Pixel/To Pixel").string()}).out.find(variant), std::string::npos);

    // Editors' saves: in place, through a visible temporary file, and through a dot-named one.
    const std::vector<std::pair<std::string, std::string>> saves = {
        {"sed -i s/world/phone/ \"$0/edit.txt\"", "hello phone\n"},
        {"printf 'saved twice' > \"$0/edit.tmp\" && mv \"$0/edit.tmp\" \"$0/edit.txt\"", "saved twice"},
        {"printf 'from a swap file' > \"$0/.edit.swp\" && mv \"$0/.edit.swp\" \"$0/edit.txt\"", "from a swap file"},
        {"printf 'appended' >> \"$0/edit.txt\"", "from a swap fileappended"},
    };
    for (const auto& [script, expected] : saves) {
        const auto saved = sh({"sh", "-c", script, at("Pixel/To Pixel").string()});
        EXPECT_EQ(saved.exitCode, 0) << script << ": " << saved.err;
        EXPECT_EQ(readFile(inbox / "edit.txt"), expected) << script;
        EXPECT_EQ(sh({"cat", at("Pixel/To Pixel/edit.txt").string()}).out, expected) << script;
    }
    auto expected = before;
    expected.insert({"big.bin", "report.txt", variant});
    EXPECT_EQ(namesIn(inbox), expected) << "no leftovers on the phone";
}

TEST_F(Mount, FoldersAreMadeAndRemovedWithoutLosingWhatTheyHold) {
    startSimulator();
    signIn();
    mount();
    const auto notes = namesIn(drive / "Inbox" / "Notes");
    ASSERT_FALSE(notes.empty());
    const auto full = sh({"rmdir", at("Pixel/To Pixel/Notes").string()});
    EXPECT_NE(full.exitCode, 0);
    EXPECT_NE(full.err.find("not empty"), std::string::npos) << full.err;
    EXPECT_EQ(namesIn(drive / "Inbox" / "Notes"), notes);

    ASSERT_EQ(sh({"mkdir", "-p", at("Pixel/To Pixel/tree/sub").string()}).exitCode, 0);
    ASSERT_EQ(sh({"cp", "-p", at("Pixel/To Pixel/Welcome.txt").string(), at("Pixel/To Pixel/tree/sub/w.txt").string()})
                  .exitCode,
              0);
    EXPECT_EQ(readFile(drive / "Inbox" / "tree" / "sub" / "w.txt"), readFile(drive / "Inbox" / "Welcome.txt"));
    // -a also copies extended attributes, which the drive has none of: that is no error.
    const auto archived =
        sh({"cp", "-a", at("Pixel/To Pixel/Welcome.txt").string(), at("Pixel/To Pixel/tree/sub/a.txt").string()});
    EXPECT_EQ(archived.exitCode, 0) << archived.err;
    EXPECT_EQ(readFile(drive / "Inbox" / "tree" / "sub" / "a.txt"), readFile(drive / "Inbox" / "Welcome.txt"));
    const auto removed = sh({"rm", "-r", at("Pixel/To Pixel/tree").string()});
    EXPECT_EQ(removed.exitCode, 0) << removed.err;
    EXPECT_FALSE(fs::exists(drive / "Inbox" / "tree"));
    EXPECT_FALSE(fs::exists(at("Pixel/To Pixel/tree")));
    // Moving a folder is the caller's copy and delete.
    ASSERT_EQ(sh({"mkdir", at("Pixel/To Pixel/moving").string()}).exitCode, 0);
    const auto moved = sh({"mv", "-T", at("Pixel/To Pixel/moving").string(), at("Pixel/From Pixel/moved").string()});
    EXPECT_EQ(moved.exitCode, 0) << moved.err;
    EXPECT_TRUE(fs::is_directory(drive / "Outbox" / "moved"));
    EXPECT_FALSE(fs::exists(drive / "Inbox" / "moving"));
}

// The failed uploads `zinth status --json` shows for the mount: path → error.
std::map<std::string, std::string> failedUploads(const Corner& corner) {
    std::map<std::string, std::string> failed;
    const auto status = parse(corner.zinth({"status", "--json"}));
    for (const auto& mount : status["mounts"])
        for (const auto& upload : mount["uploads"])
            if (upload["state"] == "failed") failed[upload["path"].get<std::string>()] = upload["error"];
    return failed;
}

TEST_F(Mount, AnUploadTheRelayRefusesFailsTheCloseKeepsTheBytesAndIsRetried) {
    startSimulator();
    signIn();
    mount();
    const auto local = corner.root() / "precious.txt";
    writeFile(local, "precious bytes");
    simulator->command("fail transfer 403");
    for (const auto* name : {"precious.txt", "second.txt"}) {
        const auto copied = sh({"cp", local.string(), at(std::string("Pixel/To Pixel/") + name).string()});
        EXPECT_NE(copied.exitCode, 0);
        EXPECT_NE(copied.err.find(name), std::string::npos) << copied.err;
        EXPECT_FALSE(fs::exists(drive / "Inbox" / name));
        EXPECT_EQ(sh({"cat", at(std::string("Pixel/To Pixel/") + name).string()}).out, "precious bytes");
    }
    // The state follows within a moment of the close.
    std::map<std::string, std::string> failed;
    EXPECT_TRUE(eventually([&] { return (failed = failedUploads(corner)).size() == 2; })) << failed.size();
    ASSERT_EQ(failed.count(at("Pixel/To Pixel/precious.txt").string()), 1u);
    EXPECT_FALSE(failed[at("Pixel/To Pixel/precious.txt").string()].empty());
    const auto shown = corner.zinth({"status"});
    EXPECT_NE(shown.out.find("upload failed: " + at("Pixel/To Pixel/second.txt").string()), std::string::npos)
        << shown.out;

    // A retry while the relay still refuses: both stay failed, and the command says so.
    const auto refused = corner.zinth({"status", "--retry", "--json"});
    EXPECT_EQ(refused.exitCode, 1) << refused.out << refused.err;
    EXPECT_EQ(parse(refused)["still_failing"], 2);

    // The next close tries again; a retry takes up the rest.
    simulator->command("clear transfer");
    const auto touched = sh({"touch", at("Pixel/To Pixel/precious.txt").string()});
    EXPECT_EQ(touched.exitCode, 0) << touched.err;
    EXPECT_EQ(readFile(drive / "Inbox" / "precious.txt"), "precious bytes");
    const auto retried = corner.zinth({"status", "--retry"});
    EXPECT_EQ(retried.exitCode, 0) << retried.out << retried.err;
    EXPECT_EQ(readFile(drive / "Inbox" / "second.txt"), "precious bytes");
    EXPECT_TRUE(failedUploads(corner).empty());
    EXPECT_EQ(sh({"cat", at("Pixel/To Pixel/second.txt").string()}).out, "precious bytes");
}

// Programs that save by writing elsewhere and renaming into place, and rsync's temporary names.
TEST_F(Mount, PythonAtomicSavesAndRsyncEndWithTheRightBytesAndNoLeftovers) {
    if (::access("/usr/bin/python3", X_OK) != 0 || ::access("/usr/bin/rsync", X_OK) != 0)
        GTEST_SKIP() << "python3 and rsync come with scripts/install-deps";
    writeFile(drive / "Inbox" / "settings.json", "{\"old\": true}");
    startSimulator();
    signIn();
    mount();
    const auto inbox = drive / "Inbox";
    const auto before = namesIn(inbox);

    const std::string save = R"(
import os, sys, tempfile
folder, name, text = sys.argv[1], sys.argv[2], sys.argv[3]
fd, temporary = tempfile.mkstemp(dir=folder, prefix="tmp", suffix=".json")
with os.fdopen(fd, "w") as f:
    f.write(text)
    f.flush()
    os.fsync(f.fileno())
os.replace(temporary, os.path.join(folder, name))
)";
    for (const auto* name : {"settings.json", "fresh.json"}) {
        const auto saved =
            sh({"/usr/bin/python3", "-c", save, at("Pixel/To Pixel").string(), name, std::string("{\"saved\": 1}")});
        EXPECT_EQ(saved.exitCode, 0) << saved.err;
        EXPECT_EQ(readFile(inbox / name), "{\"saved\": 1}") << name;
    }

    // A small tree, twice: the second run changes one file and rewrites it in place of the old.
    const auto tree = corner.root() / "tree";
    writeFile(tree / "a.txt", "alpha");
    writeFile(tree / "sub" / "b.bin", pattern(300000, 7));
    writeFile(tree / "sub" / "deeper" / "c.txt", "gamma");
    for (int round = 0; round < 2; ++round) {
        if (round == 1) writeFile(tree / "a.txt", "alpha, changed");
        const auto synced =
            sh({"/usr/bin/rsync", "-r", "--checksum", tree.string() + "/", at("Pixel/To Pixel/tree").string()}, 120s);
        ASSERT_EQ(synced.exitCode, 0) << synced.err;
        EXPECT_EQ(readFile(inbox / "tree" / "a.txt"), readFile(tree / "a.txt"));
        EXPECT_EQ(readFile(inbox / "tree" / "sub" / "b.bin"), readFile(tree / "sub" / "b.bin"));
        EXPECT_EQ(readFile(inbox / "tree" / "sub" / "deeper" / "c.txt"), "gamma");
        EXPECT_EQ(namesIn(inbox / "tree"), (std::set<std::string>{"a.txt", "sub"})) << "round " << round;
        EXPECT_EQ(namesIn(inbox / "tree" / "sub"), (std::set<std::string>{"b.bin", "deeper"}));
    }
    auto expected = before;
    expected.insert({"fresh.json", "tree"});
    EXPECT_EQ(namesIn(inbox), expected) << "no temporary files on the phone";
    EXPECT_EQ(namesIn(at("Pixel/To Pixel/tree")), (std::set<std::string>{"a.txt", "sub"})) << "nor in the mount";
}

// Writes at offsets, truncations, closes and reopens on a few files, against the same operations
// on local files: after every close, the mount and the phone hold what the local file holds. Polls
// come every second, their listings answered late, so that some answer from before an upload.
TEST_F(Mount, RandomWritesTruncatesAndReopensMatchALocalFile) {
    startSimulator();
    signIn();
    mount({"--poll", "1"});
    simulator->command("late fs_list 300");
    unsigned seed = static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count());
    if (const char* given = std::getenv("ZINTH_TEST_SEED")) seed = static_cast<unsigned>(std::stoul(given));
    SCOPED_TRACE("seed " + std::to_string(seed) + " (ZINTH_TEST_SEED=" + std::to_string(seed) + " repeats it)");
    std::mt19937 random(seed);
    auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };

    const std::vector<std::string> names = {"r0.bin", "r1.bin", "r2.bin"};
    const auto before = namesIn(drive / "Inbox");
    std::map<std::string, std::string> model; // what each file holds, as far as a local file says
    std::map<std::string, int> open;          // descriptors in the mount
    int closes = 0;
    for (int step = 0; step < 150 && closes < 40 && !HasFailure(); ++step) {
        const auto& name = names[below(names.size())];
        const auto path = at("Pixel/To Pixel/" + name);
        if (!open.count(name)) {
            const bool truncate = below(5) == 0;
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | (truncate ? O_TRUNC : 0), 0644);
            ASSERT_GE(fd, 0) << "step " << step << ": open " << name << ": " << std::strerror(errno);
            open[name] = fd;
            if (truncate) model[name].clear();
            continue;
        }
        const int fd = open[name];
        auto& bytes = model[name];
        switch (below(4)) {
        case 0:
        case 1: { // a write at an offset, past the end too
            const std::size_t offset = below(bytes.size() + 70000);
            const auto data = pattern(1 + below(100000), static_cast<unsigned>(random()));
            ASSERT_EQ(::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)),
                      static_cast<ssize_t>(data.size()))
                << "step " << step;
            if (bytes.size() < offset + data.size()) bytes.resize(offset + data.size(), '\0');
            bytes.replace(offset, data.size(), data);
            break;
        }
        case 2: { // truncate, shorter or longer
            const std::size_t size = below(bytes.size() + 50000);
            ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0) << "step " << step;
            bytes.resize(size, '\0');
            break;
        }
        case 3: { // close, then both sides must hold the bytes
            ASSERT_EQ(::close(fd), 0) << "step " << step << ": close " << name << ": " << std::strerror(errno);
            open.erase(name);
            ++closes;
            // A close that wrote nothing after a truncating open sends nothing itself (as a
            // shell's close of a duplicated descriptor); the release right after it does.
            (void)eventually([&] { return readFile(drive / "Inbox" / name) == bytes; });
            EXPECT_TRUE(sameBytes(readFile(drive / "Inbox" / name), bytes))
                << "step " << step << ": the phone's " << name;
            EXPECT_TRUE(sameBytes(readFile(path), bytes)) << "step " << step << ": the mount's " << name;
            break;
        }
        }
    }
    for (const auto& [name, fd] : open) {
        EXPECT_EQ(::close(fd), 0) << name;
        (void)eventually([&] { return readFile(drive / "Inbox" / name) == model[name]; });
        EXPECT_TRUE(sameBytes(readFile(drive / "Inbox" / name), model[name])) << name;
    }
    EXPECT_GT(closes, 5);
    // Every close went over the phone's file: nothing beside it.
    for (const auto& name : namesIn(drive / "Inbox"))
        EXPECT_TRUE(before.count(name) || std::find(names.begin(), names.end(), name) != names.end()) << name;
}

TEST_F(Mount, DemonstrationModeNeedsNoNetwork) {
    // ARVEX_BASE_URL points at a closed port: anything that reached for the network would fail.
    ASSERT_EQ(corner.zinth({"demo", "on"}).exitCode, 0);
    ASSERT_EQ(corner.zinth({"demo", "init"}).exitCode, 0);
    mount();
    EXPECT_EQ(sh({"ls", at("Pixel/To Pixel").string()}).out, "Notes\nWelcome.txt\n");
    const auto fixture = corner.groupFolder() / "Fixture" / "pixel";
    EXPECT_EQ(sh({"cat", at("Pixel/To Pixel/Notes/Shopping list.txt").string()}).out,
              readFile(fixture / "Inbox" / "Notes" / "Shopping list.txt"));
    EXPECT_EQ(
        sh({"cmp", at("Pixel/Recent Photos/IMG_0002.jpg").string(), (fixture / "Photos" / "IMG_0002.jpg").string()})
            .exitCode,
        0);
    // Writing works there too, into the demonstration folder.
    const auto saved = sh({"sh", "-c", "printf draft > \"$0/draft.txt\" && sed -i s/draft/final/ \"$0/draft.txt\"",
                           at("Pixel/To Pixel").string()});
    EXPECT_EQ(saved.exitCode, 0) << saved.err;
    EXPECT_EQ(readFile(fixture / "Inbox" / "draft.txt"), "final");
}

TEST_F(Mount, SignedOutAndOfflineAnswerTheirErrno) {
    startSimulator();
    mount({"--poll", "1"});

    // The drive's own folders need no relay; what is in them does.
    EXPECT_EQ(sh({"ls", at("Pixel").string()}).out, "From Pixel\nRecent Photos\nTo Pixel\n");
    const auto signedOut = sh({"ls", at("Pixel/To Pixel").string()});
    EXPECT_NE(signedOut.exitCode, 0);
    EXPECT_NE(signedOut.err.find("Permission denied"), std::string::npos) << signedOut.err;
    EXPECT_TRUE(eventually([&] { return log().find("zinth signin") != std::string::npos; })) << log();

    signIn();
    simulator->command("offline pixel");
    std::this_thread::sleep_for(1100ms); // past the freshness of what was listed
    const auto started = Clock::now();
    const auto offline = sh({"cat", at("Pixel/To Pixel/Welcome.txt").string()});
    EXPECT_LT(Clock::now() - started, 5s);
    EXPECT_NE(offline.exitCode, 0);
    EXPECT_NE(offline.err.find("No route to host"), std::string::npos) << offline.err;

    simulator->command("online pixel");
    EXPECT_TRUE(eventually([&] { return sh({"cat", at("Pixel/To Pixel/Welcome.txt").string()}).exitCode == 0; }));
}

TEST_F(Mount, ARelayThatTakesTheRequestAndStaysSilentFailsTheReadInSeconds) {
    writeFile(drive / "Inbox" / "unread.txt", "never read");
    startSimulator();
    signIn();
    mount({"--no-thumbnails"});
    const auto inbox = at("Pixel/To Pixel");
    const auto before = sh({"ls", inbox.string()});
    ASSERT_EQ(before.exitCode, 0) << before.err;

    // The relay reads the request and then says nothing, for longer than anyone would wait.
    simulator->command("delay fs_read 120000");
    simulator->command("delay transfer 120000");
    (void)simulator->count("fs_read"); // answered after the commands before it: the faults are set
    const auto started = Clock::now();
    const auto silent = sh({"cat", (inbox / "unread.txt").string()}, 90s);
    const auto waited = Clock::now() - started;
    EXPECT_NE(silent.exitCode, 0);
    EXPECT_NE(silent.err.find("No route to host"), std::string::npos) << silent.err;
    // The mount's --timeout (4 s) decides; the benchmark reports the figure. This only tells a
    // bounded wait from the minute an unhurried call would take.
    EXPECT_LT(waited, 15s) << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
    EXPECT_EQ(sh({"ls", inbox.string()}).out, before.out) << "listings answer from what was seen";

    simulator->command("clear fs_read");
    simulator->command("clear transfer");
    EXPECT_EQ(sh({"cat", (inbox / "unread.txt").string()}).out, "never read");
}

TEST_F(Mount, InterruptedReadReturnsAtOnceAndKeepsNoPartialFile) {
    writeFile(drive / "Inbox" / "big.bin", pattern(64 << 20, 3));
    startSimulator();
    signIn();
    // The read's transfer is the first one, and nothing else downloads meanwhile.
    mount({"--no-thumbnails"});
    ASSERT_EQ(sh({"ls", at("Pixel/To Pixel").string()}).exitCode, 0);

    simulator->command("delay transfer 30000");
    Child reader({"cat", at("Pixel/To Pixel/big.bin").string()}, corner.environment);
    ASSERT_TRUE(eventually([&] { return simulator->count("transfer") >= 1; }));
    std::this_thread::sleep_for(300ms);
    const auto interrupted = Clock::now();
    reader.signal(SIGINT);
    const auto result = reader.wait(10s);
    EXPECT_LT(Clock::now() - interrupted, 2s);
    EXPECT_EQ(result.exitCode, 128 + SIGINT);
    EXPECT_TRUE(eventually([&] { return cachedFiles().empty(); }, 3s)) << cachedFiles().front();
    EXPECT_TRUE(eventually([&] { return fs::is_empty(corner.root() / "tmp"); }, 3s));

    // The next reader starts afresh and gets every byte.
    simulator->command("clear transfer");
    EXPECT_EQ(sh({"cmp", at("Pixel/To Pixel/big.bin").string(), (drive / "Inbox" / "big.bin").string()}).exitCode, 0);
}

TEST_F(Mount, ManyReadersNeitherDeadlockNorHoldUpListings) {
    constexpr int readers = 64;
    for (int i = 0; i < readers; ++i)
        writeFile(drive / "Inbox" / ("file" + std::to_string(i)), pattern(64 << 10, 100 + i));
    startSimulator();
    signIn();
    mount({"--poll", "1"});
    ASSERT_EQ(sh({"ls", at("Pixel/To Pixel").string()}).exitCode, 0);

    simulator->command("delay transfer 1500");
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < readers; ++i)
        children.push_back(std::make_unique<Child>(
            std::vector<std::string>{"cat", at("Pixel/To Pixel/file" + std::to_string(i)).string()},
            corner.environment));
    // While every download slot waits, a folder whose listing went stale is listed again at once.
    std::this_thread::sleep_for(1100ms);
    const auto started = Clock::now();
    const auto listing = sh({"ls", at("Pixel/From Pixel").string()});
    EXPECT_EQ(listing.out, "Report.txt\n");
    EXPECT_LT(Clock::now() - started, 1s);
    for (int i = 0; i < readers; ++i) {
        const auto result = children[i]->wait(120s);
        EXPECT_EQ(result.exitCode, 0) << i << ": " << result.err;
        EXPECT_TRUE(result.out == readFile(drive / "Inbox" / ("file" + std::to_string(i)))) << i;
    }
    simulator->command("clear transfer");
}

// A PNG of the thumbnail cache as a reader sees it.
struct CachedThumbnail {
    int width = 0, height = 0;
    std::string uri, mtime;
    unsigned mode = 0;
};

std::optional<CachedThumbnail> readThumbnail(const fs::path& file) {
    GError* error = nullptr;
    GdkPixbuf* picture = gdk_pixbuf_new_from_file(file.c_str(), &error);
    if (!picture) {
        if (error) g_error_free(error);
        return std::nullopt;
    }
    CachedThumbnail thumbnail;
    thumbnail.width = gdk_pixbuf_get_width(picture);
    thumbnail.height = gdk_pixbuf_get_height(picture);
    const char* uri = gdk_pixbuf_get_option(picture, "tEXt::Thumb::URI");
    const char* mtime = gdk_pixbuf_get_option(picture, "tEXt::Thumb::MTime");
    thumbnail.uri = uri ? uri : "";
    thumbnail.mtime = mtime ? mtime : "";
    g_object_unref(picture);
    struct stat info {};
    if (::stat(file.c_str(), &info) == 0) thumbnail.mode = info.st_mode & 0777;
    return thumbnail;
}

unsigned modeOf(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

TEST_F(Mount, PhotosGetThePhonesThumbnailsInTheDesktopsCache) {
    // The phone has no thumbnail of this one: it gets none (the file manager may make its own).
    fs::remove(drive / "Photos" / ".thumbs" / "IMG_0004.jpg.jpg");
    startSimulator();
    signIn();
    mount({"--poll", "1"});
    const auto listed = sh({"ls", at("Pixel/Recent Photos").string()});
    ASSERT_EQ(listed.exitCode, 0) << listed.err << log();

    const auto cache = corner.root() / "cache" / "thumbnails";
    const bool haveGio = sh({"sh", "-c", "command -v gio"}).exitCode == 0;
    // The name file managers look for: the MD5 of the escaped file:// address in the mount.
    auto nameOf = [&](const std::string& uri) {
        const auto digest = sh({"sh", "-c", "printf %s \"$0\" | md5sum", uri});
        return digest.out.substr(0, 32) + ".png";
    };
    for (const std::string photo : {"IMG_0001.jpg", "IMG_0002.jpg", "IMG_0003.jpg"}) {
        const auto uri = "file://" + dir.string() + "/Pixel/Recent%20Photos/" + photo;
        const auto name = nameOf(uri);
        ASSERT_TRUE(eventually([&] {
            return fs::exists(cache / "normal" / name) && fs::exists(cache / "large" / name);
        })) << photo
            << " (" << uri << ") has no thumbnails; the log says: " << log();
        struct stat shown {};
        ASSERT_EQ(::stat(at("Pixel/Recent Photos/" + photo).c_str(), &shown), 0);
        // The phone's thumbnails are 160x120: scaled down to 128 for "normal", never enlarged.
        const std::vector<std::tuple<std::string, int, int>> sizes = {{"normal", 128, 96}, {"large", 160, 120}};
        for (const auto& [size, width, height] : sizes) {
            const auto thumbnail = readThumbnail(cache / size / name);
            ASSERT_TRUE(thumbnail) << size << "/" << name << " isn't a PNG";
            EXPECT_EQ(thumbnail->width, width) << size << " " << photo;
            EXPECT_EQ(thumbnail->height, height) << size << " " << photo;
            EXPECT_EQ(thumbnail->uri, uri);
            EXPECT_EQ(thumbnail->mtime, std::to_string(shown.st_mtime));
            EXPECT_EQ(thumbnail->mode, 0600u);
        }
        if (haveGio) {
            // What file managers ask: GIO finds the thumbnail of the photo in the mount, and
            // finds it made for the photo's time.
            const auto info = sh({"gio", "info", "-a", "thumbnail::*", at("Pixel/Recent Photos/" + photo).string()});
            EXPECT_NE(info.out.find("thumbnail::path: " + cache.string() + "/"), std::string::npos)
                << info.out << info.err;
            EXPECT_NE(info.out.find(name), std::string::npos) << info.out << info.err;
            EXPECT_NE(info.out.find("thumbnail::is-valid: TRUE"), std::string::npos) << info.out << info.err;
        }
    }
    EXPECT_EQ(modeOf(cache), 0700u);
    EXPECT_EQ(modeOf(cache / "normal"), 0700u);
    EXPECT_EQ(modeOf(cache / "large"), 0700u);

    // Polls and a second mount ask for no thumbnail a second time; the one without stays so.
    const int transfers = simulator->count("transfer");
    std::this_thread::sleep_for(2100ms); // two polls
    ASSERT_EQ(corner.zinth({"unmount", dir.string()}).exitCode, 0);
    mount({"--poll", "1"});
    ASSERT_EQ(sh({"ls", at("Pixel/Recent Photos").string()}).exitCode, 0);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(simulator->count("transfer"), transfers);
    const auto missing = nameOf("file://" + dir.string() + "/Pixel/Recent%20Photos/IMG_0004.jpg");
    EXPECT_FALSE(fs::exists(cache / "normal" / missing));
    EXPECT_FALSE(fs::exists(cache / "large" / missing));

    // A photo changed on the phone: a poll finds it, and its thumbnails are made again for its
    // new time.
    const auto changed = drive / "Photos" / "IMG_0001.jpg";
    writeFile(changed, readFile(changed) + "edited");
    fs::last_write_time(changed, fs::last_write_time(changed) - std::chrono::hours(24 * 30));
    fs::copy_file(drive / "Photos" / ".thumbs" / "IMG_0002.jpg.jpg", drive / "Photos" / ".thumbs" / "IMG_0001.jpg.jpg",
                  fs::copy_options::overwrite_existing);
    const auto changedName = nameOf("file://" + dir.string() + "/Pixel/Recent%20Photos/IMG_0001.jpg");
    struct stat now {};
    ASSERT_TRUE(eventually([&] {
        return ::stat(at("Pixel/Recent Photos/IMG_0001.jpg").c_str(), &now) == 0 &&
               now.st_size == static_cast<off_t>(fs::file_size(changed));
    })) << log();
    for (const std::string size : {"normal", "large"}) {
        std::optional<CachedThumbnail> remade;
        EXPECT_TRUE(eventually([&] {
            remade = readThumbnail(cache / size / changedName);
            return remade && remade->mtime == std::to_string(now.st_mtime);
        })) << size
            << ": " << (remade ? remade->mtime : "no PNG") << " for " << now.st_mtime << "; " << log();
    }

    // --no-thumbnails: the phone is asked for none and the cache gets none, also for a change.
    ASSERT_EQ(corner.zinth({"unmount", dir.string()}).exitCode, 0);
    fs::remove_all(cache);
    const int reads = simulator->count("fs_read");
    mount({"--poll", "1", "--no-thumbnails"});
    ASSERT_EQ(sh({"ls", at("Pixel/Recent Photos").string()}).exitCode, 0);
    fs::last_write_time(changed, fs::last_write_time(changed) + std::chrono::hours(1));
    std::this_thread::sleep_for(2100ms); // two polls
    EXPECT_EQ(simulator->count("fs_read"), reads);
    EXPECT_FALSE(fs::exists(cache));
}

TEST_F(Mount, TheDaemonEndsCleanlyAndAKilledOneIsCleanedUp) {
    ASSERT_EQ(corner.zinth({"demo", "on"}).exitCode, 0);
    ASSERT_EQ(corner.zinth({"demo", "init"}).exitCode, 0);

    // SIGTERM: unmounted, and the note for `zinth status` gone.
    mount();
    ::kill(guard.pid, SIGTERM);
    EXPECT_TRUE(eventually([&] { return !alive(guard.pid) && !mounted(dir); }));
    EXPECT_EQ(parse(corner.zinth({"status", "--json"}))["mounts"].size(), 0u);

    // kill -9 leaves a mount nobody answers; `zinth unmount` clears it.
    mount();
    ::kill(guard.pid, SIGKILL);
    ASSERT_TRUE(eventually([&] { return !alive(guard.pid); }));
    const auto dead = sh({"ls", dir.string()});
    EXPECT_NE(dead.err.find("Transport endpoint is not connected"), std::string::npos) << dead.err;
    const auto status = parse(corner.zinth({"status", "--json"}));
    ASSERT_EQ(status["mounts"].size(), 1u);
    EXPECT_EQ(status["mounts"][0]["daemon_running"], false);
    const auto unmounted = corner.zinth({"unmount", dir.string()});
    EXPECT_EQ(unmounted.exitCode, 0) << unmounted.err;
    EXPECT_FALSE(mounted(dir));
    EXPECT_EQ(parse(corner.zinth({"status", "--json"}))["mounts"].size(), 0u);

    // And the folder can be mounted again.
    mount();
    EXPECT_EQ(sh({"ls", at("Pixel").string()}).out, "From Pixel\nRecent Photos\nTo Pixel\n");
}

// The names `ls` shows in a folder of the mount, or nothing when it fails.
std::optional<std::set<std::string>> listed(const Result& result) {
    if (result.exitCode != 0) return std::nullopt;
    std::set<std::string> names;
    std::istringstream stream(result.out);
    for (std::string line; std::getline(stream, line);)
        names.insert(line);
    return names;
}

TEST_F(Mount, ChangesOnThePhoneShowUpByThemselves) {
    writeFile(drive / "Inbox" / "changing.txt", "before");
    writeFile(drive / "Inbox" / "leaving.txt", "bye");
    startSimulator();
    signIn();
    mount({"--poll", "1"});
    const auto inbox = at("Pixel/To Pixel");
    ASSERT_EQ(sh({"cat", (inbox / "changing.txt").string()}).out, "before");
    ASSERT_TRUE(fs::exists(inbox / "leaving.txt"));
    ASSERT_FALSE(fs::exists(inbox / "arriving.txt")); // the kernel now remembers it as missing

    // A program that keeps the folder open reads it again after the change.
    const auto kept = ::opendir(inbox.c_str());
    ASSERT_NE(kept, nullptr);
    auto namesIn = [&] {
        std::set<std::string> names;
        ::rewinddir(kept);
        while (auto* entry = ::readdir(kept))
            names.insert(entry->d_name);
        return names;
    };
    ASSERT_TRUE(namesIn().count("leaving.txt"));

    writeFile(drive / "Inbox" / "arriving.txt", "hello");
    writeFile(drive / "Inbox" / "changing.txt", "after, and longer");
    fs::remove(drive / "Inbox" / "leaving.txt");
    // Within two poll intervals, and a second for a slow relay round on a loaded machine.
    EXPECT_TRUE(eventually(
        [&] {
            return fs::exists(inbox / "arriving.txt") && !fs::exists(inbox / "leaving.txt") &&
                   readFile(inbox / "changing.txt") == "after, and longer";
        },
        3s))
        << log();
    EXPECT_EQ(sh({"cat", (inbox / "arriving.txt").string()}).out, "hello");
    EXPECT_EQ(sh({"stat", "-c", "%s", (inbox / "changing.txt").string()}).out, "17\n");
    const auto names = namesIn();
    EXPECT_TRUE(names.count("arriving.txt"));
    EXPECT_FALSE(names.count("leaving.txt"));
    ::closedir(kept);

    // A rename on the phone: the new name appears and the old one goes.
    fs::rename(drive / "Inbox" / "arriving.txt", drive / "Inbox" / "renamed.txt");
    EXPECT_TRUE(
        eventually([&] { return fs::exists(inbox / "renamed.txt") && !fs::exists(inbox / "arriving.txt"); }, 3s));
}

// More than one page everywhere: the working set (6,200 items below To Pixel), a folder of
// 1,200, and the poller's rounds over them.
TEST_F(Mount, FoldersOfSeveralPagesAreShownWholeAndFollowedByThePoller) {
    for (int i = 0; i < 1200; ++i)
        writeFile(drive / "Inbox" / "Big" / ("f-" + std::to_string(i)), "");
    for (int i = 0; i < 5000; ++i)
        writeFile(drive / "Inbox" / "Many" / ("g-" + std::to_string(i)), "");
    startSimulator({"--page-positions", "token"});
    signIn();
    mount({"--poll", "1"});
    const auto big = at("Pixel/To Pixel/Big");
    const auto countIn = [&](const fs::path& folder) {
        return std::distance(fs::directory_iterator(folder), fs::directory_iterator{});
    };
    EXPECT_EQ(countIn(big), 1200);
    EXPECT_EQ(countIn(at("Pixel/To Pixel/Many")), 5000);
    const auto found = sh({"find", at("Pixel/To Pixel").string(), "-type", "f"});
    EXPECT_EQ(std::count(found.out.begin(), found.out.end(), '\n'), 6200 + 2) << "with the sample's two files";

    writeFile(drive / "Inbox" / "Big" / "f-late", "arrived");
    EXPECT_TRUE(eventually([&] { return fs::exists(big / "f-late"); }, 4s)) << log();
    EXPECT_EQ(countIn(big), 1201);
    EXPECT_EQ(log().find("stopped moving on"), std::string::npos) << log();
}

// A relay that answers every page from the start: each folder shows what it sent, once, and the
// log says so.
TEST_F(Mount, ARelayThatDoesNotMoveOnThroughPagesLeavesFoldersInPartAndSaysSo) {
    for (int i = 0; i < 1200; ++i)
        writeFile(drive / "Inbox" / "Big" / ("f-" + std::to_string(i)), "");
    // Not flat: listed page by page, also once the working set's snapshot shows it.
    writeFile(drive / "Inbox" / "Big" / "a-sub" / "x", "");
    for (int i = 0; i < 5000; ++i)
        writeFile(drive / "Inbox" / "Many" / ("g-" + std::to_string(i)), "");
    startSimulator({"--ignore-page-positions"});
    signIn();
    mount();
    std::set<std::string> names;
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(at("Pixel/To Pixel/Big"))) {
        names.insert(entry.path().filename().string());
        ++entries;
    }
    EXPECT_EQ(entries, 500u);
    EXPECT_EQ(names.size(), entries) << "a name came twice";
    EXPECT_NE(log().find("stopped moving on through the pages of Inbox/Big"), std::string::npos) << log();
}

TEST_F(Mount, DrivesComeAndGoWithTheListAndFollowDemonstrationMode) {
    writeFile(drive / "Inbox" / "only on the phone.txt", "real");
    startSimulator();
    signIn();
    ASSERT_EQ(corner.zinth({"demo", "on"}).exitCode, 0);
    ASSERT_EQ(corner.zinth({"demo", "init"}).exitCode, 0);
    mount({"--poll", "1"});
    ASSERT_EQ(listed(sh({"ls", dir.string()})), (std::set<std::string>{"Pixel"}));
    const auto inbox = at("Pixel/To Pixel");
    ASSERT_EQ(listed(sh({"ls", inbox.string()})), (std::set<std::string>{"Notes", "Welcome.txt"}));

    // Demonstration mode off: the phone's own contents, without a remount; and back.
    ASSERT_EQ(corner.zinth({"demo", "off"}).exitCode, 0);
    EXPECT_TRUE(eventually([&] { return fs::exists(inbox / "only on the phone.txt"); }, 3s)) << log();
    EXPECT_EQ(sh({"cat", (inbox / "only on the phone.txt").string()}).out, "real");
    ASSERT_EQ(corner.zinth({"demo", "on"}).exitCode, 0);
    EXPECT_TRUE(eventually([&] { return !fs::exists(inbox / "only on the phone.txt"); }, 3s)) << log();

    const auto add = corner.zinth({"drives", "add", "tablet", "--name", "Tablet", "--device", "Tablet"});
    ASSERT_EQ(add.exitCode, 0) << add.err;
    EXPECT_TRUE(eventually([&] { return fs::is_directory(at("Tablet")); }, 3s));
    EXPECT_EQ(listed(sh({"ls", dir.string()})), (std::set<std::string>{"Pixel", "Tablet"}));

    const auto remove = corner.zinth({"drives", "remove", "pixel"});
    ASSERT_EQ(remove.exitCode, 0) << remove.err;
    EXPECT_TRUE(eventually([&] { return !fs::exists(at("Pixel")); }, 3s));
    EXPECT_EQ(listed(sh({"ls", dir.string()})), (std::set<std::string>{"Tablet"}));
}

TEST_F(Mount, AnOfflinePhoneAnswersFromWhatWasSeenAndFailsReadsQuickly) {
    writeFile(drive / "Inbox" / "unread.txt", "never read");
    startSimulator();
    signIn();
    mount({"--poll", "1"});
    const auto inbox = at("Pixel/To Pixel");
    const auto before = listed(sh({"ls", inbox.string()}));
    ASSERT_TRUE(before && before->count("unread.txt"));
    ASSERT_EQ(sh({"cat", (inbox / "Welcome.txt").string()}).exitCode, 0);

    // `zinth status` says how the drive is doing.
    auto shownDrive = [&] {
        const auto status = parse(corner.zinth({"status", "--json"}));
        for (const auto& mount : status["mounts"])
            for (const auto& shown : mount["drives"])
                if (shown["id"] == "pixel") return shown;
        return nlohmann::json();
    };
    ASSERT_TRUE(eventually([&] { return shownDrive()["refreshed"].is_string(); }, 5s)) << log();
    EXPECT_EQ(shownDrive()["reachable"], true);

    simulator->command("offline pixel");
    ASSERT_TRUE(eventually([&] { return log().find("can't be reached") != std::string::npos; }, 5s)) << log();
    EXPECT_TRUE(eventually([&] { return shownDrive()["reachable"] == false; }, 3s));

    EXPECT_EQ(listed(sh({"ls", inbox.string()})), before);
    EXPECT_EQ(sh({"stat", "-c", "%s", (inbox / "unread.txt").string()}).out, "10\n");
    EXPECT_EQ(sh({"cat", (inbox / "Welcome.txt").string()}).out, readFile(drive / "Inbox" / "Welcome.txt"))
        << "contents kept here still read";
    const auto started = Clock::now();
    const auto unread = sh({"cat", (inbox / "unread.txt").string()}, 30s);
    EXPECT_LT(Clock::now() - started, 5s);
    EXPECT_NE(unread.exitCode, 0);
    EXPECT_NE(unread.err.find("No route to host"), std::string::npos) << unread.err;

    simulator->command("online pixel");
    EXPECT_TRUE(eventually([&] { return log().find("can be reached again") != std::string::npos; }, 5s)) << log();
    EXPECT_TRUE(eventually([&] { return shownDrive()["reachable"] == true; }, 3s));
    EXPECT_EQ(sh({"cat", (inbox / "unread.txt").string()}).out, "never read");
    std::this_thread::sleep_for(1500ms); // a few more rounds, to see that nothing repeats in the log
    const auto text = log();
    auto count = [&](const std::string& what) {
        std::size_t found = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++found;
        return found;
    };
    EXPECT_EQ(count("can't be reached"), 1u) << text;
    EXPECT_EQ(count("can be reached again"), 1u) << text;
}

} // namespace
