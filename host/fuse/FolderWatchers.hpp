#pragma once
// Tells programs that watch the mount's folders with inotify (a file manager's open window) what
// a refresh found changed on the phone, and the kernel what to forget.
//
// The kernel raises inotify events only for operations that pass through its VFS: telling it to
// forget a name or an inode raises none, and fuse_lowlevel_notify_delete raised no IN_DELETE on
// the kernels we run. So this class's own thread performs the operation on our own mount that
// raises the event, and the adapter answers that thread's requests from here (`lookup`, `made`,
// `removed`, `showsWritable`), never from MountCore: nothing is created, staged, removed or sent.
// - A name that came: mknod(2) (mkdir(2) for a folder), IN_CREATE. Its lookup answers missing
//   (else the kernel would find the name and raise nothing); the mknod answers the phone's item.
// - A name that left: unlink(2) (rmdir(2)), IN_DELETE. Its lookup answers the item that was
//   there; the unlink answers success.
// - An item whose attributes or contents changed: chmod(2) to the mode it has, IN_ATTRIB, on which
//   file managers read size and time again; a setattr without a size only answers attributes.
// Adding to or removing from a folder needs its write permission, which the kernel checks against
// the mode it keeps: a folder the user may not change shows writable to this thread's getattr
// alone, kept for no time, and MountCore refuses any other caller's change there whatever the
// kernel let through. Why not open(O_CREAT) + close, or an open for writing: they raise IN_OPEN
// and IN_CLOSE_WRITE too and go through the write path's handlers, and the kernel refuses opens
// for writing on the 0444 files of read-only folders.
// Never from a request handler: the operations wait for a handler's answer while the kernel holds
// the folder's lock, and a notification waits for the kernel's lock on the inode a handler may
// hold.

#include "host/fuse/MetadataCache.hpp"

#define FUSE_USE_VERSION 314
#include <fuse_lowlevel.h>

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace zinth::fuse {

class FolderWatchers {
  public:
    FolderWatchers(fuse_session* session, std::filesystem::path mountpoint, MetadataCache& metadata);
    ~FolderWatchers(); // stop()
    FolderWatchers(const FolderWatchers&) = delete;
    FolderWatchers& operator=(const FolderWatchers&) = delete;

    // What a refresh changed; told in order on this class's thread.
    void tell(MetadataCache::Changed changed);
    // Drops what is queued and joins the thread; while the mount still serves (an operation of
    // the thread waits for a request handler).
    void stop();

    // Asked by request handlers, on any thread; each answers only this class's own requests.
    // A lookup: nothing when not ours, else the answer (an empty one: missing).
    std::optional<std::optional<NodeInfo>> lookup(fuse_req_t req, uint64_t parent, const std::string& name) const;
    // The node that a mknod or mkdir of `name` in `parent` answers.
    std::optional<NodeInfo> made(fuse_req_t req, uint64_t parent, const std::string& name) const;
    // Whether an unlink or rmdir of `name` in `parent` answers success at once.
    bool removed(fuse_req_t req, uint64_t parent, const std::string& name) const;
    // Whether a getattr of `ino` must show a folder that may be added to.
    bool showsWritable(fuse_req_t req, uint64_t ino) const;

  private:
    // The name this class's thread makes or removes now.
    struct Pending {
        uint64_t parent = 0;
        std::string name;
        NodeInfo node; // the item it names, or named
        bool making = true;
    };

    void run(std::stop_token stop);
    void announce(const MetadataCache::Changed& changed, std::stop_token stop);
    void perform(Pending what);
    bool ours(fuse_req_t req) const;
    std::optional<Pending> pending(fuse_req_t req, uint64_t parent, const std::string& name) const;

    fuse_session* const session_;
    const std::filesystem::path mountpoint_;
    MetadataCache& metadata_;
    std::atomic<pid_t> threadId_{0};

    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<MetadataCache::Changed> queue_;
    std::optional<Pending> pending_;
    std::jthread thread_; // last: started once the rest is there
};

} // namespace zinth::fuse
