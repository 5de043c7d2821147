/*
 * Keeps downloaded contents as files in one folder, each beside a text index of the byte ranges on
 * disk. open() and whenHeld() queue a waiter under the state's mutex and choose a stream for it;
 * launch() hands that stream to the pool once the mutex is free; run() writes the arriving bytes,
 * records them and answers the waiters they satisfy. When a stream ends or the last Pin goes, the
 * index is written, and idle entries are dropped, least recently used first, while the held bytes
 * exceed the limit. Callbacks run with no lock held, as they may call back in.
 */
#include "host/fuse/ContentCache.hpp"

#include "host/fuse/ByteRanges.hpp"
#include "platform/CancellationError.hpp"
#include "platform/Crypto.hpp"
#include "platform/FileDescriptor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

namespace zinth::fuse {

namespace fs = std::filesystem;

namespace {

// Marks a stream of unknown length: run() asks the fetch for no particular length, and on success
// takes the stream's final position as the file's size.
constexpr uint64_t toTheEnd = UINT64_MAX;
constexpr std::string_view indexSuffix = ".index";
// load() discards an index whose first line differs, so changing this text drops everything stored
// before.
constexpr std::string_view indexHeading = "zinth-content 1";

// One pending open or read. Whichever of settleLocked() and the stop callback sets answered first
// takes done, so the caller hears back once.
struct Waiter {
    uint64_t begin = 0;
    uint64_t end = 0;
    bool opening = false; // any bytes, or a stream that ended well, will do
    std::function<void(std::exception_ptr)> done;
    bool answered = false; // guarded by the state's mutex
    std::optional<std::stop_callback<std::function<void()>>> onCancel;
};

// One fetch, queued or running. What it can still bring is [position, end), and coveredLocked()
// judges by that.
struct Stream {
    uint64_t start = 0;
    uint64_t position = 0;
    uint64_t end = toTheEnd;
    bool main = false;   // the download of the whole file, gap by gap
    bool paused = false; // stopped for a read far ahead; the whole download goes on afterwards
    bool started = false;
    std::stop_source stop;
    ContentCache::Fetch fetch; // the entry's at the start: a later open may replace that one
};

using Answers = std::vector<std::pair<std::function<void(std::exception_ptr)>, std::exception_ptr>>;

void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// Accepts 64 lowercase hex digits, the length of a SHA-256 digest; load() uses it to tell data
// files from strays.
bool isKey(const std::string& name) {
    return name.size() == 64 && std::all_of(name.begin(), name.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

uint64_t nowNanos() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Loops because pwrite may take only part of the bytes. Writing by position uses no shared file
// offset, so several streams can write through one descriptor at once.
bool writeAll(int fd, const char* data, std::size_t size, uint64_t at) {
    while (size > 0) {
        const auto n = ::pwrite(fd, data, size, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
        at += static_cast<uint64_t>(n);
    }
    return true;
}

} // namespace

// One version of one file. Its size, ranges, streams and waiters are guarded by the state's mutex;
// the descriptor is opened and closed under fileMutex. Pins and jobs share ownership, so an entry
// outlives its removal from the map.
struct ContentCache::Entry {
    std::string key;
    std::string label; // set before any Pin exists, then only read
    std::string drive;
    fs::path path;
    uint64_t size = 0;
    ByteRanges held;
    bool seekable = true;
    bool discarded = false; // outdated: goes when nobody holds it
    bool gone = false;      // no longer in the index
    // Exempt from eviction, and its downloads go on with nobody holding it; discard() can still
    // remove it.
    bool kept = false;
    bool wholePaused = false; // a read far ahead goes first; the whole download resumes after it
    int pins = 0;
    // A counter, not a time: it orders evictions within this process. The index stores usedAt
    // instead, and load() turns that back into this order.
    uint64_t lastUse = 0;
    uint64_t usedAt = 0; // wall clock, for the order across mounts
    Fetch fetch;
    std::list<std::shared_ptr<Stream>> streams;
    std::list<std::shared_ptr<Waiter>> waiters;

    // The writing side, and the index written after the bytes it names are on disk.
    std::mutex fileMutex;
    platform::FileDescriptor fd;
    // The initial value matches no real total, so the first index write of a new entry syncs the
    // data if the file is open.
    uint64_t indexedHeld = UINT64_MAX; // bytes the index on disk names, under fileMutex

    // Also true at size 0, since an empty range is always held; open() therefore checks for the
    // file as well.
    bool whole() const { return held.holds(0, size); }
    bool idle() const { return pins == 0 && streams.empty() && waiters.empty(); }
};

// Owned jointly by the cache, its Pins and its jobs, so a stream may finish after the cache is
// gone; the pool is a bare pointer and has to outlive them. Methods ending in Locked expect mutex
// to be held, except that load() calls one while nobody else can see the state.
struct ContentCache::State {
    fs::path folder;
    uint64_t limit = 0;
    CallPool* pool = nullptr;

    // Lock order: an entry's fileMutex, then mutex.
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Entry>> entries;
    uint64_t held = 0; // bytes held by all entries
    uint64_t clock = 0;
    uint64_t fetches = 0;

    Events events;
    std::atomic<int64_t> lastNotice{0}; // steady clock, in milliseconds

    // Unforced notices closer than noticeInterval to the last are dropped, and if several threads
    // pass that test together, the exchange lets one through. The start and end of a stream force
    // theirs. Call this without mutex: the handler may ask for downloads(), which locks it.
    void notice(bool always) {
        if (!events.downloadsChanged) return;
        const auto now =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
        auto last = lastNotice.load();
        if (!always && now - last < noticeInterval.count()) return;
        if (!always && !lastNotice.compare_exchange_strong(last, now)) return;
        if (always) lastNotice = now;
        events.downloadsChanged();
    }

    fs::path dataPath(const std::string& key) const { return folder / key; }
    fs::path indexPath(const std::string& key) const { return folder / (key + std::string(indexSuffix)); }

    // A seekable file of up to half the limit is downloaded whole once opened; a larger one is
    // fetched by range. With a limit of 100, size 50 fits and 51 does not.
    bool fitsWhole(const Entry& entry) const { return entry.size <= limit / 2; }

    // Only collects the paths: callers delete the files after unlocking, so disk work stays
    // outside the mutex. The identity test stops a second drop, and spares a newer entry opened
    // under the same key. Once gone is set, take() refuses further bytes and writeIndex() writes
    // nothing.
    void dropLocked(const std::shared_ptr<Entry>& entry, std::vector<fs::path>& gone) {
        auto it = entries.find(entry->key);
        if (it == entries.end() || it->second != entry) return;
        held -= entry->held.total();
        entry->gone = true;
        gone.push_back(dataPath(entry->key));
        gone.push_back(indexPath(entry->key));
        entries.erase(it);
    }

    // Passes over entries that are pinned, streaming, awaited or kept, so held can stay above the
    // limit when no other entry is left to drop.
    void evictLocked(std::vector<fs::path>& gone) {
        while (held > limit) {
            std::shared_ptr<Entry> oldest;
            for (auto& [key, entry] : entries) {
                if (!entry->idle() || entry->kept) continue;
                if (!oldest || entry->lastUse < oldest->lastUse) oldest = entry;
            }
            if (!oldest) break;
            dropLocked(oldest, gone);
        }
    }

    // Nobody holds or waits for the file: its downloads stop, unless it is kept.
    void stopIfUnwantedLocked(Entry& entry) {
        if (entry.pins > 0 || !entry.waiters.empty() || entry.kept) return;
        // This is only a request: a stream stays listed until its run() ends, so the entry is not
        // idle yet.
        for (auto& stream : entry.streams)
            stream->stop.request_stop();
    }

    // Reads are clipped to the file: at size 100 a wait for [90,200) needs [90,100), and one
    // starting at 100 needs nothing. Without the clip, a read across the end would never be
    // satisfied.
    bool satisfiedLocked(const Entry& entry, const Waiter& waiter) const {
        if (waiter.opening) return !entry.held.empty() || entry.whole();
        const uint64_t end = std::min(waiter.end, entry.size);
        return waiter.begin >= end || entry.held.holds(waiter.begin, end);
    }

    // Whether a running stream will bring the waiter's first byte soon enough.
    bool coveredLocked(const Entry& entry, const Waiter& waiter) const {
        // Judged by the first missing byte, not by where the read begins: with [0,50) held and a
        // read of [40,80), need is 50.
        uint64_t need = waiter.begin;
        if (!waiter.opening) {
            if (auto gap = entry.held.firstGap(waiter.begin, std::min(waiter.end, entry.size))) need = gap->first;
        }
        for (const auto& stream : entry.streams) {
            if (stream->stop.stop_requested()) continue;
            if (waiter.opening) return true;
            if (stream->position > need || need >= stream->end) continue;
            // Close behind the byte, waiting for the stream beats starting another. A source that
            // cannot seek has to be read through from the start, so there the distance does not
            // matter.
            if (!entry.seekable || need - stream->position <= aheadWindow) return true;
        }
        return false;
    }

    // Only lists the stream and queues it in starting. Each path that leads here must call
    // launch() after unlocking; otherwise the stream never runs, its waiters hang and the entry
    // never becomes idle.
    std::shared_ptr<Stream> startLocked(const std::shared_ptr<Entry>& entry, uint64_t begin, uint64_t end, bool main) {
        auto stream = std::make_shared<Stream>();
        stream->start = stream->position = begin;
        stream->end = end;
        stream->main = main;
        stream->fetch = entry->fetch;
        entry->streams.push_back(stream);
        ++fetches;
        // Handed to the pool once the lock is let go: a pool that is shutting down runs a job on
        // the caller's thread.
        starting.emplace_back(entry, stream);
        return stream;
    }

    std::vector<std::pair<std::shared_ptr<Entry>, std::shared_ptr<Stream>>> starting; // guarded by mutex

    // Starts the streams chosen under the lock; called holding no lock.
    void launch(const std::shared_ptr<State>& self) {
        std::vector<std::pair<std::shared_ptr<Entry>, std::shared_ptr<Stream>>> now;
        {
            std::lock_guard lock(mutex);
            // Taking the whole list under the lock makes each stream start once, even with several
            // threads in launch(); one caller may start streams another chose.
            now.swap(starting);
        }
        for (auto& [entry, stream] : now) {
            pool->submit(CallPool::Lane::content, [self, entry, stream](std::stop_token stop) {
                self->notice(true);
                self->run(self, entry, stream, stop);
            });
        }
    }

    // The next stream of the whole-file download: from the first missing byte to the next held
    // one (or the end).
    void continueWholeLocked(const std::shared_ptr<Entry>& entry) {
        // Keeps at most one active whole-file stream per entry; one already asked to stop does not
        // count.
        for (const auto& stream : entry->streams)
            if (stream->main && !stream->stop.stop_requested()) return;
        const uint64_t limit = entry->seekable ? entry->size : toTheEnd;
        // At size 0 the limit of 1 still yields the gap [0,1), which becomes a stream to the end,
        // so an empty file can be fetched too.
        auto gap = entry->held.firstGap(0, std::max<uint64_t>(limit, 1));
        // Without seeking, the download starts over at 0, whatever is already held.
        if (!entry->seekable) gap = std::make_pair(uint64_t(0), toTheEnd);
        if (!gap) return;
        // The last gap is left open-ended, so that run() learns the real size. With size 100 and
        // [40,60) held, the first stream brings [0,40) and the next one runs from 60 to wherever
        // the file ends.
        const uint64_t end = gap->second >= entry->size ? toTheEnd : gap->second;
        startLocked(entry, gap->first, end, true);
    }

    // Starts what the waiter needs, unless a running stream brings it.
    void dispatchLocked(const std::shared_ptr<Entry>& entry, const Waiter& waiter) {
        if (coveredLocked(*entry, waiter)) return;
        if (!entry->seekable || (fitsWhole(*entry) && waiter.opening)) return continueWholeLocked(entry);
        if (waiter.opening) {
            // A file too big to download whole opens on its first bytes alone; later reads fetch
            // their own ranges.
            startLocked(entry, 0, std::min(entry->size, rangeLength), false);
            return;
        }
        if (fitsWhole(*entry)) {
            // Near the whole-file download's next byte: that download brings it.
            const auto next = entry->held.firstGap(0, entry->size);
            if (next && waiter.begin >= next->first && waiter.begin - next->first <= aheadWindow) {
                continueWholeLocked(entry);
                // Checked again because the new stream stops at the next held range, and the
                // waiter's first missing byte may lie beyond it.
                if (coveredLocked(*entry, waiter)) return;
            }
        }
        // Starting on a block boundary lets small neighbouring reads share a fetch. With blocks of
        // 100 and a range length of 250, a read of [310,320) with nothing held starts at 300;
        // wanted is 550, rounded up to 600, then clipped to the next held range and the file's
        // end.
        const uint64_t from = waiter.begin / rangeBlock * rangeBlock;
        const auto gap = entry->held.firstGap(from, entry->size);
        if (!gap) return;
        // A reader far ahead (a player seeking) comes first: the whole-file download stops until
        // the reader's range is here, rather than share the link with it.
        for (auto& stream : entry->streams) {
            if (stream->main && !stream->stop.stop_requested()) {
                // paused tells run() that this stop is not a failure; wholePaused has the whole
                // download taken up again once no other stream is active.
                stream->paused = true;
                entry->wholePaused = true;
                stream->stop.request_stop();
            }
        }
        const uint64_t wanted = std::max(waiter.end, gap->first + rangeLength);
        const uint64_t upTo = (wanted + rangeBlock - 1) / rangeBlock * rangeBlock;
        // This may bring less than the waiter needs, as it ends at the next held range;
        // settleLocked() dispatches the waiter again when the stream ends.
        startLocked(entry, gap->first, std::min({upTo, gap->second, entry->size}), false);
    }

    // Answers the waiters whose bytes are here; with `ended`, those no stream can serve any more
    // are started again or answered with `error`.
    void settleLocked(const std::shared_ptr<Entry>& entry, bool ended, std::exception_ptr error, Answers& answers) {
        for (auto it = entry->waiters.begin(); it != entry->waiters.end();) {
            auto& waiter = **it;
            // A download that ended without error answers an open even if it brought no bytes.
            const bool openedWell = ended && !error && waiter.opening;
            if (satisfiedLocked(*entry, waiter) || openedWell) {
                waiter.answered = true;
                // Only collected here: done may call back into the cache, so the caller runs it
                // after unlocking.
                answers.emplace_back(std::move(waiter.done), nullptr);
                it = entry->waiters.erase(it);
                continue;
            }
            // An error reaches only the waiters that no other active stream covers; the rest go on
            // waiting for theirs.
            if (ended && !coveredLocked(*entry, waiter)) {
                if (error) {
                    waiter.answered = true;
                    answers.emplace_back(std::move(waiter.done), error);
                    it = entry->waiters.erase(it);
                    continue;
                }
                // Adds streams but leaves the waiter list alone, so the iterator stays valid.
                dispatchLocked(entry, waiter);
            }
            ++it;
        }
    }

    void writeIndex(Entry& entry);

    // Carries one stream from opening the file to cleaning up. A failure is caught and kept in
    // error until the bookkeeping is done, so that waiters are still settled and the stream is
    // taken off the list.
    void run(const std::shared_ptr<State>& self, const std::shared_ptr<Entry>& entry,
             const std::shared_ptr<Stream>& stream, std::stop_token poolStop) {
        // Joins the pool's token to the stream's own, so a shutdown, a pause and a cancelled
        // reader all reach the fetch through one token.
        std::stop_callback onPoolStop(poolStop, [stream] { stream->stop.request_stop(); });
        std::exception_ptr error;
        std::optional<uint64_t> total;
        try {
            {
                std::lock_guard file(entry->fileMutex);
                // All streams of an entry share this descriptor, and closeIfStill() leaves it open
                // while one is listed; that is why it can be used below without fileMutex.
                if (!entry->fd) {
                    // O_NOFOLLOW makes the open fail on a symbolic link instead of writing through
                    // it.
                    entry->fd = platform::FileDescriptor(
                        ::open(entry->path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
                    if (!entry->fd) throw std::system_error(errno, std::generic_category(), "cannot keep the file");
                }
            }
            const int fd = entry->fd.get();
            auto take = [&](uint64_t at, const char* data, std::size_t size) {
                if (stream->stop.stop_requested()) throw platform::CancellationError();
                // The bytes go to the file before held names them, so a reader answered for this
                // range finds them there. Writing outside the mutex keeps a slow disk from
                // blocking every other entry.
                if (!writeAll(fd, data, size, at))
                    throw std::system_error(errno, std::generic_category(), "cannot keep the file");
                Answers answers;
                {
                    std::lock_guard lock(mutex);
                    if (entry->gone) throw platform::CancellationError();
                    if (!stream->started && at < stream->start) {
                        // The storage sent the whole file for a range: it cannot seek.
                        entry->seekable = false;
                        // The range's end no longer applies: the stream now counts as covering
                        // later waiters as well, however far ahead they are.
                        stream->end = toTheEnd;
                    }
                    stream->started = true;
                    stream->position = at + size;
                    // Only new bytes are counted: with [0,100) held, a chunk for [50,150) adds 50
                    // to the cache's total.
                    const auto before = entry->held.total();
                    entry->held.add(at, at + size);
                    held += entry->held.total() - before;
                    // The size known so far can be too small. It has to grow before waiters are
                    // settled, because their ranges are clipped to it.
                    if (at + size > entry->size) entry->size = at + size;
                    settleLocked(entry, false, nullptr, answers);
                }
                launch(self);
                for (auto& [done, failed] : answers)
                    done(failed);
                notice(false);
            };
            if (stream->stop.stop_requested()) throw platform::CancellationError();
            const std::optional<uint64_t> length =
                stream->end == toTheEnd ? std::nullopt : std::optional<uint64_t>(stream->end - stream->start);
            total = stream->fetch(stream->start, length, take, stream->stop.get_token());
        } catch (...) {
            error = std::current_exception();
        }

        Answers answers;
        std::vector<fs::path> gone;
        bool index = false;
        {
            std::lock_guard lock(mutex);
            entry->streams.remove(stream);
            const bool paused = stream->paused;
            // A paused stream was stopped on purpose, so its cancellation is forgotten and its
            // waiters are dispatched again instead of failing.
            if (paused) error = nullptr;
            if (!error && !paused) {
                // The answer's own word on the size; a download to the end ends where the file does.
                uint64_t size = entry->size;
                if (total) size = *total;
                // For an open-ended stream the position reached overrides the reported total. If
                // 120 bytes were held and the file ended at 100, the cut takes 20 from the entry
                // and from the cache's total.
                if (stream->end == toTheEnd) size = stream->position;
                if (size < entry->size) {
                    const auto before = entry->held.total();
                    entry->held.cut(size);
                    held -= before - entry->held.total();
                }
                entry->size = size;
            }
            if (!entry->gone) {
                if (stream->stop.stop_requested() && !error && !paused)
                    error = std::make_exception_ptr(platform::CancellationError());
                settleLocked(entry, true, error, answers);
                bool resume = !error && stream->main && !paused;
                // Taken after settleLocked(), so a stream it has just started counts as active and
                // holds the paused download back.
                const bool others = std::any_of(entry->streams.begin(), entry->streams.end(),
                                                [](const auto& other) { return !other->stop.stop_requested(); });
                if (!error && entry->wholePaused && !others) {
                    entry->wholePaused = false;
                    resume = true;
                }
                // The whole download is a chain of streams, one per gap; the next link is added
                // only while somebody holds, awaits or keeps the entry and bytes are missing.
                if (resume && (entry->pins > 0 || entry->kept || !entry->waiters.empty()) && !entry->whole())
                    continueWholeLocked(entry);
                // Nothing came and nobody wants it: nothing of it stays.
                if (entry->idle() && (entry->discarded || entry->held.empty())) {
                    dropLocked(entry, gone);
                } else {
                    index = true;
                    // The stream's end may have made this entry idle, and with it open to eviction
                    // for the first time since the stream began.
                    evictLocked(gone);
                }
            }
        }
        launch(self);
        // Has to come before the descriptor is closed, since the data is synced through it.
        if (index) writeIndex(*entry);
        closeIfStill(*entry);
        for (const auto& path : gone)
            removeQuietly(path);
        // A stream stopped by a pause, a shutdown or the loss of its readers is not reported, nor
        // is a cancellation the fetch raised by itself.
        if (error && !stream->stop.stop_requested() && events.downloadFailed) {
            try {
                std::rethrow_exception(error);
            } catch (const platform::CancellationError&) {
            } catch (...) {
                events.downloadFailed(entry->label, entry->drive, error);
            }
        }
        notice(true);
        // Answered last, with no lock held and the index and descriptor already dealt with.
        for (auto& [done, failed] : answers)
            done(failed);
    }

    // A file no stream writes to needs no descriptor held open; the next stream opens it again.
    void closeIfStill(Entry& entry) {
        // Holding fileMutex across the check and the close matters: a stream listed just after the
        // check waits for it in run(), then finds no descriptor and opens the file again.
        std::lock_guard file(entry.fileMutex);
        {
            std::lock_guard lock(mutex);
            if (!entry.streams.empty()) return;
        }
        entry.fd = platform::FileDescriptor();
    }

    // Gives back one pin. If a stream is still winding down, the entry is not idle, and run()
    // decides at its end whether to drop it.
    void release(const std::shared_ptr<Entry>& entry) {
        std::vector<fs::path> gone;
        bool index = false;
        {
            std::lock_guard lock(mutex);
            --entry->pins;
            entry->lastUse = ++clock;
            entry->usedAt = nowNanos();
            stopIfUnwantedLocked(*entry);
            if (entry->idle() && (entry->discarded || entry->held.empty())) {
                dropLocked(entry, gone);
            } else if (entry->pins == 0 && !entry->gone) {
                // Rewritten even if no bytes came, so that the new usedAt is there for the
                // eviction order of the next start.
                index = true;
            }
            evictLocked(gone);
        }
        // The eviction above may have dropped this very entry; writeIndex() then sees gone and
        // leaves the disk alone.
        if (index) writeIndex(*entry);
        for (const auto& path : gone)
            removeQuietly(path);
    }

    void load();

    // A waiter whose stop token fires is answered with CancellationError at once, from the quick
    // lane; a file nobody wants any more then stops its downloads.
    void answerOnStop(const std::shared_ptr<State>& self, const std::shared_ptr<Entry>& entry,
                      const std::shared_ptr<Waiter>& waiter, std::stop_token cancel) {
        // The callback lives inside the waiter, so a strong pointer here would form a cycle that
        // keeps the waiter alive.
        std::weak_ptr<Waiter> weak = waiter;
        // If the token has already been stopped, the callback runs inside emplace and locks mutex,
        // so this must be called without it.
        waiter->onCancel.emplace(cancel, std::function<void()>([self, entry, weak] {
                                     auto waiter = weak.lock();
                                     if (!waiter) return;
                                     std::function<void(std::exception_ptr)> answer;
                                     {
                                         std::lock_guard lock(self->mutex);
                                         if (waiter->answered) return;
                                         waiter->answered = true;
                                         answer = std::move(waiter->done);
                                         entry->waiters.remove(waiter);
                                         self->stopIfUnwantedLocked(*entry);
                                     }
                                     // The callback runs on the thread that requested the stop,
                                     // which may hold locks of its own, so the answer is given
                                     // from another one.
                                     self->pool->submit(
                                         CallPool::Lane::quick, [answer = std::move(answer)](std::stop_token) {
                                             answer(std::make_exception_ptr(platform::CancellationError()));
                                         });
                                 }));
    }
};

void ContentCache::State::writeIndex(Entry& entry) {
    std::lock_guard file(entry.fileMutex);
    std::ostringstream text;
    uint64_t total = 0;
    {
        std::lock_guard lock(mutex);
        if (entry.gone) return;
        // The ranges are copied before the sync, so bytes arriving meanwhile are left for the next
        // index write. The disk work then runs without mutex, with fileMutex alone keeping writers
        // of the same index apart.
        total = entry.held.total();
        text << indexHeading << "\nsize " << entry.size << "\nseekable " << (entry.seekable ? 1 : 0) << "\nused "
             << entry.usedAt << "\n";
        for (const auto& [begin, end] : entry.held.ranges())
            text << "range " << begin << " " << end << "\n";
    }
    // The bytes first, so that the index never names what a crash could lose.
    if (total != entry.indexedHeld && entry.fd && ::fdatasync(entry.fd.get()) != 0) return;
    const auto index = indexPath(entry.key);
    // Written beside the index and renamed over it, so a program that dies midway leaves the old
    // index in place; load() clears a leftover partial file as a stray.
    const auto partial = fs::path(index.string() + ".new");
    {
        std::ofstream out(partial, std::ios::trunc);
        out << text.str();
        out.flush();
        if (!out) {
            removeQuietly(partial);
            return;
        }
    }
    std::error_code failed;
    fs::rename(partial, index, failed);
    if (failed) return removeQuietly(partial);
    // Set only after the rename, so that after a failed write the next one syncs the data again.
    entry.indexedHeld = total;
}

// Rebuilds the entries from the folder. It takes no lock because the constructor calls it before
// anyone else can reach the state.
void ContentCache::State::load() {
    std::error_code failed;
    std::vector<std::shared_ptr<Entry>> found;
    std::vector<fs::path> strays;
    for (const auto& item : fs::directory_iterator(folder, failed)) {
        const auto name = item.path().filename().string();
        if (isKey(name)) continue; // judged with its index
        if (!name.ends_with(indexSuffix) || !isKey(name.substr(0, name.size() - indexSuffix.size()))) {
            strays.push_back(item.path());
            continue;
        }
        const auto key = name.substr(0, name.size() - indexSuffix.size());
        auto entry = std::make_shared<Entry>();
        entry->key = key;
        entry->path = dataPath(key);
        std::ifstream in(item.path());
        std::string line;
        bool valid = std::getline(in, line) && line == indexHeading;
        struct stat info {};
        // With lstat, a symbolic link in place of the data file is not a regular file and makes
        // the entry invalid.
        valid = valid && ::lstat(entry->path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
        // Unknown words are skipped, but one malformed known line rejects the entry, and its index
        // and data are both deleted.
        while (valid && std::getline(in, line)) {
            std::istringstream words(line);
            std::string word;
            words >> word;
            if (word == "size") {
                valid = static_cast<bool>(words >> entry->size);
            } else if (word == "seekable") {
                int seekable = 1;
                valid = static_cast<bool>(words >> seekable);
                entry->seekable = seekable != 0;
            } else if (word == "used") {
                valid = static_cast<bool>(words >> entry->usedAt);
            } else if (word == "range") {
                uint64_t begin = 0, end = 0;
                // Bytes the file does not reach were never written.
                valid = (words >> begin >> end) && begin < end && end <= static_cast<uint64_t>(info.st_size);
                if (valid) entry->held.add(begin, end);
            }
        }
        if (!valid) {
            strays.push_back(item.path());
            strays.push_back(entry->path);
            continue;
        }
        // Ranges were checked against the data file's length, not against the recorded size; the
        // cut brings them within it.
        entry->held.cut(entry->size);
        // These ranges are already indexed, so rewriting the index with no new bytes needs no
        // sync.
        entry->indexedHeld = entry->held.total();
        found.push_back(entry);
    }
    // Data without an index: never vouched for.
    for (const auto& item : fs::directory_iterator(folder, failed)) {
        const auto name = item.path().filename().string();
        if (isKey(name) && !fs::exists(indexPath(name))) strays.push_back(item.path());
    }
    for (const auto& path : strays) {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a->usedAt < b->usedAt; });
    for (auto& entry : found) {
        // Turns stored times into counter order: entries used at 5, 9 and 7 get 1, 3 and 2.
        entry->lastUse = ++clock;
        held += entry->held.total();
        entries.emplace(entry->key, entry);
    }
    std::vector<fs::path> gone;
    // The folder may hold more than the limit given this time.
    evictLocked(gone);
    for (const auto& path : gone)
        removeQuietly(path);
}

// Adds no pin itself: open() has already counted it, and the destructor gives it back through
// release().
ContentCache::Pin::Pin(std::shared_ptr<State> state, std::shared_ptr<Entry> entry)
    : state_(std::move(state)), entry_(std::move(entry)), path_(entry_->path) {}

ContentCache::Pin::~Pin() {
    state_->release(entry_);
}

const std::string& ContentCache::Pin::label() const {
    return entry_->label;
}

const std::string& ContentCache::Pin::drive() const {
    return entry_->drive;
}

uint64_t ContentCache::Pin::size() const {
    std::lock_guard lock(state_->mutex);
    return entry_->size;
}

bool ContentCache::Pin::holds(uint64_t offset, uint64_t length) const {
    std::lock_guard lock(state_->mutex);
    const uint64_t end = std::min(offset + length, entry_->size);
    return offset >= end || entry_->held.holds(offset, end);
}

// Calls done on this thread if the bytes are here; otherwise it comes later, from a stream's run()
// or from the quick lane.
void ContentCache::Pin::whenHeld(uint64_t offset, uint64_t length, std::stop_token cancel,
                                 std::function<void(std::exception_ptr)> done) {
    // Copied first because done may let go of this Pin, and its members with it.
    auto state = state_;
    auto entry = entry_;
    auto waiter = std::make_shared<Waiter>();
    waiter->begin = offset;
    waiter->end = offset + length;
    waiter->done = std::move(done);
    bool now = false;
    {
        std::lock_guard lock(state->mutex);
        // Checked and queued under one lock; bytes arriving in between would otherwise be recorded
        // without answering this waiter.
        now = state->satisfiedLocked(*entry, *waiter);
        if (!now) {
            entry->waiters.push_back(waiter);
            state->dispatchLocked(entry, *waiter);
        }
    }
    state->launch(state);
    if (now) return waiter->done(nullptr);
    state->answerOnStop(state, entry, waiter, cancel);
}

ContentCache::ContentCache(fs::path folder, uint64_t limit, CallPool& pool) : state_(std::make_shared<State>()) {
    state_->folder = std::move(folder);
    state_->limit = limit;
    state_->pool = &pool;
    std::error_code ignored;
    fs::create_directories(state_->folder);
    fs::permissions(state_->folder, fs::perms::owner_all, ignored);
    state_->load();
}

// Asks the streams to stop without waiting for them; their jobs share the state and finish by
// themselves.
ContentCache::~ContentCache() {
    std::vector<std::shared_ptr<Entry>> partial;
    {
        std::lock_guard lock(state_->mutex);
        for (auto& [key, entry] : state_->entries) {
            for (auto& stream : entry->streams)
                stream->stop.request_stop();
            if (!entry->streams.empty()) partial.push_back(entry);
        }
    }
    // What the streams stopped here brought stays known to the next mount.
    for (auto& entry : partial)
        state_->writeIndex(*entry);
}

std::string ContentCache::key(const std::string& drive, const std::string& identifier, const std::string& version) {
    // The zero bytes keep parts such as "ab", "c" and "a", "bc" from giving one key. A new version
    // gives a new key, so old and new contents never mix in one file.
    std::string text = drive;
    text += '\0';
    text += identifier;
    text += '\0';
    text += version;
    return platform::crypto::hex(platform::crypto::sha256(text));
}

const fs::path& ContentCache::folder() const {
    return state_->folder;
}

uint64_t ContentCache::limit() const {
    return state_->limit;
}

uint64_t ContentCache::fetchesStarted() const {
    std::lock_guard lock(state_->mutex);
    return state_->fetches;
}

uint64_t ContentCache::bytesHeld() const {
    std::lock_guard lock(state_->mutex);
    return state_->held;
}

std::vector<ContentCache::Download> ContentCache::downloads() const {
    std::lock_guard lock(state_->mutex);
    std::vector<Download> result;
    for (const auto& [key, entry] : state_->entries)
        if (!entry->streams.empty()) result.push_back({entry->label, entry->held.total(), entry->size});
    return result;
}

// Takes no lock, and streams read the events without one, so set them before the first open().
void ContentCache::setEvents(Events events) {
    state_->events = std::move(events);
}

bool ContentCache::holdsWhole(const std::string& key) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->entries.find(key);
    return it != state_->entries.end() && it->second->whole();
}

// Turning this on starts no download. Turning it off at once exposes the entry to stopping and
// eviction, and an unknown key is ignored.
void ContentCache::keep(const std::string& key, bool kept) {
    std::vector<fs::path> gone;
    {
        std::lock_guard lock(state_->mutex);
        auto it = state_->entries.find(key);
        if (it == state_->entries.end()) return;
        it->second->kept = kept;
        if (!kept) {
            state_->stopIfUnwantedLocked(*it->second);
            state_->evictLocked(gone);
        }
    }
    for (const auto& path : gone)
        removeQuietly(path);
}

void ContentCache::discard(const std::string& key) {
    std::vector<fs::path> gone;
    {
        std::lock_guard lock(state_->mutex);
        auto it = state_->entries.find(key);
        if (it == state_->entries.end()) return;
        auto entry = it->second;
        // With a pin or a waiter left, this mark is all that happens: release() or run() drops the
        // entry once it is idle.
        entry->discarded = true;
        // A download still running for a reader who asked for that version is left alone; one
        // nobody reads any more goes with the contents.
        if (entry->pins == 0 && entry->waiters.empty()) {
            for (auto& stream : entry->streams)
                stream->stop.request_stop();
            state_->dropLocked(entry, gone);
        }
    }
    for (const auto& path : gone)
        removeQuietly(path);
}

void ContentCache::open(const std::string& key, uint64_t size, const std::string& label, const std::string& drive,
                        Fetch fetch, std::stop_token cancel, Ready ready) {
    auto state = state_;
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard lock(state->mutex);
        auto it = state->entries.find(key);
        if (it != state->entries.end()) {
            entry = it->second;
        } else {
            entry = std::make_shared<Entry>();
            entry->key = key;
            entry->path = state->dataPath(key);
            // Used for a new entry only; a known one keeps the size from its index or its
            // downloads.
            entry->size = size;
            entry->label = label;
            entry->drive = drive;
            state->entries.emplace(key, entry);
        }
        if (entry->label.empty()) {
            // Found at start: named by its first opener.
            entry->label = label;
            entry->drive = drive;
        }
        entry->fetch = std::move(fetch);
        // Held while the open waits, so nothing evicts or stops what it is waiting for.
        ++entry->pins;
        entry->lastUse = ++state->clock;
    }
    auto pin = std::make_shared<Pin>(state, entry);
    auto waiter = std::make_shared<Waiter>();
    waiter->opening = true;
    bool now = false;
    {
        std::lock_guard lock(state->mutex);
        // The file check matters for an entry of size 0, which counts as whole before it was ever
        // fetched.
        if (state->satisfiedLocked(*entry, *waiter) && fs::exists(entry->path)) {
            now = true;
        } else {
            // The answer hands its hold on the file over, keeping none: once the opener lets go,
            // nothing of this open holds the file any more.
            waiter->done = [held = std::make_shared<std::shared_ptr<Pin>>(pin), ready](std::exception_ptr error) {
                // The shared holder is needed because std::function requires a copyable lambda,
                // while the pin must be moved out. On an error the pin is released after ready
                // returns.
                auto pin = std::move(*held);
                if (error) return ready(nullptr, error);
                ready(std::move(pin), nullptr);
            };
            entry->waiters.push_back(waiter);
            state->dispatchLocked(entry, *waiter);
            // This also catches contents recorded as whole whose file has vanished: no gap is
            // left, so dispatchLocked() starts nothing.
            if (!state->coveredLocked(*entry, *waiter)) {
                // An empty file that was never here: one stream to fetch it (and see it exists).
                state->startLocked(entry, 0, toTheEnd, true);
            }
        }
    }
    state->launch(state);
    if (now) return ready(std::move(pin), nullptr);
    pin.reset(); // the waiter's answer holds it now

    state->answerOnStop(state, entry, waiter, cancel);
}

} // namespace zinth::fuse
