/*
 * Keeps fetched files on disk under a byte limit and shares each one among its readers. open()
 * answers at once with a pinned file when the key is ready, joins the fetch when one is running,
 * and otherwise starts one on the pool's content lane. The finished fetch publishes the file and
 * answers its waiters, each with a Pin whose destructor comes back through release(). Index, pin
 * counts and byte total live in a State shared by the cache, its Pins and its jobs, so they can
 * outlive the cache object; the pool must outlive them all.
 */
#include "host/fuse/ContentCache.hpp"

#include "platform/CancellationError.hpp"
#include "platform/Crypto.hpp"

#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace zinth::fuse {

namespace fs = std::filesystem;

namespace {

// One caller of open(). Whoever sets `answered` first, the cancel callback or the finished fetch,
// is the one that calls `ready`.
struct Waiter {
    ContentCache::Ready ready;
    bool answered = false; // guarded by the state's mutex
    std::optional<std::stop_callback<std::function<void()>>> onCancel;
};

// One key's file. It starts out being fetched, with size 0 and waiters, and becomes either ready,
// with pins in place of waiters, or abandoned.
struct Entry {
    std::string key;
    fs::path path;
    uint64_t size = 0;
    bool ready = false;
    bool abandoned = false; // its fetch was cancelled; no longer in the index
    bool discarded = false; // outdated: goes when its last pin does
    int pins = 0;
    uint64_t lastUse = 0;
    std::list<std::shared_ptr<Waiter>> waiters;
    std::stop_source fetch;
};

void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

} // namespace

struct ContentCache::State {
    fs::path folder;
    uint64_t limit = 0;
    CallPool* pool = nullptr;

    // Lock order: mutex only.
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Entry>> entries;
    uint64_t held = 0; // bytes of ready entries
    // A counter, not a time: it goes up at each use, so the smallest lastUse marks the file left
    // alone longest.
    uint64_t clock = 0;
    uint64_t fetches = 0;

    // Files to remove, chosen under the lock and removed after it.
    void dropLocked(std::map<std::string, std::shared_ptr<Entry>>::iterator it, std::vector<fs::path>& gone) {
        // Only for ready entries, whose size was added to `held`; a running fetch has added
        // nothing yet.
        held -= it->second->size;
        gone.push_back(it->second->path);
        entries.erase(it);
    }

    // With a limit of 100 and 130 held in A (40, lastUse 3), B (30, lastUse 5) and a pinned C
    // (60), A goes first; 90 are left and the loop ends.
    std::vector<fs::path> evictLocked(std::vector<fs::path> gone = {}) {
        while (held > limit) {
            std::shared_ptr<Entry> oldest;
            for (auto& [key, entry] : entries) {
                if (!entry->ready || entry->pins > 0) continue;
                if (!oldest || entry->lastUse < oldest->lastUse) oldest = entry;
            }
            // All that is left is pinned or still being fetched, so the total stays over the limit
            // until a release() tries again.
            if (!oldest) break;
            held -= oldest->size;
            gone.push_back(oldest->path);
            // `oldest` keeps the entry alive, and with it the key passed here, while the map drops
            // its own reference.
            entries.erase(oldest->key);
        }
        return gone;
    }

    void release(const std::string& key) {
        std::vector<fs::path> gone;
        {
            std::lock_guard lock(mutex);
            auto it = entries.find(key);
            if (it == entries.end()) return;
            --it->second->pins;
            it->second->lastUse = ++clock;
            if (it->second->discarded && it->second->pins == 0) dropLocked(it, gone);
            // Losing a pin can make this file, or one kept over the limit, removable.
            gone = evictLocked(std::move(gone));
        }
        for (const auto& path : gone)
            removeQuietly(path);
    }
};

ContentCache::Pin::Pin(std::shared_ptr<State> state, std::string key, fs::path path, uint64_t size)
    : state_(std::move(state)), key_(std::move(key)), path_(std::move(path)), size_(size) {}

ContentCache::Pin::~Pin() {
    state_->release(key_);
}

ContentCache::ContentCache(fs::path folder, uint64_t limit, CallPool& pool) : state_(std::make_shared<State>()) {
    state_->folder = std::move(folder);
    state_->limit = limit;
    state_->pool = &pool;
    std::error_code ignored;
    // Deletes everything below the folder, so it must belong to this cache alone.
    fs::remove_all(state_->folder, ignored);
    // Unlike its neighbours this call throws on failure: without a folder there is no cache.
    fs::create_directories(state_->folder);
    fs::permissions(state_->folder, fs::perms::owner_all, ignored);
}

ContentCache::~ContentCache() = default;

std::string ContentCache::key(const std::string& drive, const std::string& identifier, const std::string& version) {
    std::string text = drive;
    // The zero bytes keep the parts apart: "ab" with "c" and "a" with "bc" would otherwise give
    // the same text. The digest also serves as the file's name.
    text += '\0';
    text += identifier;
    text += '\0';
    text += version;
    return platform::crypto::hex(platform::crypto::sha256(text));
}

const fs::path& ContentCache::folder() const {
    return state_->folder;
}

uint64_t ContentCache::fetchesStarted() const {
    std::lock_guard lock(state_->mutex);
    return state_->fetches;
}

uint64_t ContentCache::bytesHeld() const {
    std::lock_guard lock(state_->mutex);
    return state_->held;
}

void ContentCache::discard(const std::string& key) {
    std::vector<fs::path> gone;
    {
        std::lock_guard lock(state_->mutex);
        auto it = state_->entries.find(key);
        // A fetch still running is for a reader who asked for that version; it is left alone.
        if (it == state_->entries.end() || !it->second->ready) return;
        if (it->second->pins > 0) {
            // The last release() sees this mark and removes the file.
            it->second->discarded = true;
        } else {
            state_->dropLocked(it, gone);
        }
    }
    for (const auto& path : gone)
        removeQuietly(path);
}

void ContentCache::open(const std::string& key, Fetch fetch, std::stop_token cancel, Ready ready) {
    auto state = state_;
    std::shared_ptr<Entry> entry;
    auto waiter = std::make_shared<Waiter>();
    waiter->ready = std::move(ready);
    bool start = false;
    std::shared_ptr<Pin> cached;
    {
        std::lock_guard lock(state->mutex);
        auto it = state->entries.find(key);
        if (it != state->entries.end() && it->second->ready) {
            // Counted under the lock, so no eviction can take the file before the caller has its
            // Pin.
            ++it->second->pins;
            it->second->lastUse = ++state->clock;
            cached = std::make_shared<Pin>(state, key, it->second->path, it->second->size);
        } else if (it == state->entries.end()) {
            entry = std::make_shared<Entry>();
            entry->key = key;
            state->entries.emplace(key, entry);
            ++state->fetches;
            start = true;
        } else {
            entry = it->second;
        }
        if (entry) entry->waiters.push_back(waiter);
    }
    // Answered after unlocking: the callback may drop the Pin at once, and release() takes the
    // same mutex.
    if (cached) {
        waiter->ready(std::move(cached), nullptr);
        return;
    }

    // A waiter that stops is answered from the quick lane and leaves the fetch; the last one to
    // leave cancels it.
    std::weak_ptr<Waiter> weakWaiter = waiter;
    // If `cancel` has already fired, the callback runs right here, inside emplace. It holds the
    // waiter weakly because the waiter owns the callback; a strong pointer would keep both alive
    // for good.
    waiter->onCancel.emplace(cancel, std::function<void()>([state, entry, weakWaiter] {
                                 auto waiter = weakWaiter.lock();
                                 if (!waiter) return;
                                 ContentCache::Ready answer;
                                 {
                                     std::lock_guard lock(state->mutex);
                                     if (waiter->answered) return;
                                     waiter->answered = true;
                                     answer = std::move(waiter->ready);
                                     entry->waiters.remove(waiter);
                                     if (entry->waiters.empty() && !entry->ready && !entry->abandoned) {
                                         entry->abandoned = true;
                                         auto it = state->entries.find(entry->key);
                                         // A later open() may have put a new entry under this key,
                                         // which must stay.
                                         if (it != state->entries.end() && it->second == entry)
                                             state->entries.erase(it);
                                         entry->fetch.request_stop();
                                     }
                                 }
                                 state->pool->submit(
                                     CallPool::Lane::quick, [answer = std::move(answer)](std::stop_token) {
                                         answer(nullptr, std::make_exception_ptr(platform::CancellationError()));
                                     });
                             }));

    // Only the open() that created the entry submits a fetch; the others just wait for it.
    if (!start) return;
    state->pool->submit(CallPool::Lane::content, [state, entry, fetch = std::move(fetch)](std::stop_token stop) {
        // Either the pool or the last waiter can stop the fetch.
        std::stop_callback poolStop(stop, [entry] { entry->fetch.request_stop(); });
        std::exception_ptr error;
        uint64_t size = 0;
        const auto path = state->folder / entry->key;
        try {
            // Every waiter may have left while the job was queued, so nothing is downloaded for
            // them.
            if (entry->fetch.stop_requested()) throw platform::CancellationError();
            auto file = fetch(entry->fetch.get_token());
            // A fetch may return a file although it was told to stop; it is not moved under the
            // key's name then.
            if (entry->fetch.stop_requested()) throw platform::CancellationError();
            size = fs::file_size(file.path());
            file.moveTo(path);
        } catch (...) {
            error = std::current_exception();
        }

        // Declared outside the lock because destroying a waiter waits for its cancel callback if
        // that is running on another thread, and that callback needs the mutex.
        std::list<std::shared_ptr<Waiter>> waiters;
        std::vector<fs::path> gone;
        bool discard = false;
        {
            std::lock_guard lock(state->mutex);
            waiters.swap(entry->waiters);
            // From here on a cancel callback finds its waiter answered and returns, so `ready` is
            // not called twice.
            for (auto& waiter : waiters)
                waiter->answered = true;
            if (entry->abandoned || error) {
                // Without an error the file has already been moved into place, although nobody
                // wants it any more.
                discard = !error;
                auto it = state->entries.find(entry->key);
                if (it != state->entries.end() && it->second == entry) state->entries.erase(it);
                if (!error) error = std::make_exception_ptr(platform::CancellationError());
            } else {
                entry->ready = true;
                entry->path = path;
                entry->size = size;
                // One pin for each waiter, set before evictLocked() runs so that it cannot pick
                // the new file; the Pins made below give them back one by one.
                entry->pins = static_cast<int>(waiters.size());
                entry->lastUse = ++state->clock;
                state->held += size;
                gone = state->evictLocked();
            }
        }
        if (discard) removeQuietly(path);
        for (const auto& old : gone)
            removeQuietly(old);
        for (auto& waiter : waiters) {
            auto answer = std::move(waiter->ready);
            if (error) {
                answer(nullptr, error);
            } else {
                answer(std::make_shared<Pin>(state, entry->key, path, size), nullptr);
            }
        }
    });
}

} // namespace zinth::fuse
