/*
 * Lists a folder's children and remembers the list under the folder's path. children() stats the
 * folder, answers from the record when the stamp matches, and otherwise reads the disk and stores
 * or forgets the result. records_, order_ and held_ describe the same set and change together
 * under mutex_.
 */
#include "sim/FolderCache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>

namespace fs = std::filesystem;

namespace arvexsim {

namespace {

std::int64_t nanoseconds(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// Whether a read that began at `start` (ns, on the clock file systems stamp with) saw the folder
// as its time stamps say: any later change then moves a stamp past them. The margin outlasts a
// coarse clock's tick; a whole second suggests a file system that keeps no finer stamps.
bool settled(const struct stat& info, std::int64_t start) {
    auto margin = [](const struct timespec& stamp) -> std::int64_t {
        return stamp.tv_nsec == 0 ? 2'000'000'000 : 50'000'000;
    };
    // A folder changed at 10.30 s is settled for reads from 10.35 s on; one stamped exactly 10 s
    // only from 12 s.
    return start >= nanoseconds(info.st_mtim) + margin(info.st_mtim) &&
           start >= nanoseconds(info.st_ctim) + margin(info.st_ctim);
}

// Shared empty list, so a failed read still returns a pointer that can be dereferenced.
const FolderCache::Children none = std::make_shared<const std::vector<FolderCache::Child>>();

} // namespace

FolderCache::FolderCache(std::string leftOut, std::size_t maxEntries, std::chrono::milliseconds idle)
    : leftOut_(std::move(leftOut)), maxEntries_(maxEntries), idle_(idle) {}

FolderCache::Children FolderCache::children(const fs::path& folder) {
    struct timespec start {};
    ::clock_gettime(CLOCK_REALTIME, &start);
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return none;
    // Taken before the read: if the folder changes in between, the record carries the older stamp
    // and the next stat no longer matches it.
    const Stamp stamp{info.st_dev, info.st_ino, info.st_size, nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex_);
        dropIdle(now);
        if (auto it = records_.find(folder.native()); it != records_.end() && it->second.stamp == stamp) {
            it->second.used = now;
            // splice moves the node without invalidating the iterator kept in the record.
            order_.splice(order_.begin(), order_, it->second.order);
            return it->second.children;
        }
    }
    auto fresh = read(folder);
    if (!fresh) return none;
    auto children = std::make_shared<const std::vector<Child>>(std::move(*fresh));
    if (settled(info, nanoseconds(start)))
        store(folder.native(), stamp, children, now);
    else
        forget(folder.native());
    return children;
}

std::size_t FolderCache::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

std::optional<std::vector<FolderCache::Child>> FolderCache::read(const fs::path& folder) const {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
    if (!dir) return std::nullopt;
    std::vector<Child> children;
    while (const auto* next = ::readdir(dir.get())) {
        std::string_view name = next->d_name;
        if (name == "." || name == ".." || name.starts_with(leftOut_)) continue;
        unsigned char type = next->d_type;
        if (type == DT_UNKNOWN) {
            struct stat own {};
            // Not following links keeps a link a DT_LNK. An entry that vanished since readdir is
            // skipped.
            if (::fstatat(::dirfd(dir.get()), next->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISLNK(own.st_mode) ? DT_LNK : S_ISDIR(own.st_mode) ? DT_DIR : DT_REG;
        }
        children.push_back({std::string(name), type});
    }
    std::sort(children.begin(), children.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
    return children;
}

void FolderCache::store(const std::string& folder, const Stamp& stamp, Children children, Used now) {
    std::lock_guard lock(mutex_);
    if (auto it = records_.find(folder); it != records_.end()) drop(it);
    // A folder too big to fit alone is not kept, or the loop below would empty the whole cache for
    // it. With a limit of 300,000, 299,999 children still fit.
    if (1 + children->size() > maxEntries_) return;
    held_ += 1 + children->size();
    order_.push_front(folder);
    records_.emplace(folder, Record{stamp, std::move(children), now, order_.begin()});
    while (held_ > maxEntries_)
        drop(records_.find(order_.back()));
}

void FolderCache::forget(const std::string& folder) {
    std::lock_guard lock(mutex_);
    if (auto it = records_.find(folder); it != records_.end()) drop(it);
}

// The record is erased last because the two lines before it read its child count and list
// position.
void FolderCache::drop(std::map<std::string, Record>::iterator record) {
    held_ -= 1 + record->second.children->size();
    order_.erase(record->second.order);
    records_.erase(record);
}

void FolderCache::dropIdle(Used now) {
    while (!order_.empty()) {
        auto oldest = records_.find(order_.back());
        // The list is in order of use, so the first record still fresh ends the search.
        if (now - oldest->second.used <= idle_) break;
        drop(oldest);
    }
}

} // namespace arvexsim
