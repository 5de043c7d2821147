#include "platform/NamedLock.hpp"

#include "platform/CancellationError.hpp"
#include "platform/Crypto.hpp"
#include "platform/Files.hpp"
#include "platform/Task.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace fs = std::filesystem;

namespace {

constexpr auto pollInterval = std::chrono::milliseconds(5);

// Names held by this process. flock alone would also exclude threads (each opens its own
// descriptor), but only while the lock file can be made; this part always holds.
std::mutex heldMutex;
std::condition_variable heldReleased;
std::set<std::string> held;

} // namespace

std::string NamedLock::folder() {
    // The runtime directory is the user's own and cleared at log-out, the right home for locks;
    // the state directory stands in when a session has none.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
        struct stat st {};
        if (::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) {
            return (fs::path(runtime) / "zinth" / "locks").string();
        }
    }
    return (files::stateDirectory() / "locks").string();
}

NamedLock::NamedLock(const std::string& name) : name_(name) {
    {
        std::unique_lock lock(heldMutex);
        while (held.contains(name_)) {
            heldReleased.wait_for(lock, pollInterval);
            if (isCancelled()) throw CancellationError();
        }
        held.insert(name_);
    }
    try {
        const fs::path dir = folder();
        files::createDirectories(dir, 0700);
        const auto file = dir / (crypto::hex(crypto::sha256(name_)) + ".lock");
        fd_ = FileDescriptor(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        while (fd_ && ::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                fd_ = {};
                break;
            }
            sleepFor(pollInterval); // throws CancellationError when cancelled
        }
    } catch (const CancellationError&) {
        fd_ = {};
        std::lock_guard lock(heldMutex);
        held.erase(name_);
        heldReleased.notify_all();
        throw;
    } catch (const std::exception&) {
        // No lock folder: this process still excludes its own threads.
    }
}

NamedLock::~NamedLock() {
    fd_ = {}; // closing releases the flock
    std::lock_guard lock(heldMutex);
    held.erase(name_);
    heldReleased.notify_all();
}

} // namespace platform
