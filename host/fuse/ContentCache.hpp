#pragma once
// Downloaded contents, one sparse file per (drive, item, content version) in a folder of the
// user's cache, shared by everyone who opens the item, and kept across mounts.
//
// - Bytes are served as they arrive: a file is a set of byte ranges held (ByteRanges) filled by
//   downloads ("streams"), each one transfer of a range. An open is answered once a stream has
//   brought its first bytes (or ended); a read waits only for the bytes it asks for.
// - A file that fits well in the cache is downloaded whole from its first missing byte, one
//   stream at a time. A read far ahead of every running stream (more than `aheadWindow`), or in
//   a file too large to keep whole, starts a stream of its own for the blocks around it. Storage
//   that answers a range with the whole file (seen as bytes from position 0) makes the file
//   unseekable: from then on reads wait for the one stream from the start.
// - A waiter whose stop token fires is answered with CancellationError at once (from the pool's
//   quick lane, never from the thread that stopped it). When nobody holds or waits for a file
//   any more, its streams are stopped; what they brought stays, recorded as held.
// - The index beside each file (its ranges, size, whether it can seek, when it was last used) is
//   written after the bytes it names are on disk, and read again at start, so contents outlive
//   the mount; anything in the folder the index does not vouch for is removed at start. A file
//   is served whole only when its ranges cover it.
// - The folder is kept under `limit` bytes by removing the least recently used files nobody
//   holds and nobody keeps (keep()); a file in use is never removed, even if it alone is over
//   the limit, and neither is a kept one.
// - Contents of a version the phone replaced are discarded rather than left to age out.
//
// Thread-safe; one mutex, never held during file-system work or while calling back.

#include "host/fuse/CallPool.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace zinth::fuse {

class ContentCache {
  public:
    // Takes bytes of the file as they arrive: `at` is their position in the file.
    using Take = std::function<void(uint64_t at, const char* data, std::size_t size)>;
    // Downloads the file's bytes from `offset` (`length` of them, or to the end) into `take`, in
    // order; the file's size when the answer said it. Throws on failure.
    using Fetch = std::function<std::optional<uint64_t>(uint64_t offset, std::optional<uint64_t> length,
                                                        const Take& take, std::stop_token stop)>;

    // Reads within this distance ahead of a running stream wait for it rather than start another.
    static constexpr uint64_t aheadWindow = 4ull << 20;
    // A stream started for a read fetches at least this much, from the block the read starts in.
    static constexpr uint64_t rangeBlock = 1ull << 20;
    static constexpr uint64_t rangeLength = 4ull << 20;

    struct State;
    struct Entry;

    // While a Pin lives, its file stays.
    class Pin {
      public:
        Pin(std::shared_ptr<State> state, std::shared_ptr<Entry> entry);
        ~Pin();
        Pin(const Pin&) = delete;
        Pin& operator=(const Pin&) = delete;
        const std::filesystem::path& path() const { return path_; }
        const std::string& label() const;
        const std::string& drive() const;
        // The file's size as known now.
        uint64_t size() const;
        // Whether [offset, offset + length) (cut at the size) is here now.
        bool holds(uint64_t offset, uint64_t length) const;
        // Calls `done` exactly once: with nothing when [offset, offset + length) (cut at the size)
        // is here, or the error of the download that would have brought it, or
        // CancellationError. May call it at once on this thread.
        void whenHeld(uint64_t offset, uint64_t length, std::stop_token cancel,
                      std::function<void(std::exception_ptr)> done);

      private:
        std::shared_ptr<State> state_;
        std::shared_ptr<Entry> entry_;
        std::filesystem::path path_;
    };

    using Ready = std::function<void(std::shared_ptr<Pin>, std::exception_ptr)>;

    // Reads the index of what `folder` (made 0700) holds; anything it does not vouch for goes.
    ContentCache(std::filesystem::path folder, uint64_t limit, CallPool& pool);
    ~ContentCache();

    // The key for an item's contents at one version.
    static std::string key(const std::string& drive, const std::string& identifier, const std::string& version);

    // Calls `ready` exactly once: with a Pin, or the download's error, or CancellationError.
    // `size` is the file's size as the listing says; `label` names it in downloads() and the
    // drive it is on.
    void open(const std::string& key, uint64_t size, const std::string& label, const std::string& drive, Fetch fetch,
              std::stop_token cancel, Ready ready);

    // The contents under `key` are outdated: removed now, or when the last Pin on them goes.
    void discard(const std::string& key);
    // Kept files are never evicted.
    void keep(const std::string& key, bool kept);
    // Whether all of the contents under `key` are here.
    bool holdsWhole(const std::string& key) const;

    struct Download {
        std::string label;
        uint64_t bytes = 0; // held so far
        uint64_t size = 0;
    };
    // Files with a stream running.
    std::vector<Download> downloads() const;

    // Told from the downloading threads, holding no lock of the cache's. Set before use.
    struct Events {
        // A download started or ended, or (at most every `noticeInterval`) brought bytes.
        std::function<void()> downloadsChanged;
        // A download failed (not: was stopped); `label` and `drive` as given to open().
        std::function<void(const std::string& label, const std::string& drive, std::exception_ptr)> downloadFailed;
    };
    static constexpr std::chrono::milliseconds noticeInterval{100};
    void setEvents(Events events);

    const std::filesystem::path& folder() const;
    uint64_t limit() const;
    uint64_t fetchesStarted() const; // streams started
    uint64_t bytesHeld() const;

  private:
    std::shared_ptr<State> state_;
};

} // namespace zinth::fuse
