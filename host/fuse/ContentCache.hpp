#pragma once
// Downloaded contents, one file per (drive, item, content version) in a folder of the user's
// cache, shared by everyone who opens the item.
//
// - One fetch per key at a time: whoever opens a key that is being fetched waits for that
//   fetch. A changed content version is a new key, so it is fetched again.
// - A waiter whose stop token fires is answered with CancellationError at once (from the pool's
//   quick lane, never from the thread that stopped it). When the last waiter of a fetch is gone,
//   the fetch is cancelled and what it had downloaded is removed; a later open starts afresh.
// - Files become visible in the folder only when complete (moved into place), so nothing half
//   written is ever served or left under a key's name.
// - The folder is kept under `limit` bytes by removing the least recently used files that
//   nobody holds a Pin on; a file in use is never removed, even if it alone is over the limit.
// - Contents of a version the phone replaced are discarded rather than left to age out.
//
// Thread-safe; one mutex, never held during file-system work or while calling back.

#include "host/common/TemporaryFile.hpp"
#include "host/fuse/CallPool.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

namespace zinth::fuse {

class ContentCache {
  public:
    // Downloads the contents and hands over the file; throws on failure.
    using Fetch = std::function<host::TemporaryFile(std::stop_token)>;

    struct State;

    // While a Pin lives, its file stays.
    class Pin {
      public:
        Pin(std::shared_ptr<State> state, std::string key, std::filesystem::path path, uint64_t size);
        ~Pin();
        Pin(const Pin&) = delete;
        Pin& operator=(const Pin&) = delete;
        const std::filesystem::path& path() const { return path_; }
        uint64_t size() const { return size_; }

      private:
        std::shared_ptr<State> state_;
        std::string key_;
        std::filesystem::path path_;
        uint64_t size_;
    };

    using Ready = std::function<void(std::shared_ptr<Pin>, std::exception_ptr)>;

    // Empties `folder` (made 0700): what an earlier mount left is not trusted.
    ContentCache(std::filesystem::path folder, uint64_t limit, CallPool& pool);
    ~ContentCache();

    // The key for an item's contents at one version.
    static std::string key(const std::string& drive, const std::string& identifier, const std::string& version);

    // Calls `ready` exactly once: with a Pin, or the fetch's error, or CancellationError.
    void open(const std::string& key, Fetch fetch, std::stop_token cancel, Ready ready);

    // The contents under `key` are outdated: removed now, or when the last Pin on them goes.
    void discard(const std::string& key);

    const std::filesystem::path& folder() const;
    uint64_t fetchesStarted() const;
    uint64_t bytesHeld() const;

  private:
    std::shared_ptr<State> state_;
};

} // namespace zinth::fuse
