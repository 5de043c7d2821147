// `zinth mount` and `zinth unmount`: every drive as a folder under one mount point.
//
// Without --foreground, `zinth mount` starts itself again as the daemon (in its own session,
// with /dev/null for its standard streams and the log for libfuse's own messages) and waits for
// one line on a pipe: "ready" once the mount answers, or "failed <why>". So it returns 0 only
// when a script can use the folder at once, and says why when it cannot.

#include "host/cli/CommandError.hpp"
#include "host/cli/Context.hpp"
#include "host/cli/ServiceManager.hpp"
#include "host/cli/Spawn.hpp"

#include "host/common/ChildProcess.hpp"
#include "host/fuse/MountDaemon.hpp"
#include "host/fuse/MountLog.hpp"
#include "host/fuse/MountRecord.hpp"
#include "host/fuse/MountTable.hpp"
#include "host/fuse/WriteBack.hpp"

#include "ArvexKit/PhoneDrives.hpp"
#include "ArvexKit/Router.hpp"
#include "extension/FileProviderExtension.hpp"
#include "platform/FileDescriptor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <regex>
#include <system_error>
#include <thread>

namespace zinth::cli {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Turns the command line into a running mount and takes a mount down again. The options land in
// one shared MountArguments, and the action built from it runs after parsing. mount settles the
// folder and the sizes, then serves in this process or goes through background, which starts the
// same program with --foreground and --ready-fd; that child comes back through mount into serve
// and answers over the pipe. unmount works from outside the serving process: it compares the mount
// table, the mount record and the write-back records, detaches the folder, and waits for the
// daemon to end before it drops the record.
struct MountArguments {
    std::string dir;
    bool foreground = false;
    int poll = 10;
    int timeout = 4;
    // Both sizes stay text until parseSize reads them, so a bad value is reported with the words
    // the user typed.
    std::string cacheSize = "2G";
    std::string trashSize = "1G";
    bool verbose = false;
    bool noThumbnails = false;
    bool writeBack = false;
    bool notify = false;
    // At -1 nobody is listening. A value of 0 or more marks this process as the daemon that
    // background started: mount then skips checkFolder, and serve sends its one answer to this
    // descriptor.
    int readyFd = -1;
};

// An empty HOME counts as unset, because joining it with the name would give the relative path
// "Phones", which would depend on the current folder.
fs::path defaultFolder() {
    const char* home = std::getenv("HOME");
    if (!home || !*home)
        throw host::UsageError("HOME isn't set, so there is no ~/Phones: name the folder to mount at.");
    return fs::path(home) / "Phones";
}

// The absolute path the kernel will show, without touching the last component (it may be a
// mount whose daemon is gone, where every look at it fails).
fs::path mountPath(const std::string& given) {
    fs::path path = given.empty() ? defaultFolder() : fs::path(given);
    // The result has to be absolute, because background hands it to a child whose working folder
    // is "/", where a relative name would mean another place.
    path = fs::absolute(path).lexically_normal();
    // Normalizing keeps a trailing slash: "/home/u/Phones/" has an empty last component. Stepping
    // to the parent path drops the slash and gives "/home/u/Phones", so both spellings name the
    // same mount.
    if (path.has_filename() == false && path.has_parent_path()) path = path.parent_path();
    std::error_code error;
    // Symbolic links are resolved in the parent folder only, and the last name is put back
    // unresolved. When the parent can't be resolved, the normalized path is used as it is.
    auto parent = fs::weakly_canonical(path.parent_path(), error);
    return error ? path : parent / path.filename();
}

// Reads a number with an optional unit and gives bytes. `option` only serves the error messages,
// so that one parser can speak for both --cache-size and --trash-size.
uint64_t parseSize(const std::string& text, const std::string& option = "--cache-size") {
    // The whole text has to match, so a sign, an unknown unit or trailing words are refused.
    // "500M", "500 MB" and "500MiB" mean the same size; a bare number, with or without "B", is
    // taken as bytes.
    static const std::regex form(R"(\s*(\d+(?:\.\d+)?)\s*([kKmMgGtT]?)(?:i?[bB])?\s*)");
    std::smatch match;
    if (!std::regex_match(text, match, form)) {
        throw host::UsageError(option + " takes a size such as 500M or 2G, not \"" + text + "\".");
    }
    double value = std::stod(match[1]);
    const std::string unit = match[2];
    const std::string units = "kmgt";
    if (!unit.empty()) {
        const auto power = units.find(static_cast<char>(std::tolower(unit[0])));
        // The position in "kmgt" decides how often 1024 is applied: "m" is at 1, so the loop runs
        // twice, and "1.5G" becomes 1.5 * 1024 * 1024 * 1024 = 1610612736.
        for (std::size_t i = 0; i <= power; ++i)
            value *= 1024;
    }
    // Checked while the value is still a double: converting one that doesn't fit into uint64_t is
    // undefined, and 1e18 lies well below that type's limit of about 1.8e19.
    if (value > 1e18) throw host::UsageError(option + " is larger than any disk: " + text + ".");
    return static_cast<uint64_t>(value);
}

// Refuses a folder that is already mounted, or not an empty folder; creates a missing one.
void checkFolder(const fs::path& dir) {
    // The mount table is asked before the folder itself is looked at, because a mount whose daemon
    // has died fails the filesystem calls further down and would get a misleading message.
    if (auto type = fuse::MountTable::typeAt(dir)) {
        if (*type == fuse::MountTable::zinthType) {
            const auto record = fuse::MountRecord::load(dir);
            // Without a record nothing proves that the daemon is gone, so the mount is then
            // reported as being up.
            if (record && !record->daemonAlive()) {
                throw CommandError(host::exitFailure, dir.string() +
                                                          " is still mounted, but the program serving it is gone. "
                                                          "Clean it up with `zinth unmount " +
                                                          dir.string() + "`.");
            }
            throw CommandError(host::exitFailure, "Your phones are already mounted at " + dir.string() +
                                                      ". Unmount them first with `zinth unmount " + dir.string() +
                                                      "`.");
        }
        throw CommandError(host::exitUsage, dir.string() + " is already a mount point (" + *type +
                                                ") and zinth won't hide it. Choose another folder.");
    }
    std::error_code error;
    // This runs in the process the user started, so a folder that can't be created is reported in
    // the terminal and no daemon is launched. A folder created here stays even if the mount fails
    // later.
    if (!fs::exists(dir, error)) {
        fs::create_directories(dir, error);
        if (error)
            throw CommandError(host::exitFailure, "Couldn't create " + dir.string() + ": " + error.message() + ".");
    }
    if (!fs::is_directory(dir, error)) throw host::UsageError(dir.string() + " isn't a folder.");
    if (!fs::is_empty(dir, error)) {
        throw host::UsageError(dir.string() + " isn't empty, and mounting there would hide what it holds. "
                                              "Choose an empty folder (or a new name: zinth creates it).");
    }
}

host::DomainExtensions::Factory extensionFactory() {
    return [](const fileprovider::Domain& domain) {
        auto extension = std::make_shared<FileProviderExtension>(domain);
        // Both fields of the instance point to the same extension object, which lives until the
        // last of the two shared owners lets go.
        return host::DomainExtensions::Instance{extension, extension};
    };
}

// Handed to MountDaemon as a function and not as a finished list, so each call reads the saved
// drives and the demonstration switch afresh.
std::vector<fuse::MetadataCache::Drive> loadDrives() {
    std::vector<fuse::MetadataCache::Drive> drives;
    const bool demonstration = arvex::PhoneDrives::fixture();
    for (const auto& drive : arvex::PhoneDrives::load())
        drives.push_back({drive.id, drive.name, demonstration});
    return drives;
}

// Goes on after partial writes and interrupted calls, and gives up silently on any other error.
// Its use is the ready line, where a parent that has stopped listening is no reason to end the
// mount.
void writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return;
        done += static_cast<std::size_t>(wrote);
    }
}

void reportMounted(Context& context, const fs::path& dir, pid_t pid, const fs::path& log) {
    context.output.result({{"mountpoint", dir.string()}, {"pid", pid}, {"log", log.string()}},
                          [&](std::ostream& out) { out << "Your phones are at " << dir.string() << "\n"; });
    context.output.note("Unmount with `zinth unmount " + dir.string() + "`; the log is " + log.string() + ".");
}

// Serves in this process until stopped.
int serve(Context& context, const MountArguments& arguments, const fs::path& dir, uint64_t cacheSize) {
    const bool daemon = arguments.readyFd >= 0;
    // Takes ownership of the descriptor number that came with --ready-fd. In the foreground case
    // it holds -1 and is not used again.
    platform::FileDescriptor readyPipe(arguments.readyFd);
    fuse::MountLog log(fuse::MountLog::defaultFile(), 1u << 20, !daemon);
    if (daemon) {
        // A parent that stopped listening must not end us with SIGPIPE.
        std::signal(SIGPIPE, SIG_IGN);
        // libfuse writes its own messages to standard error, which is pointed at the log here. If
        // the log has no descriptor, standard error stays as it was inherited.
        if (log.descriptor() >= 0) ::dup2(log.descriptor(), STDERR_FILENO);
    }
    // A program reading from the mount waits on every call: a relay that took the request and
    // went quiet must fail it in seconds, not after the minute a script can afford. Silence is
    // what counts, so a slow transfer that keeps moving is never cut off.
    arvex::Router::setIdleTimeoutLimit(arguments.timeout);
    fuse::MountSettings settings{dir,
                                 std::chrono::seconds(arguments.poll),
                                 cacheSize,
                                 arguments.verbose,
                                 !arguments.noThumbnails,
                                 arguments.writeBack,
                                 arguments.notify,
                                 parseSize(arguments.trashSize, "--trash-size")};
    fuse::MountDaemon mount(settings, extensionFactory(), loadDrives, log);
    // `zinth status --retry` asks with SIGUSR1.
    context.interrupts().onRequest([&mount] { mount.retryFailed(); });
    // Clears the request handler on every way out, exceptions included. It is declared after
    // `mount` and therefore destroyed before it, so a late SIGUSR1 can't reach a daemon object
    // that is already gone.
    struct Forget {
        Context& context;
        ~Forget() { context.interrupts().onRequest(nullptr); }
    } forget{context};
    bool mounted = false;
    std::string failure;
    // run blocks for the life of the mount and reports through the callback how starting went: an
    // empty `why` means the folder answers. The two captured variables carry that answer past the
    // end of run.
    const int result = mount.run(context.stop(), [&](const std::string& why) {
        mounted = why.empty();
        failure = why;
        if (daemon) {
            writeAll(readyPipe.get(), mounted ? "ready\n" : "failed " + why + "\n");
            // Closed as soon as the answer is written, because nothing more is said on the pipe
            // and the daemon may live on for days after its parent has left.
            readyPipe.closeReportingFailure();
        } else if (mounted) {
            reportMounted(context, dir, ::getpid(), log.file());
            context.output.note("Serving in the foreground: Ctrl-C unmounts.");
            // Under systemd (Type=notify) the unit counts as started from here.
            ServiceManager::notify("READY=1");
        }
    });
    // A run that never got as far as mounting becomes an error with its reason. If the callback
    // wasn't called at all, `failure` is still empty and the general sentence stands in for it.
    if (!mounted)
        throw CommandError(host::exitFailure, failure.empty() ? "The mount ended before it was ready." : failure);
    return result == 0 ? host::exitOK : host::exitFailure;
}

// Starts the daemon and waits for its word.
int background(Context& context, const MountArguments& arguments, const fs::path& dir, uint64_t cacheSize) {
    int ready[2];
    // O_CLOEXEC keeps both ends from leaking into the new program under their own numbers. The
    // child should hold the writing end as descriptor 3 alone.
    if (::pipe2(ready, O_CLOEXEC) != 0)
        throw CommandError(host::exitFailure, std::string("pipe: ") + std::strerror(errno));
    constexpr int childReadyFd = 3;
    // The arguments are passed on as already worked out: the folder is absolute and the sizes are
    // plain bytes, so "2G" travels as "2147483648" and the child's parseSize gives the same number
    // back.
    std::vector<std::string> argv = {Spawn::selfPath().string(),
                                     "mount",
                                     dir.string(),
                                     "--foreground",
                                     "--poll",
                                     std::to_string(arguments.poll),
                                     "--timeout",
                                     std::to_string(arguments.timeout),
                                     "--cache-size",
                                     std::to_string(cacheSize),
                                     "--ready-fd",
                                     std::to_string(childReadyFd)};
    if (arguments.verbose) argv.push_back("--verbose");
    if (arguments.noThumbnails) argv.push_back("--no-thumbnails");
    if (arguments.writeBack) argv.push_back("--write-back");
    if (arguments.notify) argv.push_back("--notify");
    argv.insert(argv.end(), {"--trash-size", std::to_string(parseSize(arguments.trashSize, "--trash-size"))});
    platform::FileDescriptor hearing(ready[0]);
    pid_t pid = -1;
    {
        // The parent's copy of the writing end must close at the end of this block. While it
        // stayed open, a daemon that died early would not produce an end of file, and the loop
        // below would wait out the whole minute.
        platform::FileDescriptor telling(ready[1]);
        host::ChildProcess::Options options;
        options.descriptors = {{childReadyFd, telling.get()}};
        // A session of its own keeps the daemon apart from the terminal, so a Ctrl-C or a closed
        // terminal window doesn't reach it once the parent has returned.
        options.newSession = true;
        options.workingFolder = "/"; // the daemon must not keep any folder busy
        try {
            pid = host::ChildProcess::start(argv, options);
        } catch (const std::system_error& error) {
            throw CommandError(host::exitFailure,
                               std::string("Couldn't start the mount: ") + std::strerror(error.code().value()) + ".");
        }
    }

    // One line, within a minute; Ctrl-C stops the daemon too.
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool ended = false;
    // Text is collected until a line break arrives, since the pipe may deliver the answer in
    // pieces. `ended` covers a daemon that closes the pipe without a complete line.
    while (said.find('\n') == std::string::npos && !ended) {
        if (context.interrupted()) {
            ::kill(pid, SIGTERM);
            throw platform::CancellationError();
        }
        // Measured on the steady clock, so a change of the system time neither shortens nor
        // stretches the minute.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGTERM);
            throw CommandError(host::exitFailure, "The mount didn't answer within a minute; see " +
                                                      fuse::MountLog::defaultFile().string() + ".");
        }
        pollfd wait{hearing.get(), POLLIN, 0};
        // poll gives 0 after 200 ms of silence and a negative value when a signal cuts it short.
        // Both lead back to the top, where Ctrl-C and the deadline are looked at again.
        if (::poll(&wait, 1, 200) <= 0) continue;
        char buffer[512];
        const ssize_t got = ::read(hearing.get(), buffer, sizeof buffer);
        if (got > 0)
            said.append(buffer, static_cast<std::size_t>(got));
        else if (got == 0 || errno != EINTR)
            ended = true;
    }
    hearing.closeReportingFailure();
    // Without a line break, find gives npos and the whole text is taken; an empty or broken answer
    // then matches neither "ready" nor "failed ".
    const auto line = said.substr(0, said.find('\n'));
    if (line == "ready") {
        reportMounted(context, dir, pid, fuse::MountLog::defaultFile());
        return host::exitOK;
    }
    // Reap it if it has ended; a daemon that is still winding down is left to end alone.
    int status = 0;
    // Up to 50 looks, 100 ms apart, so about five seconds. waitpid gives 0 while the child still
    // runs; its pid or an error ends the loop.
    for (int i = 0; i < 50 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(100ms);
    // "failed " has seven characters, so substr(7) leaves just the reason that the daemon wrote.
    if (line.rfind("failed ", 0) == 0) throw CommandError(host::exitFailure, line.substr(7));
    throw CommandError(host::exitFailure,
                       "The mount ended before it was ready; see " + fuse::MountLog::defaultFile().string() + ".");
}

// Both sizes are parsed before checkFolder runs, so a mistyped size doesn't leave a freshly
// created folder behind. The trash size is thrown away here and parsed again where it is used;
// this first pass makes a bad value show up in the terminal.
int mount(Context& context, const MountArguments& arguments) {
    const auto dir = mountPath(arguments.dir);
    const auto cacheSize = parseSize(arguments.cacheSize);
    (void)parseSize(arguments.trashSize, "--trash-size");
    // The daemon started by background skips the check because its parent has just made it. A
    // mount started by hand with --foreground has no such parent and checks for itself.
    if (arguments.readyFd < 0) checkFolder(dir);
    if (arguments.foreground) return serve(context, arguments, dir, cacheSize);
    return background(context, arguments, dir, cacheSize);
}

// What the mount at `dir` has not sent to the phone yet, as shown in the mount.
std::vector<std::string> unsent(const std::filesystem::path& dir) {
    std::vector<std::string> files;
    // The path as shown in the mount is preferred; a record without "shown_as" falls back to its
    // "name", and one with neither yields the mount folder.
    for (const auto& record : fuse::WriteBack::records(fuse::WriteBack::folderFor(dir)))
        files.push_back((dir / record.value("shown_as", record.value("name", std::string()))).string());
    return files;
}

int unmount(Context& context, const std::string& given, bool staleOnly, bool force) {
    const auto dir = mountPath(given);
    const auto type = fuse::MountTable::typeAt(dir);
    // Loaded before anything is detached, because the record is what lets this process ask later
    // whether the daemon is still alive.
    const auto record = fuse::MountRecord::load(dir);
    auto nothingToDo = [&](const std::string& why) {
        context.output.result({{"mountpoint", dir.string()}, {"unmounted", false}, {"daemon_was_gone", false}},
                              [&](std::ostream& out) { out << why << "\n"; });
        return host::exitOK;
    };
    if (!type) {
        // A record without a mount is left over from a daemon that didn't tidy up, so it is
        // dropped whether or not the command then counts as a failure.
        if (record) fuse::MountRecord::remove(dir);
        if (staleOnly) return nothingToDo("Nothing is mounted at " + dir.string() + ".");
        throw CommandError(host::exitFailure, "Nothing is mounted at " + dir.string() + ".");
    }
    if (*type != fuse::MountTable::zinthType) {
        throw CommandError(host::exitUsage,
                           dir.string() + " isn't a zinth mount (it is " + *type + "); zinth leaves it alone.");
    }
    struct stat info {};
    // ENOTCONN is what the kernel answers for a FUSE mount whose server has ended. The record is
    // the second witness; without a record, and with a stat that doesn't fail that way, the mount
    // counts as served.
    const bool gone = (::stat(dir.c_str(), &info) != 0 && errno == ENOTCONN) || (record && !record->daemonAlive());
    if (staleOnly && !gone) return nothingToDo("The mount at " + dir.string() + " is served; it stays.");
    const auto waiting = unsent(dir);
    // Waiting files block the unmount only while a daemon is there to send them. With the daemon
    // gone, holding the mount wouldn't help them, and they stay recorded for the next mount.
    if (!waiting.empty() && !gone && !force) {
        std::string list;
        for (const auto& file : waiting)
            list += "\n  " + file;
        throw CommandError(
            host::exitFailure,
            std::to_string(waiting.size()) +
                (waiting.size() == 1 ? " file isn't on the phone yet:" : " files aren't on the phone yet:") + list +
                "\nWait for them with `zinth status --wait` (or `zinth status --retry` when they failed), "
                "or unmount anyway with `zinth unmount --force`: they are kept here and the next "
                "`zinth mount` sends them.");
    }
    // A mount whose daemon died cannot answer anyone: detach it even if programs still hold it.
    if (auto failure = fuse::MountTable::unmount(dir, gone); !failure.empty()) {
        throw CommandError(
            host::exitFailure,
            "Couldn't unmount " + dir.string() + ": " + failure +
                (failure.find("busy") != std::string::npos ? ". Close the programs that use it and try again." : ""));
    }
    // The daemon ends once the kernel lets go; wait for that, briefly, so a new mount can follow.
    if (record && !gone) {
        // At most 100 looks, 50 ms apart, so about five seconds. A daemon that takes longer
        // doesn't turn the unmount into a failure.
        for (int i = 0; i < 100 && record->daemonAlive(); ++i)
            std::this_thread::sleep_for(50ms);
    }
    fuse::MountRecord::remove(dir);
    context.output.result(
        {{"mountpoint", dir.string()}, {"unmounted", true}, {"daemon_was_gone", gone}, {"kept", waiting}},
        [&](std::ostream& out) {
            out << "Unmounted " << dir.string() << (gone ? " (the program that served it had ended)" : "") << ".\n";
            if (!waiting.empty())
                out << waiting.size() << (waiting.size() == 1 ? " file" : " files")
                    << " not yet on the phone kept here; the next `zinth mount " << dir.string() << "` sends them.\n";
        });
    return host::exitOK;
}

} // namespace

void addMountCommands(CLI::App& app, Context& context) {
    // Shared, because parsing and the action both happen after this function has returned. The
    // options write into the same object that the callback below keeps alive.
    auto arguments = std::make_shared<MountArguments>();
    auto* mountCommand = app.add_subcommand("mount", "Show every drive as a folder that any program can use");
    mountCommand->add_option("DIR", arguments->dir, "Where the drives appear (default: ~/Phones, created if missing)");
    mountCommand->add_flag("--foreground", arguments->foreground, "Serve in this terminal until Ctrl-C");
    mountCommand
        ->add_option("--poll", arguments->poll,
                     "Seconds between looks for changes on the phones and in the drive list (0: never; listings "
                     "then stay as first seen until remounted)")
        ->check(CLI::Range(0, 86400))
        ->capture_default_str();
    mountCommand
        ->add_option("--timeout", arguments->timeout,
                     "Seconds the relay may stay silent before a call fails as \"can't be reached\" (a transfer "
                     "that keeps moving is never cut off); raise it on a slow link")
        ->check(CLI::Range(1, 600))
        ->capture_default_str();
    mountCommand->add_option("--cache-size", arguments->cacheSize, "Room for downloaded files, such as 500M or 2G")
        ->capture_default_str();
    mountCommand->add_flag("--verbose", arguments->verbose, "Log every request the kernel makes");
    mountCommand->add_flag("--no-thumbnails", arguments->noThumbnails,
                           "Don't put the phone's thumbnails of photos into the desktop's thumbnail cache");
    mountCommand->add_flag(
        "--write-back", arguments->writeBack,
        "Let close() return once a file is kept on this computer (fsync: on its disk) and send it in "
        "the background (several at once, retried while the phone is away; `zinth status --wait` "
        "waits for them)");
    mountCommand
        ->add_option("--trash-size", arguments->trashSize,
                     "The largest file that moves to the trash, such as 500M (larger ones are deleted for good, "
                     "after the file manager asks)")
        ->capture_default_str();
    mountCommand->add_flag("--notify", arguments->notify,
                           "Tell the desktop when the phone sends new files (\"From <phone>\", \"Recent Photos\"): "
                           "one notice per drive and poll, which opens the folder");
    // Meant for background alone. The empty group keeps the option out of the help text, while the
    // parser still accepts it.
    mountCommand->add_option("--ready-fd", arguments->readyFd)->group("");
    mountCommand->footer("Without --foreground, returns once the folder answers. The log is "
                         "$XDG_STATE_HOME/zinth/mount.log; `zinth status` lists the mounts that are up, with the\n"
                         "uploads that are under way or failed. A file whose upload failed stays readable in the\n"
                         "mount; it goes up again at its next close, or for every such file when the mount's\n"
                         "program gets SIGUSR1 (`zinth status --retry` sends it). Files not yet on the phone are\n"
                         "kept in $XDG_STATE_HOME/zinth/staging until they are, across unmounts, crashes and\n"
                         "restarts: the next mount sends them. A file changed on the phone while it was written\n"
                         "here goes up under a free variant name (\"report 2.pdf\"); both are kept.\n"
                         "Photos get the phone's own thumbnails in $XDG_CACHE_HOME/thumbnails, so file managers\n"
                         "draw them without downloading the photos. Under systemd (`zinth setup` installs a\n"
                         "unit) --foreground tells the service manager when the mount answers.");
    // Parsing only stores the action. The command itself runs later through context.action, when
    // all the options have their final values.
    mountCommand->callback(
        [&context, arguments] { context.action = [&context, arguments] { return mount(context, *arguments); }; });

    // Each value lives in its own shared object for the same reason as the mount arguments: the
    // option keeps a reference to it, and the lambdas keep it alive.
    auto folder = std::make_shared<std::string>();
    auto staleOnly = std::make_shared<bool>(false);
    auto* unmountCommand = app.add_subcommand("unmount", "Take the drives' folder away again");
    unmountCommand->add_option("DIR", *folder, "The mount point (default: ~/Phones)");
    unmountCommand->add_flag("--stale", *staleOnly,
                             "Only clean up a mount whose program has ended; a served one stays (exit 0 either way)");
    auto force = std::make_shared<bool>(false);
    unmountCommand->add_flag("--force", *force,
                             "Unmount even while files aren't on the phone yet (they are kept for the next mount)");
    unmountCommand->footer(
        "Refuses (exit 1) while files written to the mount aren't on the phone yet, and names them.\n"
        "Also cleans up a mount whose program was killed.");
    unmountCommand->callback([&context, folder, staleOnly, force] {
        context.action = [&context, folder, staleOnly, force] { return unmount(context, *folder, *staleOnly, *force); };
    });
}

} // namespace zinth::cli
