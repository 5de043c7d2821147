#include "host/fuse/MountDaemon.hpp"

#include "host/fuse/ChangePoller.hpp"
#include "host/fuse/DriveStatus.hpp"
#include "host/fuse/FuseAdapter.hpp"
#include "host/fuse/MountRecord.hpp"
#include "host/fuse/MountTable.hpp"

#include "platform/Crypto.hpp"
#include "platform/Files.hpp"
#include "platform/Iso8601.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace zinth::fuse {

namespace fs = std::filesystem;

namespace {

// Owns the libfuse session and its arguments.
class Session {
  public:
    Session(FuseAdapter& adapter, bool verbose) {
        static const char* const base[] = {"zinth", "-o", "fsname=zinth,subtype=zinth,default_permissions"};
        for (const char* arg : base)
            arguments_.push_back(arg);
        if (verbose) arguments_.push_back("-d");
        std::vector<char*> argv;
        for (auto& arg : arguments_)
            argv.push_back(arg.data());
        fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
        session_ = fuse_session_new(&args, &FuseAdapter::operations(), sizeof(fuse_lowlevel_ops), &adapter);
    }
    ~Session() {
        if (session_) fuse_session_destroy(session_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    fuse_session* get() const { return session_; }

  private:
    std::vector<std::string> arguments_;
    fuse_session* session_ = nullptr;
};

} // namespace

MountDaemon::MountDaemon(MountSettings settings, host::DomainExtensions::Factory extensions,
                         MountCore::DriveList drives, MountLog& log)
    : settings_(std::move(settings)), extensions_(std::move(extensions)), drives_(std::move(drives)), log_(log) {}

fs::path MountDaemon::cacheFolder(const fs::path& mountpoint) {
    return platform::files::cacheDirectory() / "content" /
           platform::crypto::hex(platform::crypto::sha256(mountpoint.lexically_normal().string())).substr(0, 16);
}

int MountDaemon::run(std::stop_token stop, Ready ready) {
    const auto mountpoint = settings_.mountpoint;
    MountCore::Settings core;
    // Listings hold until the poller replaces them; with polling off, until remounted.
    core.freshFor = std::chrono::seconds(0);
    core.cacheLimit = settings_.cacheSize;
    core.cacheFolder = cacheFolder(mountpoint);
    MountCore mount(core, drives_, extensions_, [this](const std::string& line) { log_.write(line); });
    // The kernel asks again after one interval even if a notification went astray.
    FuseAdapter adapter(mount, settings_.poll.count() > 0 ? static_cast<double>(settings_.poll.count()) : 3600.0);

    Session session(adapter, settings_.verbose);
    if (!session.get()) {
        ready("libfuse couldn't start a session; see " + log_.file().string() + ".");
        return 1;
    }
    if (fuse_session_mount(session.get(), mountpoint.c_str()) != 0) {
        ready("Couldn't mount at " + mountpoint.string() + " (is /dev/fuse there, and fusermount3 installed?); see " +
              log_.file().string() + ".");
        return 1;
    }
    MountRecord record{mountpoint, ::getpid(), platform::iso8601::format(std::chrono::system_clock::now()), log_.file(),
                       core.cacheFolder};
    record.save();
    log_.write("Mounted " + mountpoint.string() + " (" +
               (settings_.poll.count() > 0 ? "changes looked for every " + std::to_string(settings_.poll.count()) + " s"
                                           : "not looking for changes") +
               ", cache " + std::to_string(settings_.cacheSize >> 20) + " MiB).");

    // What `zinth status` says of each drive, rewritten when it changed.
    std::mutex statusMutex;
    std::vector<DriveStatus> shownStatus;
    auto publishStatus = [&] {
        std::vector<DriveStatus> status;
        for (const auto& state : mount.driveStates())
            status.push_back({state.id, state.name, state.reachable, state.refreshed});
        std::lock_guard lock(statusMutex);
        if (status == shownStatus && !status.empty()) return;
        shownStatus = status;
        DriveStatus::save(mountpoint, status);
    };
    mount.onDriveStateChange(publishStatus);

    // Only the poller's thread tells the kernel to forget: never a request handler.
    fuse_session* const kernelSession = session.get();
    ChangePoller poller(
        mount, settings_.poll,
        {[kernelSession](uint64_t folder, const std::string& name) {
             (void)fuse_lowlevel_notify_inval_entry(kernelSession, folder, name.c_str(), name.size());
         },
         [kernelSession](uint64_t ino) { (void)fuse_lowlevel_notify_inval_inode(kernelSession, ino, 0, 0); }});

    std::atomic<bool> detached{false};
    auto detach = [&] {
        if (detached.exchange(true)) return;
        log_.write("Stopping: unmounting " + mountpoint.string() + ".");
        fuse_session_exit(session.get());
        // The kernel ends the connection once nobody uses the mount; the loop then returns.
        if (auto failure = MountTable::unmount(mountpoint, true); !failure.empty())
            log_.write("Couldn't unmount " + mountpoint.string() + ": " + failure);
    };
    std::stop_callback onStop(stop, detach);

    // The mount answers once a stat of its root comes back through the kernel.
    std::jthread readiness([&] {
        struct stat info {};
        if (::stat(mountpoint.c_str(), &info) == 0) {
            ready("");
            mount.prefetch();
            publishStatus();
            poller.start();
        } else {
            const std::string failure = std::strerror(errno);
            ready("The mount at " + mountpoint.string() + " doesn't answer: " + failure + ".");
            detach();
        }
    });

    fuse_loop_config* loop = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(loop, 16);
    const int served = fuse_session_loop_mt(session.get(), loop);
    fuse_loop_cfg_destroy(loop);
    readiness.join();
    poller.stop();

    // Answers still on their way go to a session that has ended, and are dropped.
    mount.shutdown();
    if (!detached.exchange(true)) fuse_session_unmount(session.get());
    if (auto current = MountRecord::load(mountpoint); current && current->pid == ::getpid()) {
        MountRecord::remove(mountpoint);
        DriveStatus::remove(mountpoint);
    }
    log_.write("Unmounted " + mountpoint.string() +
               (served < 0 ? " after an error: " + std::string(std::strerror(-served)) : "") + ".");
    return 0;
}

} // namespace zinth::fuse
