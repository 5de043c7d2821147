#pragma once
// The one owner of a POSIX file descriptor: closed when it goes out of scope, whatever the path.
//
// The destructor ignores close()'s result, so code that wrote through the descriptor closes it
// explicitly with `close()`, which reports the error: on some file systems (NFS, FUSE, a full
// disk with delayed allocation) a failed write shows only there.

#include <string>
#include <utility>

namespace platform {

class FileDescriptor {
  public:
    FileDescriptor() noexcept = default;
    // Takes `fd` as it is; a negative value is "no descriptor" (a failed open, errno still set).
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    // Closes now. Throws std::system_error with `what` when close() fails; the descriptor is
    // released either way (retrying close() on Linux could close someone else's descriptor).
    void close(const std::string& what);
    // Closes now; false (errno set) when close() failed.
    bool closeReportingFailure() noexcept;

  private:
    int fd_ = -1;
};

} // namespace platform
