/*
 * Explicit closes and moves leave -1 behind, so the destructor that follows never closes the same
 * number twice.
 */
#include "platform/FileDescriptor.hpp"

#include <cerrno>
#include <system_error>
#include <unistd.h>

namespace platform {

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

bool FileDescriptor::closeReportingFailure() noexcept {
    if (fd_ < 0) return true;
    // fd_ is cleared before close() runs, so even a failed close leaves the object empty.
    return ::close(std::exchange(fd_, -1)) == 0;
}

void FileDescriptor::close(const std::string& what) {
    if (!closeReportingFailure()) throw std::system_error(errno, std::generic_category(), what);
}

} // namespace platform
