#pragma once
// The kernel's side: libfuse's low-level operations, each turned into one MountCore call and
// one reply. Nothing here decides anything about items.
//
// Subtleties:
// - Replies may come from pool threads after the operation returned, so the file info the
//   kernel passed (on libfuse's stack) is copied first.
// - An open that waits for a download registers an interrupt callback; the callback only
//   requests stop, and the reply is always sent by the thread that answers the open, after it
//   took the callback away again (fuse_req_interrupt_func waits out a running callback, and a
//   request is never touched after its reply).
// - Inode numbers never change while mounted, so forget has nothing to release.
// - A folder's listing is taken at opendir and again at every read from its start, so a program
//   that keeps a folder open and rewinds it sees what changed meanwhile.
// - Writes go to the handle's local copy at once; flush (close) and fsync wait for the upload.
//   Symlinks, hard links and device nodes answer EPERM; extended attributes ENOTSUP.
// - The trash (Trash) is plain local files: its requests go there, and only a move between it
//   and a drive goes through MountCore (takeOut, bringIn).

#define FUSE_USE_VERSION 314
#include <fuse_lowlevel.h>

#include "host/fuse/FolderWatchers.hpp"
#include "host/fuse/MountCore.hpp"
#include "host/fuse/Trash.hpp"

namespace zinth::fuse {

class FuseAdapter {
  public:
    // `timeout`: how long the kernel may keep names and attributes without asking again.
    FuseAdapter(MountCore& core, double timeout);

    static const fuse_lowlevel_ops& operations();

    MountCore& core() { return core_; }
    double timeout() const { return timeout_; }
    // Set before the mount serves; answers its own thread's requests.
    void setWatchers(FolderWatchers* watchers) { watchers_ = watchers; }
    FolderWatchers* watchers() { return watchers_; }
    // Set before the mount serves; its names and inodes are answered by it.
    void setTrash(Trash* trash) { trash_ = trash; }
    Trash* trash() { return trash_; }

  private:
    MountCore& core_;
    double timeout_;
    FolderWatchers* watchers_ = nullptr;
    Trash* trash_ = nullptr;
};

} // namespace zinth::fuse
