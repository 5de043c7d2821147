#pragma once
// The sorted children of folders, kept between the pages of a listing so that a page reads only
// the folders that changed since the last one. A folder's record stands while one stat() of the
// folder shows what it showed before the read, and is kept only when that read began well after
// the folder's time stamps: they are coarse, so a change in the same tick as the read would leave
// them as they were.
//
// Thread-safe; the disk is read without the lock held.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace arvexsim {

class FolderCache {
  public:
    struct Child {
        std::string name;
        unsigned char type; // a dirent type: DT_DIR, DT_LNK, DT_REG, ...
    };
    using Children = std::shared_ptr<const std::vector<Child>>;

    // Children named with the prefix `leftOut` are never listed. At most `maxEntries` are held
    // (children, and each folder as one), and a folder not asked for during `idle` is dropped.
    explicit FolderCache(std::string leftOut, std::size_t maxEntries = 300'000,
                         std::chrono::milliseconds idle = std::chrono::seconds(10));

    // The folder's children in name order; none when it can't be read.
    Children children(const std::filesystem::path& folder);

    // Entries held now: children, and each folder as one.
    std::size_t held() const;

  private:
    struct Stamp {
        std::uint64_t device = 0, inode = 0;
        std::int64_t size = 0, modified = 0, changed = 0; // time stamps in ns
        bool operator==(const Stamp&) const = default;
    };
    using Used = std::chrono::steady_clock::time_point;
    struct Record {
        Stamp stamp;
        Children children;
        Used used;
        std::list<std::string>::iterator order;
    };

    std::optional<std::vector<Child>> read(const std::filesystem::path& folder) const;
    void store(const std::string& folder, const Stamp& stamp, Children children, Used now);
    void forget(const std::string& folder);
    void drop(std::map<std::string, Record>::iterator record); // under mutex_
    void dropIdle(Used now);                                   // under mutex_

    const std::string leftOut_;
    const std::size_t maxEntries_;
    const std::chrono::milliseconds idle_;

    mutable std::mutex mutex_;
    std::map<std::string, Record> records_; // by local path
    std::list<std::string> order_;          // most recently used first
    std::size_t held_ = 0;
};

} // namespace arvexsim
