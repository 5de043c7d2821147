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
// The file is rewritten whole, atomically, after every change and read only at creation. A
// missing or damaged file starts an empty store; a failed write leaves memory right and the file
// stale. Nothing here reports an error.
//
// Thread-safe. One lock guards the memory and every file write; the file is written while it is
// held so that two writers cannot reorder their files. Digests are computed before locking.

#include "extension/PhoneItem.hpp"
#include "fileprovider/ItemIdentifier.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zinth {

class Snapshots {
  public:
    // Drive path → snapshot version, in path order.
    using Versions = std::map<std::string, std::string>;
    static constexpr std::size_t capacity = 4;

    // The store of a file-provider domain. A domain identifier that cannot be one file name
    // gives a store that lives in memory only.
    explicit Snapshots(const std::string& domainIdentifier);

    Snapshots(const Snapshots&) = delete;
    Snapshots& operator=(const Snapshots&) = delete;

    // Remembers the items as the newest snapshot and returns its anchor. When two items share a
    // path, the first one counts.
    fileprovider::SyncAnchor record(const std::vector<PhoneItem>& items);
    fileprovider::SyncAnchor record(const std::vector<std::shared_ptr<PhoneItem>>& items);
    // The same from (path, snapshot version) pairs.
    fileprovider::SyncAnchor record(const std::vector<std::pair<std::string, std::string>>& pairs);

    // The snapshot of an anchor, or nothing when it is not remembered.
    std::optional<Versions> versions(const fileprovider::SyncAnchor& anchor) const;
    std::optional<fileprovider::SyncAnchor> latestAnchor() const;
    // The remembered anchors, oldest first.
    std::vector<std::string> anchors() const;

    // Folds a change the extension made itself into every snapshot, so that it is not reported
    // back to the framework as somebody else's change.
    void note(const PhoneItem& item);
    // Removes `path` and everything below it from every snapshot.
    void forget(const std::string& path);

    const std::optional<std::filesystem::path>& file() const { return file_; }

    // The anchor of a listing, as `record` computes it.
    static std::string anchor(const Versions& versions);

  private:
    struct Saved {
        std::vector<std::string> order;
        std::map<std::string, Versions> versions;
    };

    static Saved load(const std::filesystem::path& file);
    // Caller holds mutex_.
    void write() const;

    // Lock order: mutex_ is the only lock; it is held across the file write by design.
    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> file_;
    Saved saved_;
};

} // namespace zinth
