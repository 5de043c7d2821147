#pragma once
// Modification times that programs set (touch, cp -p, rsync -t) and the phone cannot keep: held
// by the mount for one content version of an item, and shown until the phone's version changes,
// so a copy that keeps dates, and a second rsync run, see the dates they set.
//
// Kept in a journal file of one JSON line per time set ([drive, identifier, version, seconds,
// nanoseconds]); the last line of an item counts. Read once at start and written again without
// the lines later ones replaced; a damaged line is skipped. Failing to write costs the times on
// the next mount, never an answer now.
//
// Thread-safe; one mutex.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace zinth::fuse {

class KeptTimes {
  public:
    using Time = std::chrono::system_clock::time_point;

    // The journal of the mount at `mountpoint`, in the user's state folder.
    static std::filesystem::path fileFor(const std::filesystem::path& mountpoint);

    // Empty `file`: memory only.
    explicit KeptTimes(std::filesystem::path file);
    ~KeptTimes();
    KeptTimes(const KeptTimes&) = delete;
    KeptTimes& operator=(const KeptTimes&) = delete;

    std::optional<Time> find(const std::string& drive, const std::string& identifier, const std::string& version) const;
    void set(const std::string& drive, const std::string& identifier, const std::string& version, Time time);
    bool empty() const;

  private:
    struct Kept {
        std::string version;
        Time time;
    };
    static std::string keyOf(const std::string& drive, const std::string& identifier);
    void load();

    const std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::map<std::string, Kept> kept_; // drive + '\0' + identifier
    int fd_ = -1;                      // the journal, for appending
};

} // namespace zinth::fuse
