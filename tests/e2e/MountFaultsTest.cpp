// The relay's answers going wrong on the wire, met through the mount: what a program does fails
// with the errno it expects, the daemon keeps no descriptor, thread or temporary file of it,
// nothing changes on the phone, and the mount answers again once the relay does.

#include "MountFixture.hpp"

#include <cstring>
#include <set>

namespace {

using namespace e2etest;

std::size_t entriesIn(const fs::path& folder) {
    std::error_code error;
    std::size_t count = 0;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        ++count;
    return count;
}

// The phone's folder: every path with its bytes.
std::map<std::string, std::string> contentsOf(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const auto name = fs::relative(entry.path(), folder).string();
        files[name] = entry.is_regular_file() ? readFile(entry.path()) : std::string("<folder>");
    }
    return files;
}

enum class Reply { unreachable, unreadable, tooLarge, refused, failed };

struct Case {
    std::string name;
    std::string fault; // the control command, "%" standing for the target
    Reply reply;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"reset before the headers", "wire % reset", Reply::unreachable},
        {"reset halfway through the body", "wire % reset-mid-body", Reply::unreachable},
        {"body shorter than its length", "wire % short-body", Reply::unreachable},
        {"garbage with a 200", "garbage %", Reply::unreadable},
        {"JSON nested 100,000 deep", "nested % 100000", Reply::unreadable},
        {"a 1 GiB reply", "wire % huge 1073741824", Reply::tooLarge},
        {"500 with the relay's error", "fail % 500", Reply::failed},
        {"502 from a gateway", "page % 502", Reply::failed},
        {"403", "fail % 403", Reply::refused},
        {"404", "fail % 404", Reply::failed},
    };
    return all;
}

// What a program sees for a fault met by `tool`; 0 when it succeeds.
int expectedErrno(const Case& c, const std::string& tool) {
    switch (c.reply) {
    case Reply::unreachable:
        return EHOSTUNREACH;
    case Reply::unreadable:
        // Deleting and making a folder drop the reply's body: a 200 is their whole answer. The
        // folder the relay claims to have made is then looked up, and is not there.
        if (tool == "fs_delete") return 0;
        if (tool == "fs_mkdir") return ENOENT;
        return EIO;
    case Reply::refused:
        return EACCES;
    case Reply::tooLarge:
    case Reply::failed:
        return EIO;
    }
    return EIO;
}

class MountFaults : public Mount {
  protected:
    void inject(const Case& c, const std::vector<std::string>& targets) {
        for (const auto& target : targets) {
            auto line = c.fault;
            line.replace(line.find('%'), 1, target);
            simulator->command(line);
        }
        (void)simulator->count("fs_stat"); // answered after the commands before it: the faults are set
    }
    void clear(const std::vector<std::string>& targets) {
        for (const auto& target : targets)
            simulator->command("clear " + target);
        (void)simulator->count("fs_stat");
    }
    // The program's outcome as an errno: 0, or the one whose text it printed.
    static int errnoOf(const Result& result) {
        if (result.exitCode == 0) return 0;
        for (int value : {EHOSTUNREACH, EIO, EACCES, ENOENT, EPERM, ENOSPC})
            if (result.err.find(std::strerror(value)) != std::string::npos) return value;
        return -1;
    }
    std::size_t daemonThreads() const { return entriesIn(fs::path("/proc") / std::to_string(guard.pid) / "task"); }
    // The daemon's open descriptors: sockets, and everything else.
    std::pair<std::size_t, std::size_t> daemonDescriptors() const {
        std::size_t sockets = 0, others = 0;
        std::error_code error;
        const auto folder = fs::path("/proc") / std::to_string(guard.pid) / "fd";
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            std::error_code unreadable;
            const auto target = fs::read_symlink(it->path(), unreadable).string();
            (target.starts_with("socket:") ? sockets : others) += 1;
        }
        return {sockets, others};
    }
};

TEST_F(MountFaults, EveryFaultFailsTheFirstListingAndTheNextOneAnswers) {
    startSimulator();
    signIn();
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        // Before mounting: the daemon lists the drive as soon as it is up. What the mount before
        // saw would answer instead (as with the phone away); this is about the first listing.
        fs::remove_all(corner.stateHome() / "zinth" / "listings");
        inject(c, {"fs_list"});
        mount({"--no-thumbnails", "--poll", "0"});
        const auto listed = sh({"ls", at("Pixel/To Pixel").string()});
        EXPECT_EQ(errnoOf(listed), expectedErrno(c, "fs_list")) << listed.err;
        clear({"fs_list"});
        EXPECT_EQ(sh({"ls", at("Pixel/To Pixel").string()}).out, "Notes\nWelcome.txt\n");
        ASSERT_EQ(corner.zinth({"unmount", dir.string()}).exitCode, 0);
    }
}

TEST_F(MountFaults, ReadsWritesAndRemovalsFailCleanlyAndWorkOnceTheRelayDoes) {
    for (std::size_t i = 0; i < cases().size(); ++i) {
        writeFile(drive / "Inbox" / ("read-" + std::to_string(i) + ".txt"), "phone bytes " + std::to_string(i));
        writeFile(drive / "Inbox" / ("kept-" + std::to_string(i) + ".txt"), "kept");
    }
    startSimulator();
    signIn();
    mount({"--no-thumbnails", "--poll", "0"});
    const auto inbox = at("Pixel/To Pixel");
    const auto local = corner.root() / "local.txt";
    writeFile(local, std::string(100000, 'u'));

    // One of everything first, so that what the daemon holds for good is there before counting.
    ASSERT_EQ(sh({"cat", (inbox / "Welcome.txt").string()}).exitCode, 0);
    ASSERT_EQ(sh({"cp", local.string(), (inbox / "warm.txt").string()}).exitCode, 0);
    ASSERT_EQ(sh({"mkdir", (inbox / "warm").string()}).exitCode, 0);
    ASSERT_EQ(sh({"rm", "-r", (inbox / "warm").string(), (inbox / "warm.txt").string()}).exitCode, 0);
    // Files and pipes come back to exactly this. Kept-alive connections (at most 16 idle ones)
    // and libfuse's idle workers (at most 10) may stay from a busier moment: a leak per failed
    // request, some sixty of them in this test, would go past those bounds.
    const auto [sockets, descriptors] = daemonDescriptors();
    const auto threads = daemonThreads();
    const auto settled = [&] {
        const auto [nowSockets, nowDescriptors] = daemonDescriptors();
        return nowDescriptors <= descriptors && nowSockets <= sockets + 16 && daemonThreads() <= threads + 10;
    };

    for (std::size_t i = 0; i < cases().size(); ++i) {
        const auto& c = cases()[i];
        SCOPED_TRACE(c.name);
        const auto n = std::to_string(i);
        const bool badBody = c.reply == Reply::unreadable || c.reply == Reply::tooLarge;
        // A bad body of a transfer is a bad file, not a bad reply: those faults go to tools only.
        const auto withTransfer = [&](std::string tool) {
            return badBody ? std::vector<std::string>{tool} : std::vector<std::string>{tool, "transfer"};
        };
        const auto before = contentsOf(drive);

        inject(c, withTransfer("fs_read"));
        const auto read = sh({"cat", (inbox / ("read-" + n + ".txt")).string()});
        EXPECT_EQ(errnoOf(read), expectedErrno(c, "fs_read")) << "cat: " << read.err;
        clear(withTransfer("fs_read"));

        inject(c, withTransfer("fs_write"));
        const auto copied = sh({"cp", local.string(), (inbox / ("new-" + n + ".txt")).string()});
        EXPECT_EQ(errnoOf(copied), expectedErrno(c, "fs_write")) << "cp: " << copied.err;
        clear(withTransfer("fs_write"));

        inject(c, {"fs_mkdir"});
        const auto made = sh({"mkdir", (inbox / ("folder-" + n)).string()});
        EXPECT_EQ(errnoOf(made), expectedErrno(c, "fs_mkdir")) << "mkdir: " << made.err;
        clear({"fs_mkdir"});

        inject(c, {"fs_delete"});
        const auto removed = sh({"rm", (inbox / ("kept-" + n + ".txt")).string()});
        const int removal = expectedErrno(c, "fs_delete");
        EXPECT_EQ(errnoOf(removed), removal) << "rm: " << removed.err;
        clear({"fs_delete"});

        // Nothing reached the phone: every faulted request was answered instead of served.
        EXPECT_EQ(contentsOf(drive), before);

        // Nothing kept: descriptors and threads of the failed requests are gone.
        EXPECT_TRUE(eventually(settled)) << daemonDescriptors().second << " descriptors (" << descriptors
                                         << " before), " << daemonDescriptors().first << " sockets (" << sockets
                                         << "), " << daemonThreads() << " threads (" << threads << ")";

        // And once the relay answers, the same steps work.
        EXPECT_EQ(sh({"cat", (inbox / ("read-" + n + ".txt")).string()}).out, "phone bytes " + n);
        const auto again = sh({"cp", local.string(), (inbox / ("new-" + n + ".txt")).string()});
        EXPECT_EQ(again.exitCode, 0) << again.err;
        EXPECT_EQ(readFile(drive / "Inbox" / ("new-" + n + ".txt")), readFile(local));
        EXPECT_EQ(sh({"mkdir", (inbox / ("folder-" + n)).string()}).exitCode, 0);
        EXPECT_TRUE(fs::is_directory(drive / "Inbox" / ("folder-" + n)));
        if (removal != 0) {
            // A refused removal shows the file again.
            EXPECT_TRUE(eventually([&] { return fs::exists(inbox / ("kept-" + n + ".txt")); }));
        }
    }
    // No stray copy of an upload anywhere: the retried ones went up, the failed ones were let go.
    EXPECT_EQ(entriesIn(corner.root() / "tmp"), 0u);
    EXPECT_TRUE(settled());
}

} // namespace
