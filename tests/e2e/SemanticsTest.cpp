// What programs may expect of the mount, row by row: each row runs in an empty folder of a local
// disk and in one of "To Pixel", and the two must answer alike unless the row is listed below as
// a difference the phone forces (docs/SEMANTICS.md gives the reasons to users).

#include "MountFixture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>

namespace {

using namespace e2etest;

// Turns a system call's result into text that two runs can share: a result of zero or more, a
// descriptor included, becomes "ok", so differing descriptor numbers don't make two answers
// differ. A negative one is named from errno, such as "EEXIST", so it has to be called before
// another call can change errno. A number the C library has no name for is shown as digits.
std::string outcome(int result) {
    if (result >= 0) return "ok";
    const char* name = ::strerrorname_np(errno);
    return name ? name : std::to_string(errno);
}

// Writes `text` as a new file's whole contents; "ok" or the errno's name.
std::string put(const fs::path& file, const std::string& text) {
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return outcome(fd);
    const auto wrote = ::write(fd, text.data(), text.size());
    const int closed = ::close(fd);
    // The close counts as well as the write, since a file system may report only there that the
    // bytes could not be stored.
    return wrote != static_cast<ssize_t>(text.size()) ? outcome(-1) : outcome(closed);
}

// The file's contents, zero bytes shown as "0", or the errno's name.
std::string shown(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // A missing file gives "ENOENT" in the place of its contents, so a row can show in one text
    // that a name is gone.
    if (fd < 0) return outcome(fd);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(got));
    ::close(fd);
    // Zeros made visible keep a padded file readable in a failure message: the bytes a, b and
    // three zeros show as "ab000". A real '0' would look the same, so rows should not write one.
    for (auto& c : text)
        if (c == '\0') c = '0';
    return text;
}

// Reads from the start whatever the descriptor's position is, so a row can write and then read
// back without seeking. It makes a single read and cuts the text to what came: 16 asked of a file
// holding "data" gives four characters. A failure gives the errno's name.
std::string readAt(int fd, size_t size) {
    std::string text(size, '\0');
    const auto got = ::pread(fd, text.data(), size, 0);
    if (got < 0) return outcome(-1);
    text.resize(static_cast<size_t>(got));
    return text;
}

// Whole seconds only. A failed stat gives -1, which is earlier than y2001, so a missing file can't
// pass for one whose time moved on.
int64_t mtime(const fs::path& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtim.tv_sec) : -1;
}

// Leaves the access time as it is through UTIME_OMIT and returns what utimensat does: 0, or -1
// with errno set.
int setMtime(const fs::path& file, time_t seconds, long nanoseconds = 0) {
    const timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanoseconds}};
    return ::utimensat(AT_FDCWD, file.c_str(), times, 0);
}

// So far back that a time taken from the clock is plainly later, which lets a simple comparison
// tell a kept date from a fresh one.
constexpr time_t y2001 = 981'173'106; // 2001-02-03 04:05:06 UTC

// One expectation. `what` is also the key into differences() and into the test's map of folders,
// so it must be unique and spelled the same there. `run` gets an empty folder and returns its
// answer as text, which must not hold the folder's path or the current time, as these differ
// between the two runs.
struct Row {
    std::string what;
    std::function<std::string(const fs::path& dir)> run;
};

// Built on the first call and kept, so the reference stays valid. A new row needs only an entry
// here, unless the mount has to answer differently, which differences() then lists.
const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {"O_EXCL on a taken name",
         [](const fs::path& d) {
             put(d / "a", "x");
             return outcome(::open((d / "a").c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644));
         }},
        {"O_TRUNC empties the file",
         [](const fs::path& d) {
             put(d / "a", "hello");
             ::close(::open((d / "a").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
             // The brackets make an empty file visible in the answer, as "[]".
             return "[" + shown(d / "a") + "]";
         }},
        {"O_APPEND writes at the end",
         [](const fs::path& d) {
             put(d / "a", "ab");
             // Appending gives "abcd"; had the offset of 0 been followed, the file would hold
             // "cd".
             const int fd = ::open((d / "a").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
             (void)::pwrite(fd, "cd", 2, 0); // the offset is ignored under O_APPEND
             ::close(fd);
             return shown(d / "a");
         }},
        {"truncate beyond the end adds zeros",
         [](const fs::path& d) {
             put(d / "a", "ab");
             return outcome(::truncate((d / "a").c_str(), 5)) + " " + shown(d / "a");
         }},
        {"rename replaces a file",
         [](const fs::path& d) {
             put(d / "a", "A");
             put(d / "b", "B");
             return outcome(::rename((d / "a").c_str(), (d / "b").c_str())) + " b=" + shown(d / "b") +
                    " a=" + shown(d / "a");
         }},
        {"RENAME_NOREPLACE keeps a taken name",
         [](const fs::path& d) {
             put(d / "a", "A");
             put(d / "b", "B");
             return outcome(::renameat2(AT_FDCWD, (d / "a").c_str(), AT_FDCWD, (d / "b").c_str(), RENAME_NOREPLACE)) +
                    " b=" + shown(d / "b");
         }},
        {"an unlinked file stays readable through its descriptor",
         [](const fs::path& d) {
             put(d / "a", "data");
             // Opened before the name goes and read before the close, so the bytes have to come
             // through the descriptor alone.
             const int fd = ::open((d / "a").c_str(), O_RDONLY | O_CLOEXEC);
             const auto removed = outcome(::unlink((d / "a").c_str()));
             const auto read = readAt(fd, 16);
             ::close(fd);
             return removed + " " + read + " a=" + shown(d / "a");
         }},
        {"an unlinked file stays writable through its descriptor",
         [](const fs::path& d) {
             const int fd = ::open((d / "a").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
             (void)::write(fd, "one", 3);
             // One write comes before the unlink and one after it, so the descriptor should read
             // back "onetwo". The close is part of the answer too: having no name left to store
             // under must not turn into an error.
             const auto removed = outcome(::unlink((d / "a").c_str()));
             (void)::write(fd, "two", 3);
             const auto read = readAt(fd, 16);
             const auto closed = outcome(::close(fd));
             return removed + " " + read + " " + closed + " a=" + shown(d / "a");
         }},
        {"a renamed file stays readable through its descriptor",
         [](const fs::path& d) {
             put(d / "a", "data");
             const int fd = ::open((d / "a").c_str(), O_RDONLY | O_CLOEXEC);
             const auto moved = outcome(::rename((d / "a").c_str(), (d / "b").c_str()));
             const auto read = readAt(fd, 16);
             ::close(fd);
             return moved + " " + read + " b=" + shown(d / "b");
         }},
        {"a file is no folder",
         [](const fs::path& d) {
             put(d / "a", "x");
             // A path through a file and an rmdir of a file both give ENOTDIR on a local disk.
             return outcome(::open((d / "a" / "x").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)) + " " +
                    outcome(::mkdir((d / "a" / "x").c_str(), 0755)) + " " + outcome(::rmdir((d / "a").c_str()));
         }},
        {"a folder is no file",
         [](const fs::path& d) {
             ::mkdir((d / "f").c_str(), 0755);
             // Linux answers EISDIR to both, also to the unlink, where POSIX names EPERM.
             return outcome(::open((d / "f").c_str(), O_WRONLY | O_CLOEXEC)) + " " +
                    outcome(::unlink((d / "f").c_str()));
         }},
        {"taken names and full folders",
         [](const fs::path& d) {
             ::mkdir((d / "f").c_str(), 0755);
             // The file inside keeps the folder from being empty, so that rmdir has to refuse with
             // ENOTEMPTY instead of removing it.
             put(d / "f" / "x", "x");
             return outcome(::mkdir((d / "f").c_str(), 0755)) + " " + outcome(::rmdir((d / "f").c_str())) + " " +
                    outcome(::rmdir((d / "missing").c_str()));
         }},
        {"names over 255 bytes",
         [](const fs::path& d) {
             // One byte over the limit of 255. Each call that takes a path checks the name on its
             // own way in, so each is tried; "a" is there to give the rename a source.
             const auto name = d / std::string(256, 'n');
             put(d / "a", "x");
             return outcome(::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)) + " " +
                    outcome(::mkdir(name.c_str(), 0755)) + " " + outcome(::rename((d / "a").c_str(), name.c_str())) +
                    " " + outcome(::unlink(name.c_str())) + " " + outcome(::rmdir(name.c_str())) + " " +
                    outcome(::truncate(name.c_str(), 0));
         }},
        {"a write moves the time on",
         [](const fs::path& d) {
             put(d / "a", "x");
             // Set back first, because mtime() drops fractions: a write within the same second as
             // the file's creation would otherwise seem to leave the time alone.
             setMtime(d / "a", y2001);
             const int fd = ::open((d / "a").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
             (void)::write(fd, "y", 1);
             ::close(fd);
             // A word instead of the time itself, since the two runs happen at different moments.
             return std::string(mtime(d / "a") > y2001 ? "moved" : "stayed");
         }},
        {"a truncate moves the time on",
         [](const fs::path& d) {
             put(d / "a", "xyz");
             setMtime(d / "a", y2001);
             (void)::truncate((d / "a").c_str(), 1);
             return std::string(mtime(d / "a") > y2001 ? "moved" : "stayed");
         }},
        {"a time set is shown",
         [](const fs::path& d) {
             put(d / "a", "x");
             // The half second shows whether fractions survive: the full answer is "ok
             // 981173106.500000000".
             const auto set = outcome(setMtime(d / "a", y2001, 500'000'000));
             struct stat st {};
             ::stat((d / "a").c_str(), &st);
             return set + " " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
         }},
        {"chmod",
         [](const fs::path& d) {
             put(d / "a", "x");
             const auto changed = outcome(::chmod((d / "a").c_str(), 0600));
             struct stat st {};
             ::stat((d / "a").c_str(), &st);
             char mode[8];
             // The mask drops the file type bits, leaving at most three octal digits, which fit
             // the buffer with their closing zero.
             std::snprintf(mode, sizeof mode, "%o", st.st_mode & 0777);
             return changed + " " + mode;
         }},
        {"symlink, link and mkfifo",
         [](const fs::path& d) {
             put(d / "a", "x");
             return outcome(::symlink("a", (d / "s").c_str())) + " " +
                    outcome(::link((d / "a").c_str(), (d / "h").c_str())) + " " +
                    outcome(::mkfifo((d / "p").c_str(), 0644));
         }},
    };
    return table;
}

// Rows where the mount must answer otherwise than a local disk, and why (docs/SEMANTICS.md).
const std::map<std::string, std::string>& differences() {
    // Keys are the rows' `what`, letter for letter, and values the mount's whole answer. A row
    // whose text is not found here is held to the local disk's answer.
    static const std::map<std::string, std::string> expected = {
        // The phone keeps no modes: accepted and dropped, so cp -a, rsync -a and tar x copy
        // without an error; the mode shows what the phone lets the user do.
        {"chmod", "ok 644"},
        // The phone holds plain files and folders only.
        {"symlink, link and mkfifo", "EPERM EPERM EPERM"},
    };
    return expected;
}

class Semantics : public Mount {};

TEST_F(Semantics, EveryRowAnswersAsOnALocalDiskExceptWhereThePhoneCannot) {
    startSimulator();
    signIn();
    mount();
    const auto local = corner.root() / "local";
    const auto mounted = at("Pixel/To Pixel/conformance");
    fs::create_directories(local);
    ASSERT_EQ(::mkdir(mounted.c_str(), 0755), 0) << std::strerror(errno);
    std::map<std::string, std::string> folderOf;
    for (const auto& row : rows()) {
        // Numbers come from the map's size, which relies on unique row names. If the third row
        // repeated an earlier name, the map would stay at two entries, the fourth row would be
        // given "row3" again, and its mkdir would fail.
        const auto name = "row" + std::to_string(folderOf.size() + 1);
        folderOf[row.what] = name;
        fs::create_directory(local / name);
        ASSERT_EQ(::mkdir((mounted / name).c_str(), 0755), 0) << row.what;
        const auto onDisk = row.run(local / name);
        const auto onPhone = row.run(mounted / name);
        // A listed difference is checked both ways: the mount must give exactly the listed answer,
        // and that answer must still differ from the disk's. An entry that is no longer needed
        // therefore fails the test until it is removed.
        if (auto difference = differences().find(row.what); difference != differences().end()) {
            EXPECT_EQ(onPhone, difference->second) << row.what << " (a local disk: " << onDisk << ")";
            EXPECT_NE(onPhone, onDisk) << row.what << " is listed as a difference but is none";
        } else {
            EXPECT_EQ(onPhone, onDisk) << row.what;
        }
    }
    // The rows' files reached the phone as a local disk holds them, and none that was removed.
    auto onPhone = [&](const std::string& what) { return drive / "Inbox" / "conformance" / folderOf.at(what); };
    // Read from the phone's own folder, past the mount, so an answer that the mount only gave from
    // its own memory would not pass here.
    EXPECT_EQ(readFile(onPhone("O_APPEND writes at the end") / "a"), "abcd");
    EXPECT_EQ(readFile(onPhone("rename replaces a file") / "b"), "A");
    // The length is given because a string made from the literal alone would end at the first
    // zero, after "ab".
    EXPECT_EQ(readFile(onPhone("truncate beyond the end adds zeros") / "a"), std::string("ab\0\0\0", 5));
    // The write after the unlink must not bring the file back on the phone.
    EXPECT_FALSE(fs::exists(onPhone("an unlinked file stays writable through its descriptor") / "a"));
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(onPhone("names over 255 bytes")))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, std::set<std::string>{"a"}) << "no long name reached the phone";
}

// The table's files were written through the mount; these come from the phone, read for the first
// time (fetched while open) or read before (cached).
TEST_F(Semantics, APhoneFileUnlinkedOrRenamedWhileOpenStaysReadable) {
    writeFile(drive / "Inbox" / "fresh.bin", pattern(300000, 1));
    writeFile(drive / "Inbox" / "cached.bin", pattern(300000, 2));
    writeFile(drive / "Inbox" / "moved.bin", pattern(300000, 3));
    startSimulator();
    signIn();
    mount();
    const auto inbox = at("Pixel/To Pixel");
    // Reading this one through the mount beforehand is what makes it the cached case; fresh.bin is
    // left unread until its descriptor is open.
    ASSERT_EQ(readFile(inbox / "cached.bin"), pattern(300000, 2));
    for (const auto* name : {"fresh.bin", "cached.bin", "moved.bin"}) {
        const int fd = ::open((inbox / name).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << name;
        const bool move = std::string(name) == "moved.bin";
        ASSERT_EQ(move ? ::rename((inbox / name).c_str(), (inbox / "moved-to.bin").c_str())
                       : ::unlink((inbox / name).c_str()),
                  0)
            << name << ": " << std::strerror(errno);
        // Asks for more than the 300000 bytes there are, so extra bytes would show as well as lost
        // ones. The first letter picks the seed the file was written with: f is 1, c is 2, m is 3.
        EXPECT_EQ(readAt(fd, 400000), pattern(300000, name[0] == 'f' ? 1 : name[0] == 'c' ? 2 : 3)) << name;
        ::close(fd);
        EXPECT_FALSE(fs::exists(drive / "Inbox" / name)) << name;
    }
    EXPECT_EQ(readFile(drive / "Inbox" / "moved-to.bin"), pattern(300000, 3));
}

// Follows one date through its life: set through the mount, kept across a remount, and given up
// once the phone changes the file. The short poll lets that last change be noticed within the
// wait.
TEST_F(Semantics, DatesSetByProgramsAreKeptUntilThePhoneChangesTheFile) {
    writeFile(drive / "Inbox" / "kept.txt", "phone's own");
    startSimulator();
    signIn();
    mount({"--poll", "1"});
    const auto inbox = at("Pixel/To Pixel");
    const auto kept = inbox / "kept.txt";
    ASSERT_EQ(setMtime(kept, y2001), 0) << std::strerror(errno);
    EXPECT_EQ(mtime(kept), y2001);

    // A copy that keeps dates, and rsync -t twice: the second run finds nothing to send.
    const auto tree = corner.root() / "tree";
    writeFile(tree / "a.txt", "alpha");
    writeFile(tree / "sub" / "b.bin", pattern(200000, 3));
    // A different minute for each file, so a date that ended up on the wrong file would be seen.
    setMtime(tree / "a.txt", y2001 + 60);
    setMtime(tree / "sub" / "b.bin", y2001 + 120);
    const auto copied = sh({"cp", "-p", (tree / "a.txt").string(), (inbox / "copied.txt").string()});
    ASSERT_EQ(copied.exitCode, 0) << copied.err;
    EXPECT_EQ(mtime(inbox / "copied.txt"), y2001 + 60);
    // With -t, rsync skips a file whose size and time both match, so a second run that sends
    // nothing proves that the mount shows the dates as they were set. The slash after the source
    // copies what is in the folder, not the folder itself.
    const std::vector<std::string> rsync = {"rsync", "-rt", "--stats", tree.string() + "/", (inbox / "tree").string()};
    const auto first = sh(rsync, 120s);
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_NE(first.out.find("Number of regular files transferred: 2"), std::string::npos) << first.out;
    const auto second = sh(rsync, 120s);
    ASSERT_EQ(second.exitCode, 0) << second.err;
    EXPECT_NE(second.out.find("Number of regular files transferred: 0"), std::string::npos) << second.out;

    // The next mount shows them too.
    ASSERT_EQ(corner.zinth({"unmount", dir.string()}).exitCode, 0);
    mount({"--poll", "1"});
    EXPECT_EQ(mtime(kept), y2001);
    EXPECT_EQ(mtime(inbox / "copied.txt"), y2001 + 60);
    EXPECT_EQ(mtime(inbox / "tree" / "sub" / "b.bin"), y2001 + 120);

    // A change on the phone brings the phone's time back.
    writeFile(drive / "Inbox" / "kept.txt", "changed on the phone");
    // The phone's time is that of the write just made, decades after y2001, so an hour's margin is
    // enough to tell it from the date set before.
    EXPECT_TRUE(eventually([&] { return mtime(kept) > y2001 + 3600; }, 5s)) << log();
}

// Copies that keep everything a local disk keeps: modes and owners are dropped without an error,
// dates kept, so each tool ends with success and the bytes in place.
TEST_F(Semantics, CopiesThatKeepEverythingSucceedWithoutAWord) {
    startSimulator();
    signIn();
    mount();
    const auto tree = corner.root() / "tree";
    writeFile(tree / "a.txt", "alpha");
    writeFile(tree / "sub" / "b.bin", pattern(100000, 4));
    ::chmod((tree / "a.txt").c_str(), 0600);
    setMtime(tree / "a.txt", y2001);
    const auto archive = corner.root() / "tree.tar";
    ASSERT_EQ(sh({"tar", "-cf", archive.string(), "-C", tree.string(), "."}).exitCode, 0);
    const auto inbox = at("Pixel/To Pixel");
    // The first of each pair is also the name of the folder the tool copies into, and the checks
    // below look there. In the tar entry the second "sh" fills $0, which makes the folder $1 and
    // the archive $2.
    const std::vector<std::pair<std::string, std::vector<std::string>>> tools = {
        {"cp", {"cp", "-a", tree.string(), (inbox / "cp").string()}},
        {"rsync", {"rsync", "-a", tree.string() + "/", (inbox / "rsync").string()}},
        {"tar",
         {"sh", "-c", R"(mkdir "$1" && tar -xf "$2" -C "$1")", "sh", (inbox / "tar").string(), archive.string()}},
    };
    for (const auto& [tool, argv] : tools) {
        const auto result = sh(argv, 120s);
        EXPECT_EQ(result.exitCode, 0) << tool << ": " << result.err;
        // Tools can warn and still exit with 0, so the error output has to be empty too.
        EXPECT_EQ(result.err, "") << tool;
        EXPECT_EQ(readFile(drive / "Inbox" / tool / "a.txt"), "alpha") << tool;
        EXPECT_EQ(readFile(drive / "Inbox" / tool / "sub" / "b.bin"), pattern(100000, 4)) << tool;
        EXPECT_EQ(mtime(inbox / tool / "a.txt"), y2001) << tool;
    }
    // The mode of a.txt differs between the two sides, 600 here and 644 there, yet rsync sends
    // bytes again only for a differing size or time.
    const auto again = sh({"rsync", "-a", "--stats", tree.string() + "/", (inbox / "rsync").string()}, 120s);
    EXPECT_NE(again.out.find("Number of regular files transferred: 0"), std::string::npos) << again.out;
}

// Nodes the mount keeps (df's used inodes count them) go once the kernel forgets them: files
// made and removed again and again leave nothing behind.
TEST_F(Semantics, FilesMadeAndRemovedLeaveNoNodesBehind) {
    startSimulator();
    signIn();
    mount();
    const auto churn = at("Pixel/To Pixel/churn");
    ASSERT_EQ(::mkdir(churn.c_str(), 0755), 0);
    // The same figure df shows as used inodes: all of them less the free ones.
    auto used = [&] {
        struct statvfs figures {};
        ::statvfs(churn.c_str(), &figures);
        return static_cast<int64_t>(figures.f_files - figures.f_ffree);
    };
    const auto before = used();
    for (int round = 0; round < 300; ++round) {
        const auto name = churn / ("f" + std::to_string(round));
        ASSERT_EQ(put(name, "x"), "ok") << round;
        ASSERT_EQ(::unlink(name.c_str()), 0) << round;
        const auto local = churn / (".swap" + std::to_string(round)); // never leaves the computer
        ASSERT_EQ(put(local, "y"), "ok") << round;
        ASSERT_EQ(::unlink(local.c_str()), 0) << round;
    }
    // The kernel forgets nodes in its own time, hence the wait, and a slack of two allows for
    // unrelated ones. If each of the 600 files left a node behind, the count would be far past it.
    EXPECT_TRUE(eventually([&] { return used() <= before + 2; }, 10s)) << before << " then " << used();
    EXPECT_TRUE(fs::is_empty(drive / "Inbox" / "churn"));
}

// Programs look at these figures before they copy, so they must promise room and not contradict
// each other.
TEST_F(Semantics, DiskFiguresAreLargeAndConsistentNotTheComputersDisk) {
    startSimulator();
    signIn();
    mount();
    struct statvfs phone {};
    ASSERT_EQ(::statvfs(at("Pixel/To Pixel").c_str(), &phone), 0);
    // Blocks are counted in units of f_frsize, so the product is in bytes; the bound is one
    // pebibyte.
    EXPECT_GE(phone.f_blocks * phone.f_frsize, 1ull << 50);
    EXPECT_EQ(phone.f_bavail, phone.f_blocks) << "nothing counted as used";
    EXPECT_GT(phone.f_files, phone.f_ffree) << "df -i must not show a negative count";
    EXPECT_EQ(phone.f_namemax, 255u);
    const auto df = sh({"df", "--output=iused", dir.string()});
    ASSERT_EQ(df.exitCode, 0) << df.err;
    // df prints a heading first; the figure is on the line after it.
    const auto used = df.out.substr(df.out.find('\n') + 1);
    EXPECT_GT(std::stoll(used), 0) << df.out;
}

} // namespace
