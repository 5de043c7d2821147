#pragma once
// A drive's memory of what it last told the framework: for each of the last four sync anchors
// it handed out, the snapshot version (PhoneItem::snapshotVersion) of every item it reported.
// Enumerating changes compares a fresh listing against one of these maps; an anchor that is not
// remembered any more means the framework has to enumerate again from scratch.
//
// Anchors are 64 lower-case hex digits: the SHA-256 of the sorted "path=version" lines of a
// listing, so the same listing always gives the same anchor, whatever order it came in.
//
// The store is mirrored in "snapshot-<domain>.json" in the application-support folder so that
// anchors survive a restart: {"order": [oldest ... newest], "versions": {anchor: {path: version}}}.
// The file is rewritten whole, atomically (it is always the old file or the new one), and read
// only at creation. Changes only change memory; a thread of the store writes the file for them,
// at most once every `writeInterval`, so a burst of changes costs one write. What is still
// unwritten is written by `flush`, when the store goes, and at the process's exit (flushAll,
// also run by the exit paths that skip destructors).
//
// Why a crash before the write loses nothing: the file then holds an earlier state, in which an
// anchor is either unknown (the framework is told it expired and enumerates from scratch) or
// maps to what was recorded for it plus some of the changes noted since, which can only make
// more look changed. The one exception is a `record` of an anchor the file may already hold with
// notes in its versions, which the new recording dropped: such a record writes the file before
// it returns.
// A missing or damaged file starts an empty store; a failed write leaves memory right and the
// file stale. Nothing here reports an error.
//
// Thread-safe. `mutex_` guards the memory; the writer takes shares of the snapshots under it and
// makes and writes the text outside it, so changes never wait for the disk, nor copy a snapshot
// the writer holds. `fileMutex_` keeps writes in the order their shares were taken. Digests are
// computed before locking.

#include "extension/PhoneItem.hpp"
#include "extension/SnapshotVersions.hpp"
#include "fileprovider/ItemIdentifier.hpp"
#include "platform/Files.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zinth {

class Snapshots {
  public:
    // Drive path → snapshot version, in path order.
    using Versions = SnapshotVersions;
    // (drive path, snapshot version) pairs, in any order.
    using Pairs = SnapshotVersions::Unsorted;
    static constexpr std::size_t capacity = 4;
    static constexpr std::chrono::milliseconds writeInterval{500};

    // The store of a file-provider domain. A domain identifier that cannot be one file name
    // gives a store that lives in memory only.
    explicit Snapshots(const std::string& domainIdentifier);

    // Writes what is still unwritten.
    ~Snapshots();
    Snapshots(const Snapshots&) = delete;
    Snapshots& operator=(const Snapshots&) = delete;

    // Remembers the items as the newest snapshot and returns its anchor. When two items share a
    // path, the first one counts.
    fileprovider::SyncAnchor record(const std::vector<PhoneItem>& items);
    fileprovider::SyncAnchor record(const std::vector<std::shared_ptr<PhoneItem>>& items);
    // The same from (path, snapshot version) pairs, whose text it takes.
    fileprovider::SyncAnchor record(Pairs&& pairs);

    // The snapshot of an anchor, or nothing when it is not remembered.
    std::optional<Versions> versions(const fileprovider::SyncAnchor& anchor);
    // The same without a copy: the store never changes a snapshot somebody holds. (Changes made
    // meanwhile wait until nobody does, or go into a copy for the next caller.)
    std::shared_ptr<const Versions> shared(const fileprovider::SyncAnchor& anchor);
    // record() of a listing found equal to `versions`, which shared(anchor) gave, without
    // sorting and digesting it again: the anchor is the same, as long as the store still holds
    // that snapshot under it exactly as recorded. False when it does not (nothing is changed).
    bool renew(const fileprovider::SyncAnchor& anchor, const std::shared_ptr<const Versions>& versions);
    std::optional<fileprovider::SyncAnchor> latestAnchor() const;
    // The remembered anchors, oldest first.
    std::vector<std::string> anchors() const;

    // Folds a change the extension made itself into every snapshot, so that it is not reported
    // back to the framework as somebody else's change.
    void note(const PhoneItem& item);
    // Removes `path` and everything below it from every snapshot.
    void forget(const std::string& path);

    // Writes the file now when a change is still unwritten.
    void flush();
    // flush(), and the writer thread ends until the next change: for a process about to fork,
    // whose child would otherwise inherit the store's lock held by a thread it does not have.
    void stopWriting();
    // flush() of every store of the process: for exits that skip destructors.
    static void flushAll();

    const std::optional<std::filesystem::path>& file() const { return file_; }

    // The anchor of a listing, as `record` computes it.
    static std::string anchor(const Versions& versions);

  private:
    // A note or a forget of one snapshot.
    struct Change {
        std::string path;
        std::optional<std::string> version; // none: forget the path and everything below it
        std::uint64_t serial = 0;           // of its snapshot's changes, counting from 1
    };
    struct Held {
        std::shared_ptr<Versions> map;
        bool recorded = false; // the listing its anchor is the digest of: no note or forget since
        // Changes not yet in `map`, oldest first: paths added or removed, which go in together
        // (fold()), and any change made while somebody else held it (shared(), a write in
        // progress), since copying a large snapshot would make the change wait for that. They go
        // in once nobody holds it, or into a copy (merged()).
        // A deque: growing it never asks malloc for one large block, which can make it tidy up
        // all the small ones the writer freed first (milliseconds).
        std::deque<Change> pending;
        std::uint64_t changes = 0; // how many were made: the serial of the last
    };
    // What merged() was given: the map, and how many of the changes kept aside, up to which.
    struct Taken {
        std::shared_ptr<Versions> map;
        std::size_t count = 0;
        std::uint64_t last = 0;
    };
    struct Saved {
        std::vector<std::string> order;
        std::map<std::string, Held> versions;
    };

    static Saved load(const std::filesystem::path& file);
    // The file's text read the quick way, when it is laid out as writeText lays it out.
    static std::optional<Saved> scan(std::string_view text);
    static void markRecorded(Saved& saved);
    // Writes the file's text for `saved` to `write`, in pieces.
    static void writeText(const Saved& saved, const platform::files::ByteSink& write);
    // A change is unwritten: the writer thread takes it up. Caller holds mutex_.
    void changed();
    void writer(std::stop_token stop);
    // Puts `key`, whose snapshot is stored, last in `order`, dropping the oldest beyond capacity,
    // and has the file written; true when the caller must flush() before handing the anchor out.
    // Caller holds mutex_.
    bool makeNewest(const std::string& key);
    // Makes `change` to the snapshot of `key` (created empty when missing), in place or kept
    // aside. Caller holds mutex_.
    void change(const std::string& key, Change change);
    // How many changes kept aside make a change put them in: a pass over the snapshot for many.
    static constexpr std::size_t foldAt = 256;
    // More than this many go into a copy made without the lock (merged()): bounds what a change
    // may wait for.
    static constexpr std::size_t foldMost = 4096;
    // Puts the changes kept aside into `held`'s map when nobody else holds it and they are few
    // enough. Caller holds mutex_.
    static void fold(Held& held);
    // A copy of `held`'s map with every change kept aside in it.
    static std::shared_ptr<Versions> merged(const Held& held);
    static Taken taken(const Held& held) {
        return {held.map, held.pending.size(), held.pending.empty() ? 0 : held.pending.back().serial};
    }
    // Makes `map`, merged from `taken`, the snapshot of `key` unless that is another map now or
    // changed what was merged; gives back the map it replaced (or `map`), to be let go outside
    // the lock. Caller holds mutex_.
    std::shared_ptr<Versions> adopt(const std::string& key, const Taken& taken, std::shared_ptr<Versions> map);
    static void apply(const Change& change, Versions& versions);
    static void apply(std::deque<Change>::const_iterator first, std::deque<Change>::const_iterator last,
                      Versions& versions);

    // Lock order: fileMutex_, then mutex_.
    std::mutex fileMutex_;
    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> file_;
    Saved saved_;
    bool dirty_ = false; // changed since the text last written was made
    // Anchors the file may hold (the last written, and any being written), and whether what it
    // holds for one may include notes.
    std::map<std::string, bool> onDisk_;
    std::chrono::steady_clock::time_point lastWrite_{}; // when that text was made
    std::condition_variable_any wake_;
    std::jthread writer_; // started by the first change that is not written at once
};

} // namespace zinth
