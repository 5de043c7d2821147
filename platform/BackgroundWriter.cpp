/*
 * Takes bytes from one caller, gathers them into fixed-size buffers and writes these to a
 * descriptor on a second thread, so the caller waits only when every buffer is in use. Full
 * buffers go through queued_ to run() and come back through free_ for reuse. The mutex guards the
 * queues, flags and error, but current_ is touched without it, so write() and finish() must not
 * run at the same time. The first error sticks and ends the stream; since writing happens later,
 * only finish() tells whether the bytes were written.
 */
#include "platform/BackgroundWriter.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace platform {

// At least one byte and one buffer: with zero, write() would never advance or takeFree() would
// wait forever.
BackgroundWriter::BackgroundWriter(int fd, std::size_t bufferSize, std::size_t buffers)
    : fd_(fd), bufferSize_(std::max<std::size_t>(bufferSize, 1)), maxBuffers_(std::max<std::size_t>(buffers, 1)) {}

BackgroundWriter::~BackgroundWriter() {
    stop();
    if (thread_.joinable()) thread_.join();
}

int BackgroundWriter::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

// Drops what is queued and wakes both sides; a buffer already being written is not interrupted, so
// the destructor's join waits for it.
void BackgroundWriter::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        queued_.clear();
    }
    work_.notify_all();
    freed_.notify_all();
}

BackgroundWriter::Buffer BackgroundWriter::takeFree() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return stopped_ || error_ != 0 || !free_.empty() || made_ < maxBuffers_; });
    if (stopped_ || error_ != 0) return {};
    if (!free_.empty()) {
        Buffer buffer = std::move(free_.back());
        free_.pop_back();
        return buffer;
    }
    // Counted before the lock is released for the allocation, so the limit holds meanwhile; a
    // failed allocation takes the count back.
    ++made_;
    lock.unlock();
    try {
        return {std::make_unique_for_overwrite<char[]>(bufferSize_), 0};
    } catch (const std::bad_alloc&) {
        lock.lock();
        --made_;
        if (error_ == 0) error_ = ENOMEM;
        return {};
    }
}

bool BackgroundWriter::hand(Buffer buffer) {
    {
        std::lock_guard lock(mutex_);
        if (stopped_ || error_ != 0) return false;
        // The thread starts with the first full buffer, so a stream shorter than one buffer never
        // needs it.
        if (!thread_.joinable()) {
            try {
                thread_ = std::thread([this] { run(); });
            } catch (const std::system_error&) {
                error_ = EAGAIN;
                return false;
            }
        }
        queued_.push_back(std::move(buffer));
    }
    work_.notify_one();
    return true;
}

bool BackgroundWriter::write(const char* data, std::size_t length) {
    while (length > 0) {
        if (!current_.bytes) {
            current_ = takeFree();
            if (!current_.bytes) return false;
        }
        const std::size_t n = std::min(length, bufferSize_ - current_.size);
        std::memcpy(current_.bytes.get() + current_.size, data, n);
        current_.size += n;
        data += n;
        length -= n;
        // With 4-byte buffers, a 10-byte write hands over 4 and 4 and keeps 2 in current_ for the
        // next write() or finish().
        if (current_.size == bufferSize_ && !hand(std::exchange(current_, {}))) return false;
    }
    {
        std::lock_guard lock(mutex_);
        if (stopped_ || error_ != 0) return false;
    }
    return true;
}

int BackgroundWriter::finish() {
    Buffer last = std::exchange(current_, {});
    bool threaded = false;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return error_ != 0 ? error_ : ECANCELED;
        threaded = thread_.joinable();
        if (threaded) {
            if (last.size > 0 && error_ == 0) queued_.push_back(std::move(last));
            // Set under the same lock as the last push, so run() cannot see the end without the
            // final partial buffer.
            finishing_ = true;
        }
    }
    if (threaded) {
        work_.notify_all();
        thread_.join();
    } else if (last.size > 0) {
        // A short stream: one write here, no thread.
        if (int failed = writeAll(last)) {
            std::lock_guard lock(mutex_);
            if (error_ == 0) error_ = failed;
        }
    }
    std::lock_guard lock(mutex_);
    // stop() may have come during the join and discarded queued bytes, so this must not report
    // success.
    if (error_ == 0 && stopped_) return ECANCELED;
    return error_;
}

int BackgroundWriter::writeAll(const Buffer& buffer) const {
    for (std::size_t written = 0; written < buffer.size;) {
        ssize_t n = ::write(fd_, buffer.bytes.get() + written, buffer.size - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        written += static_cast<std::size_t>(n);
    }
    return 0;
}

void BackgroundWriter::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        work_.wait(lock, [&] { return stopped_ || finishing_ || !queued_.empty(); });
        // When finishing, the thread leaves only once the queue is empty, so everything handed
        // over is written first.
        if (stopped_ || error_ != 0 || queued_.empty()) return;
        Buffer buffer = std::move(queued_.front());
        queued_.pop_front();
        // Unlocked during the write, so the caller can go on filling and queueing buffers.
        lock.unlock();
        const int failed = writeAll(buffer);
        buffer.size = 0;
        lock.lock();
        free_.push_back(std::move(buffer));
        if (failed != 0 && error_ == 0) {
            error_ = failed;
            queued_.clear();
        }
        freed_.notify_all();
        if (error_ != 0) return;
    }
}

} // namespace platform
