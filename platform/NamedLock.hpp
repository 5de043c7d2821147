#pragma once
// Mutual exclusion by name among every thread and process of this user on this machine: an
// in-process mutex per name, then an advisory flock on a lock file named after the name's
// SHA-256 in $XDG_RUNTIME_DIR/zinth/locks (or a private folder in the state directory when
// there is no runtime directory).
//
// - Waiting checks checkCancellation(), so a cancelled task stops waiting with
//   CancellationError; the lock is never taken half-way.
// - The lock file is never removed: removing it while another process waits on its old inode
//   would let two holders in at once.
// - When no lock file can be made (a read-only or full disk), the in-process part still holds
//   and the lock degrades to this process only rather than failing the caller's work.
// - Not re-entrant: a thread that takes one name twice waits for itself.

#include "platform/FileDescriptor.hpp"

#include <string>

namespace platform {

class NamedLock {
  public:
    explicit NamedLock(const std::string& name);
    ~NamedLock();
    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;

    // The folder holding the lock files.
    static std::string folder();

  private:
    std::string name_;
    FileDescriptor fd_;
};

} // namespace platform
