#pragma once
// Writes a stream of bytes to a file descriptor on a thread of its own, so that whoever produces
// the bytes (a download receiving them) never waits for the file system, and the two overlap.
//
// - Bytes are copied into buffers of `bufferSize`; full ones queue for the thread. At most
//   `buffers` exist at once, so memory stays bounded whatever the stream's length, and a
//   producer faster than the file blocks in write() until a buffer is free.
// - The thread starts with the first full buffer: a short stream is written by finish() on the
//   caller's thread, and costs no thread at all.
// - The first failed write (ENOSPC, EIO, ...) ends the writing; write() returns false from then
//   on and error()/finish() give its errno. Nothing is retried.
// - stop() may be called from any thread (a cancellation handler): a write() waiting for a
//   buffer returns false at once, and what waits in the queue is dropped. A write system call
//   already under way finishes; the destructor waits for that one, never for the queue.
// - One producer: write() and finish() are called from one thread at a time.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

class BackgroundWriter {
  public:
    // Measured on downloads: buffers of 256 KiB beat 128 KiB and 512 KiB, and 1 MiB ones cost
    // three times the CPU; eight of them let the receiver run on through a slow write.
    static constexpr std::size_t defaultBufferSize = std::size_t(256) << 10;
    static constexpr std::size_t defaultBuffers = 8;

    // Writes at the descriptor's file offset; the descriptor stays the caller's.
    explicit BackgroundWriter(int fd, std::size_t bufferSize = defaultBufferSize, std::size_t buffers = defaultBuffers);
    // Drops what is not written yet (call finish() first to keep it) and waits for the thread.
    ~BackgroundWriter();
    BackgroundWriter(const BackgroundWriter&) = delete;
    BackgroundWriter& operator=(const BackgroundWriter&) = delete;

    // Takes a copy of the bytes. False when writing failed or stop() was called: the bytes may
    // not be written, and the producer should give up.
    bool write(const char* data, std::size_t length);
    // Writes out everything given so far and waits for it; 0, or the errno of the first failed
    // write (ECANCELED after stop()).
    int finish();
    // Ends the writing at once, from any thread; see above.
    void stop();
    // The errno of the first failed write, or 0.
    int error() const;

  private:
    struct Buffer {
        std::unique_ptr<char[]> bytes;
        std::size_t size = 0;
    };

    // Blocks until a buffer is free (or may be made); an empty one when writing ended.
    Buffer takeFree();
    bool hand(Buffer buffer);
    void run();
    // Writes all of it; 0 or errno.
    int writeAll(const Buffer& buffer) const;

    const int fd_;
    const std::size_t bufferSize_;
    const std::size_t maxBuffers_;
    Buffer current_; // the producer's, filled outside the lock

    // Lock order: mutex_ is the only lock, never held across a write system call.
    mutable std::mutex mutex_;
    std::condition_variable work_;  // a full buffer queued, or finishing, or stopped
    std::condition_variable freed_; // a buffer came back, or writing ended
    std::deque<Buffer> queued_;
    std::vector<Buffer> free_;
    std::size_t made_ = 0;
    bool finishing_ = false;
    bool stopped_ = false;
    int error_ = 0;
    std::thread thread_;
};

} // namespace platform
