/*
 * Answers file system calls from a local folder tree, with 0 or an errno value as the outcome.
 * Calls name things by inode number, or by a parent's number and a name; relative() and pathIn()
 * turn these into local paths, and describe() fills in the node and numbers its path. A number is
 * known only once describe() has seen the path, so a thing must be looked up, listed or made
 * before it can be used by number. The two maps are each other's inverse, with paths relative to
 * folder_, and change together under mutex_.
 */
#include "host/fuse/Trash.hpp"

#include "host/fuse/MetadataCache.hpp"

#include "platform/Crypto.hpp"
#include "platform/Files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace zinth::fuse {

namespace fs = std::filesystem;

namespace {

bool oneComponent(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

} // namespace

Trash::Trash(fs::path folder, uint64_t limit)
    : folder_(std::move(folder)), limit_(limit), name_(".Trash-" + std::to_string(::getuid())) {}

// The path is normalised first, so "/mnt/x/../a" and "/mnt/a" share one folder.
fs::path Trash::folderFor(const fs::path& mountpoint) {
    return platform::files::stateDirectory() / "trash" /
           platform::crypto::hex(platform::crypto::sha256(mountpoint.lexically_normal().string())).substr(0, 16);
}

bool Trash::holds(uint64_t parent, const std::string& name) const {
    return owns(parent) || (parent == MetadataCache::rootIno && name == name_);
}

std::optional<fs::path> Trash::relative(uint64_t ino) const {
    std::lock_guard lock(mutex_);
    auto it = paths_.find(ino);
    if (it == paths_.end()) return std::nullopt;
    // A copy, since the entry may change as soon as the lock is released.
    return it->second;
}

uint64_t Trash::inoFor(const fs::path& relative) {
    std::lock_guard lock(mutex_);
    auto [it, added] = inodes_.emplace(relative, 0);
    if (added) {
        it->second = next_++;
        paths_[it->second] = relative;
    }
    return it->second;
}

void Trash::moved(const fs::path& from, const fs::path& to) {
    std::lock_guard lock(mutex_);
    // The slash keeps a rename of "files/a" from catching "files/ab".
    const auto prefix = from.string() + "/";
    // Collected before anything is erased: the loop below changes the map, and a path renamed to
    // itself still keeps its number.
    std::vector<std::pair<fs::path, uint64_t>> moving;
    for (const auto& [path, ino] : inodes_) {
        const auto text = path.string();
        if (path == from || text.rfind(prefix, 0) == 0) moving.emplace_back(path, ino);
    }
    // What was at the target is replaced: its number goes with it.
    if (auto old = inodes_.find(to); old != inodes_.end()) {
        paths_.erase(old->second);
        inodes_.erase(old);
    }
    for (const auto& [path, ino] : moving) {
        inodes_.erase(path);
        // With "files/a" renamed to "files/b", "files/a/x" leaves "/x", which relative_path()
        // makes "x", giving "files/b/x". For the renamed path itself nothing is left, and joining
        // that would give "files/b/", a different key, so it takes the target as it is.
        const auto now = to / fs::path(path.string().substr(from.string().size())).relative_path();
        const auto target = path == from ? to : now;
        inodes_[target] = ino;
        paths_[ino] = target;
    }
}

int Trash::describe(const fs::path& relative, NodeInfo& node) {
    struct stat st {};
    // Links are not followed: a symbolic link, like a socket or a device, is reported as not
    // there.
    if (::lstat((folder_ / relative).c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return ENOENT;
    node = {};
    node.ino = inoFor(relative);
    node.folder = S_ISDIR(st.st_mode);
    node.writable = true;
    node.size = st.st_size;
    node.modified =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return 0;
}

std::optional<fs::path> Trash::pathIn(uint64_t parent, const std::string& name) const {
    if (!oneComponent(name)) return std::nullopt;
    // The mount's top folder has no entry in the table; the trash folder's name is the one that
    // resolves there.
    if (parent == MetadataCache::rootIno) return name == name_ ? std::optional(folder_ / name) : std::nullopt;
    const auto base = relative(parent);
    if (!base) return std::nullopt;
    return folder_ / *base / name;
}

int Trash::lookup(uint64_t parent, const std::string& name, NodeInfo& node) {
    const auto path = pathIn(parent, name);
    if (!path) return ENOENT;
    // Always there: the user may not add to the mount's top folder, so a program that finds no
    // trash folder could not make one.
    if (parent == MetadataCache::rootIno && ::mkdir(folder_.c_str(), 0700) != 0 && errno == ENOENT) {
        std::error_code ignored;
        fs::create_directories(folder_, ignored);
    }
    // The result is ignored because the folder usually exists already; if it could not be made,
    // describe() reports that.
    if (parent == MetadataCache::rootIno) (void)::mkdir(path->c_str(), 0700);
    return describe(path->lexically_relative(folder_), node);
}

int Trash::getattr(uint64_t ino, NodeInfo& node) {
    const auto path = relative(ino);
    if (!path) return ENOENT;
    return describe(*path, node);
}

int Trash::list(uint64_t folder, std::vector<DirEntry>& entries) {
    const auto path = relative(folder);
    if (!path) return ENOENT;
    std::error_code error;
    for (fs::directory_iterator it(folder_ / *path, error), end; !error && it != end; it.increment(error)) {
        DirEntry entry;
        entry.name = it->path().filename().string();
        // An entry that vanished meanwhile, or is neither file nor folder, is left out without
        // failing the listing.
        if (describe(*path / entry.name, entry.node) == 0) entries.push_back(std::move(entry));
    }
    return error ? error.value() : 0;
}

int Trash::mkdir(uint64_t parent, const std::string& name, NodeInfo& node) {
    const auto path = pathIn(parent, name);
    if (!path) return EPERM;
    std::error_code ignored;
    if (parent == MetadataCache::rootIno) fs::create_directories(folder_, ignored);
    if (::mkdir(path->c_str(), 0700) != 0) return errno;
    return describe(path->lexically_relative(folder_), node);
}

int Trash::create(uint64_t parent, const std::string& name, int flags, NodeInfo& node, int& fd) {
    const auto path = pathIn(parent, name);
    if (!path || parent == MetadataCache::rootIno) return EPERM;
    // A symbolic link under this name makes the open fail, whatever flags the caller passed.
    fd = ::open(path->c_str(), (flags & ~O_NOFOLLOW) | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    if (const int error = describe(path->lexically_relative(folder_), node)) {
        ::close(fd);
        return error;
    }
    return 0;
}

int Trash::open(uint64_t ino, int flags, int& fd) {
    const auto path = relative(ino);
    if (!path) return ENOENT;
    // Opening by number never makes a file: one deleted meanwhile gives ENOENT, and no mode is
    // needed here.
    fd = ::open((folder_ / *path).c_str(), (flags & ~(O_CREAT | O_EXCL)) | O_NOFOLLOW | O_CLOEXEC);
    return fd < 0 ? errno : 0;
}

int Trash::truncate(uint64_t ino, off_t size) {
    const auto path = relative(ino);
    if (!path) return ENOENT;
    return ::truncate((folder_ / *path).c_str(), size) == 0 ? 0 : errno;
}

int Trash::unlink(uint64_t parent, const std::string& name) {
    const auto path = pathIn(parent, name);
    if (!path || parent == MetadataCache::rootIno) return EPERM;
    // The table keeps the path, so a file made here later under the same name gets the same
    // number.
    return ::unlink(path->c_str()) == 0 ? 0 : errno;
}

int Trash::rmdir(uint64_t parent, const std::string& name) {
    const auto path = pathIn(parent, name);
    if (!path) return ENOENT;
    // The trash folder itself may go too, when empty; the next lookup() makes it again.
    return ::rmdir(path->c_str()) == 0 ? 0 : errno;
}

int Trash::rename(uint64_t parent, const std::string& name, uint64_t newParent, const std::string& newName,
                  unsigned flags) {
    const auto from = pathIn(parent, name), to = pathIn(newParent, newName);
    if (!from || !to || parent == MetadataCache::rootIno || newParent == MetadataCache::rootIno) return EPERM;
    // Exchanging two names is refused with the other flags: moved() carries numbers one way and
    // drops the target's.
    if (flags & ~RENAME_NOREPLACE) return EINVAL;
    if ((flags & RENAME_NOREPLACE) && ::access(to->c_str(), F_OK) == 0) return EEXIST;
    if (::rename(from->c_str(), to->c_str()) != 0) return errno;
    // Only after the rename succeeded, so a failed one leaves every number on its old path.
    moved(from->lexically_relative(folder_), to->lexically_relative(folder_));
    return 0;
}

} // namespace zinth::fuse
