#pragma once
// What a running mount tells `zinth status`: its drives (can the phone be reached, when was the
// drive last listed) and the uploads that have not reached the phone yet, each pending or failed
// with the reason. Kept in memory and mirrored in a small JSON file next to the mount's record:
//
//   {"drives": [{"id", "name", "reachable": bool, "refreshed": ISO 8601|null}],
//    "uploads": [{"path": in the mount, "state": "pending"|"failed", "error": text|null, "since",
//                 "retrying": bool}],
//    "conflicts": [{"path": in the mount, "kept_as": the variant's name}],
//    "downloads": [{"path": in the mount, "bytes": held so far, "size"}],
//    "cache": {"bytes": held, "limit"},
//    "pinned": {"files": n, "bytes": n},
//    "retry": {"asked": n, "done": n}}
//
// The file is rewritten whole and atomically by a thread of its own, at most every `interval`
// (a burst of changes costs one write, and no caller waits for the disk); `flush` writes at
// once. A drive counts as reachable until a call to its phone failed; "refreshed" is null until
// its first listing.
//
// Retrying failed uploads is a request and an answer: `askRetry` counts a request and writes it
// at once; the mount retries and calls `retried` with the count it started from, so a client
// that saw "asked" at n before asking knows its request was served once "done" passes n.
//
// Thread-safe: one mutex guards the memory; the file is written outside it.

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zinth::fuse {

class MountState {
  public:
    static constexpr std::chrono::milliseconds interval{200};

    // Empty `file`: kept in memory only.
    explicit MountState(std::filesystem::path file);
    // Writes what is still unwritten.
    ~MountState();
    MountState(const MountState&) = delete;
    MountState& operator=(const MountState&) = delete;

    struct Drive {
        std::string id;
        std::string name;
        bool reachable = true;
        std::optional<std::chrono::system_clock::time_point> refreshed; // last listing or refresh
        bool operator==(const Drive&) const = default;
    };
    // The drives shown, in this order; the file is written again only when they differ.
    void setDrives(std::vector<Drive> drives);

    // Uploads by the inode of their file; `path` is relative to the mount point.
    void uploadPending(uint64_t ino, const std::string& path);
    // `retrying`: the mount sends it again by itself (no `zinth status --retry` needed).
    void uploadFailed(uint64_t ino, const std::string& path, const std::string& error, bool retrying = false);
    // Up on the phone, or removed: the upload leaves the list.
    void uploadGone(uint64_t ino);

    struct Download {
        std::string path; // relative to the mount point
        uint64_t bytes = 0;
        uint64_t size = 0;
        bool operator==(const Download&) const = default;
    };
    // The downloads under way and what the content cache holds of its limit.
    void setDownloads(std::vector<Download> downloads, uint64_t cacheBytes, uint64_t cacheLimit);

    // Files kept for use without the phone, held whole.
    void setPinned(uint64_t files, uint64_t bytes);

    // A file changed on the phone while it was written here went up under `keptAs` (the last
    // few are kept).
    void conflict(const std::string& path, const std::string& keptAs);

    // Counts a request to retry; returns the count (what `retried` is called with later).
    uint64_t askRetry();
    void retried(uint64_t asked);

    nlohmann::json json() const;
    // Writes the file now (when anything changed since the last write).
    void flush();

    // Reads a state file; nothing when it is missing or damaged.
    static std::optional<nlohmann::json> load(const std::filesystem::path& file);
    // The drives a state file lists; entries that do not read are skipped.
    static std::vector<Drive> drivesIn(const nlohmann::json& state);

  private:
    struct Upload {
        std::string path;
        bool failed = false;
        bool retrying = false;
        std::string error;
        std::chrono::system_clock::time_point since;
    };

    nlohmann::json jsonLocked() const;
    void changed(); // caller holds mutex_
    void writer(std::stop_token stop);

    const std::filesystem::path file_;
    // Lock order: writeMutex_ before mutex_; the file is written holding writeMutex_ only.
    std::mutex writeMutex_;
    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    std::vector<Drive> drives_;
    std::map<uint64_t, Upload> uploads_;
    std::deque<std::pair<std::string, std::string>> conflicts_; // path, kept as
    std::vector<Download> downloads_;
    uint64_t cacheBytes_ = 0, cacheLimit_ = 0;
    uint64_t pinnedFiles_ = 0, pinnedBytes_ = 0;
    uint64_t asked_ = 0, done_ = 0;
    uint64_t version_ = 0, written_ = 0;
    std::jthread thread_;
};

} // namespace zinth::fuse
