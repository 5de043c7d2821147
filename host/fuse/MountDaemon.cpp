#include "host/fuse/MountDaemon.hpp"

#include "host/common/PinList.hpp"
#include "host/fuse/ChangePoller.hpp"
#include "host/fuse/DesktopNotices.hpp"
#include "host/fuse/FolderWatchers.hpp"
#include "host/fuse/FuseAdapter.hpp"
#include "host/fuse/MountRecord.hpp"
#include "host/fuse/MountTable.hpp"
#include "host/fuse/NewFileNotices.hpp"
#include "host/fuse/Pinner.hpp"
#include "host/fuse/Thumbnailer.hpp"
#include "host/fuse/Trash.hpp"

#include "platform/Crypto.hpp"
#include "platform/Files.hpp"
#include "platform/Iso8601.hpp"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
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

// Names the kernel must forget, told from a thread of this class's own.
class KernelNames {
  public:
    explicit KernelNames(fuse_session* session)
        : session_(session), thread_([this](std::stop_token stop) { run(stop); }) {}

    void forget(uint64_t folder, const std::string& name) {
        std::lock_guard lock(mutex_);
        queue_.emplace_back(folder, name);
        wake_.notify_all();
    }

  private:
    void run(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        while (wake_.wait(lock, stop, [this] { return !queue_.empty(); })) {
            auto [folder, name] = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            // ENOENT: the kernel had no such entry any more, which is what was wanted.
            (void)fuse_lowlevel_notify_inval_entry(session_, folder, name.c_str(), name.size());
            lock.lock();
        }
    }

    fuse_session* const session_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<std::pair<uint64_t, std::string>> queue_;
    std::jthread thread_; // last: started once the rest is there
};

} // namespace

MountDaemon::MountDaemon(MountSettings settings, host::DomainExtensions::Factory extensions,
                         MountCore::DriveList drives, MountLog& log)
    : settings_(std::move(settings)), extensions_(std::move(extensions)), drives_(std::move(drives)), log_(log) {}

void MountDaemon::retryFailed() {
    std::lock_guard lock(coreMutex_);
    if (!core_) return;
    auto& state = core_->state();
    const auto asked = state.askRetry();
    log_.write("Retrying the uploads that failed, as asked.");
    // Called back before the core is gone: its shutdown joins the threads that call back.
    core_->retryFailed([&state, asked] { state.retried(asked); });
}

fs::path MountDaemon::cacheFolder(const fs::path& mountpoint) {
    return platform::files::cacheDirectory() / "content" /
           platform::crypto::hex(platform::crypto::sha256(mountpoint.lexically_normal().string())).substr(0, 16);
}

int MountDaemon::run(std::stop_token stop, Ready ready) {
    // Every extension call runs on a short-lived thread of its own, and glibc gives threads arenas
    // of their own that keep what was freed in them: the daemon's memory swung by tens of MB
    // from one poll to the next. Four arenas keep it steady; with two, the threads that list a big
    // drive's folders side by side queued for them (a cold walk of 100,000 items took a sixth
    // longer).
    ::mallopt(M_ARENA_MAX, 4);
    // Fixed, so that glibc does not raise it once a big block is freed: a listing's page buffers
    // (a megabyte or so each) then go back to the system when freed instead of staying in the
    // heap among the records that outlive them.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    const auto mountpoint = settings_.mountpoint;
    MountCore::Settings core;
    // Listings hold until the poller replaces them; with polling off, until remounted.
    core.freshFor = std::chrono::seconds(0);
    core.cacheLimit = settings_.cacheSize;
    core.cacheFolder = cacheFolder(mountpoint);
    core.stateFile = MountRecord::stateFileFor(mountpoint);
    core.stagingFolder = WriteBack::folderFor(mountpoint);
    core.timesFile = KeptTimes::fileFor(mountpoint);
    core.listingsFolder = KeptListing::folderFor(mountpoint);
    core.writeBack = settings_.writeBack;
    DesktopNotices notices;
    core.notice = [&notices](const std::string& subject, const std::string& kind, const std::string& summary,
                             const std::string& body) { notices.notify(subject, kind, summary, body); };
    auto owned =
        std::make_unique<MountCore>(core, drives_, extensions_, [this](const std::string& line) { log_.write(line); });
    MountCore& mount = *owned;
    std::unique_ptr<Thumbnailer> thumbnailer;
    if (settings_.thumbnails) {
        thumbnailer = std::make_unique<Thumbnailer>(
            Thumbnailer::defaultFolder(), mountpoint, mount.metadata(),
            [&mount](const std::string& drive, const std::vector<fileprovider::ItemIdentifier>& photos,
                     std::stop_token stop) { return mount.extension(drive).fetchThumbnails(photos, stop); },
            [this](const std::string& line) { log_.write(line); });
        mount.onListed(
            [&thumbnailer](const std::string& drive, const auto& items) { thumbnailer->listed(drive, items); });
    }
    // The kernel asks again after one interval even if a notification went astray.
    FuseAdapter adapter(mount, settings_.poll.count() > 0 ? static_cast<double>(settings_.poll.count()) : 3600.0);

    Session session(adapter, settings_.verbose);
    if (!session.get()) {
        ready("libfuse couldn't start a session; see " + log_.file().string() + ".");
        return 1;
    }
    FolderWatchers watchers(session.get(), mountpoint, mount.metadata());
    adapter.setWatchers(&watchers);
    Trash trash(Trash::folderFor(mountpoint), settings_.trashSize);
    adapter.setTrash(&trash);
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

    // Only the poller's thread tells the kernel to forget: never a request handler.
    fuse_session* const kernelSession = session.get();
    ChangePoller poller(
        mount, settings_.poll,
        {[kernelSession](uint64_t folder, const std::string& name) {
             (void)fuse_lowlevel_notify_inval_entry(kernelSession, folder, name.c_str(), name.size());
         },
         [kernelSession](uint64_t ino) { (void)fuse_lowlevel_notify_inval_inode(kernelSession, ino, 0, 0); }});
    poller.setWatchers([&watchers](const MetadataCache::Changed& changed) { watchers.tell(changed); });
    NewFileNotices news(mount.metadata(), mountpoint,
                        [&notices](const std::string& summary, const std::string& body, const fs::path& folder) {
                            notices.announce(summary, body, folder);
                        });
    if (settings_.notify)
        poller.onRefreshed([&news](const std::string& drive, const MetadataCache::Changed& changed) {
            news.refreshed(drive, changed);
        });
    // Pinned files are fetched and kept from the poller's thread, after it has looked for changes.
    Pinner pinner(mount, host::PinList::defaultFile());
    poller.afterRound([&pinner](std::stop_token stop) { pinner.sync(stop); });
    // A variant name given on create: the kernel forgets the asked-for one, told from a thread of
    // its own for the same reason as the poller's.
    KernelNames names(kernelSession);
    mount.setForgetName([&names](uint64_t folder, const std::string& name) { names.forget(folder, name); });
    {
        std::lock_guard lock(coreMutex_);
        core_ = &mount;
    }

    std::atomic<bool> detached{false};
    auto detach = [&] {
        if (detached.exchange(true)) return;
        log_.write("Stopping: unmounting " + mountpoint.string() + ".");
        // Its operations on the mount need the session to answer them.
        watchers.stop();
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
            poller.start();
            (void)mount.recover();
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
    watchers.stop();

    {
        std::lock_guard lock(coreMutex_);
        core_ = nullptr;
    }
    // Answers still on their way go to a session that has ended, and are dropped.
    if (thumbnailer) thumbnailer->stop();
    mount.shutdown();
    if (!detached.exchange(true)) fuse_session_unmount(session.get());
    owned.reset(); // its last state is written before the record goes
    if (auto current = MountRecord::load(mountpoint); current && current->pid == ::getpid())
        MountRecord::remove(mountpoint);
    log_.write("Unmounted " + mountpoint.string() +
               (served < 0 ? " after an error: " + std::string(std::strerror(-served)) : "") + ".");
    return 0;
}

} // namespace zinth::fuse
