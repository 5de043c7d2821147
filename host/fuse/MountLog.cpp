/*
 * Appends each event as one line, stamped in UTC and tagged with the process id, and moves the
 * file aside first when the line would push it past the cap. The constructor and write both hold
 * the mutex around openLocked, because it replaces the shared descriptor. Failures to open, rename
 * or write are ignored, so a full disk costs log lines and not the mount.
 */
#include "host/fuse/MountLog.hpp"

#include "platform/Files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

namespace zinth::fuse {

std::filesystem::path MountLog::defaultFile() {
    return platform::files::stateDirectory() / "mount.log";
}

MountLog::MountLog(std::filesystem::path file, uint64_t cap, bool toStandardError)
    : file_(std::move(file)), cap_(cap), toStandardError_(toStandardError) {
    std::lock_guard lock(mutex_);
    openLocked();
}

void MountLog::openLocked() {
    fd_ = {};
    std::error_code ignored;
    std::filesystem::create_directories(file_.parent_path(), ignored);
    fd_ = platform::FileDescriptor(::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
}

void MountLog::write(const std::string& line) {
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    const std::string text = std::string(stamp) + " [" + std::to_string(::getpid()) + "] " + line + "\n";

    std::lock_guard lock(mutex_);
    struct stat info {};
    // The size is that of the open file, so earlier runs count too. With a cap of 1000, 950 bytes
    // plus a 60-byte line rotates first.
    if (fd_ && ::fstat(fd_.get(), &info) == 0 && static_cast<uint64_t>(info.st_size) + text.size() > cap_) {
        std::error_code ignored;
        auto older = file_;
        older += ".1";
        std::filesystem::rename(file_, older, ignored);
        openLocked();
    }
    if (fd_) (void)!::write(fd_.get(), text.data(), text.size());
    if (toStandardError_) (void)!::write(STDERR_FILENO, text.data(), text.size());
}

} // namespace zinth::fuse
