/*
 * Turns what a refresh found into system calls on the mount itself. `tell()` queues a set of
 * changes, the thread in `run()` takes them in order, and `announce()` works out which names went,
 * came or changed. For a name, `perform()` puts it in `pending_`, makes the system call and clears
 * it again; meanwhile request handlers on other threads read `pending_` to answer that call.
 * `mutex_` guards the queue and `pending_`, and must be free during system calls, or the handler
 * that has to answer would block on it.
 */
#include "host/fuse/FolderWatchers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <set>

namespace zinth::fuse {

FolderWatchers::FolderWatchers(fuse_session* session, std::filesystem::path mountpoint, MetadataCache& metadata)
    : session_(session), mountpoint_(std::move(mountpoint)), metadata_(metadata),
      thread_([this](std::stop_token stop) { run(stop); }) {}

FolderWatchers::~FolderWatchers() {
    stop();
}

void FolderWatchers::tell(MetadataCache::Changed changed) {
    if (changed.empty()) return;
    {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable()) return;
        queue_.push_back(std::move(changed));
    }
    wake_.notify_all();
}

void FolderWatchers::stop() {
    {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable() || thread_.get_stop_token().stop_requested()) return;
        // Emptied together with the stop request: the wait in `run()` still returns true for a
        // queue that holds something, stop or not.
        queue_.clear();
        thread_.request_stop();
    }
    wake_.notify_all();
    // Joined without the lock, which the thread needs to finish `perform()` and to wait again.
    thread_.join();
}

bool FolderWatchers::ours(fuse_req_t req) const {
    // The kernel names the calling thread, not its process.
    const auto id = threadId_.load();
    return id != 0 && fuse_req_ctx(req)->pid == id;
}

std::optional<FolderWatchers::Pending> FolderWatchers::pending(fuse_req_t req, uint64_t parent,
                                                               const std::string& name) const {
    if (!ours(req)) return std::nullopt;
    std::lock_guard lock(mutex_);
    if (!pending_ || pending_->parent != parent || pending_->name != name) return std::nullopt;
    // A copy, so callers can use it after the lock is gone.
    return pending_;
}

std::optional<std::optional<NodeInfo>> FolderWatchers::lookup(fuse_req_t req, uint64_t parent,
                                                              const std::string& name) const {
    const auto now = pending(req, parent, name);
    if (!now) return std::nullopt;
    // An outer value holding an empty inner one: missing. A plain `std::nullopt` would mean "not
    // ours" and send the lookup to the core.
    if (now->making) return std::optional<NodeInfo>();
    return std::optional<NodeInfo>(now->node);
}

std::optional<NodeInfo> FolderWatchers::made(fuse_req_t req, uint64_t parent, const std::string& name) const {
    const auto now = pending(req, parent, name);
    if (!now || !now->making) return std::nullopt;
    return now->node;
}

bool FolderWatchers::removed(fuse_req_t req, uint64_t parent, const std::string& name) const {
    const auto now = pending(req, parent, name);
    return now && !now->making;
}

bool FolderWatchers::showsWritable(fuse_req_t req, uint64_t ino) const {
    if (!ours(req)) return false;
    std::lock_guard lock(mutex_);
    return pending_ && pending_->parent == ino;
}

void FolderWatchers::run(std::stop_token stop) {
    threadId_ = ::gettid();
    std::unique_lock lock(mutex_);
    while (wake_.wait(lock, stop, [this] { return !queue_.empty(); })) {
        auto changed = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        announce(changed, stop);
        lock.lock();
    }
}

void FolderWatchers::announce(const MetadataCache::Changed& changed, std::stop_token stop) {
    std::set<uint64_t> created;
    for (const auto& [folder, name] : changed.entries) {
        // Checked between names, so a stop waits for the calls of the current name at most.
        if (stop.stop_requested()) return;
        NodeInfo node;
        const bool present = metadata_.lookup(folder, name, node, true) == MetadataCache::Lookup::found;
        uint64_t former = 0;
        for (const auto& left : changed.left) {
            if (left.folder == folder && left.name == name) former = left.ino;
        }
        // Read before the kernel lets go of the name: its forget may drop the node at once.
        std::optional<NodeInfo> gone;
        // If a name passes from inode 12 to 15, `former` is 12 and `gone` its node: a removal is
        // performed, then a creation. If it still has 12, only the creation is.
        if (former && (!present || node.ino != former)) gone = metadata_.node(former);
        (void)fuse_lowlevel_notify_inval_entry(session_, folder, name.c_str(), name.size());
        if (gone) perform({folder, name, *gone, false});
        if (present) {
            perform({folder, name, node, true});
            created.insert(node.ino);
        }
    }
    for (const auto ino : changed.inodes) {
        if (stop.stop_requested()) return;
        (void)fuse_lowlevel_notify_inval_inode(session_, ino, 0, 0);
        // The root has no name to look up in a parent, and a name just created has already raised
        // its event.
        if (ino == MetadataCache::rootIno || created.count(ino)) continue;
        const auto node = metadata_.node(ino);
        const auto where = metadata_.child(ino);
        if (!node || !where) continue;
        NodeInfo listed;
        // Only where the item is shown now.
        if (metadata_.lookup(where->parent, where->name, listed, true) != MetadataCache::Lookup::found ||
            listed.ino != ino)
            continue;
        (void)::chmod((mountpoint_ / metadata_.pathOf(ino)).c_str(), node->mode());
    }
}

void FolderWatchers::perform(Pending what) {
    const auto parent = metadata_.node(what.parent);
    if (!parent) return;
    const auto path = mountpoint_ / metadata_.pathOf(what.parent) / what.name;
    // Taken out before `what` is moved into `pending_`.
    const bool folder = what.node.folder;
    const bool making = what.making;
    const auto mode = what.node.mode();
    {
        std::lock_guard lock(mutex_);
        pending_ = std::move(what);
    }
    // The folder's mode as the kernel keeps it decides whether the kernel asks us at all.
    if (!parent->writable) (void)fuse_lowlevel_notify_inval_inode(session_, parent->ino, -1, 0);
    // A failure (EEXIST: a caller looked the name up meanwhile, and the kernel knew it) raises
    // nothing, and changes nothing either.
    if (making)
        (void)(folder ? ::mkdir(path.c_str(), mode) : ::mknod(path.c_str(), S_IFREG | mode, 0));
    else
        (void)(folder ? ::rmdir(path.c_str()) : ::unlink(path.c_str()));
    {
        std::lock_guard lock(mutex_);
        pending_.reset();
    }
    // Only after the reset: any earlier, this thread's own getattr could still be shown a writable
    // folder. The offset of -1 drops attributes and leaves cached contents alone.
    if (!parent->writable) (void)fuse_lowlevel_notify_inval_inode(session_, parent->ino, -1, 0);
}

} // namespace zinth::fuse
