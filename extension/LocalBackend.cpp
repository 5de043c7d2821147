/*
 * Serves drive paths from a folder on this machine. Operations that take a drive path turn it into
 * a `Location` through `locate`, which does the checking, and then use ordinary file calls on the
 * result. `entryOf` builds the entries that `listAll`, `list` and `stat` return, while `copyFile`
 * moves the bytes for both `fetch` and `upload`, and `copyFolder` builds folder copies on top of
 * it. The methods share only `root_`, which `locate` resolves afresh each time, so they need no
 * order among themselves.
 */
#include "extension/LocalBackend.hpp"

#include "platform/FileDescriptor.hpp"

#include "platform/Files.hpp"
#include "platform/Iso8601.hpp"
#include "platform/Task.hpp"
#include "platform/UUID.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace zinth {

namespace fs = std::filesystem;

namespace {

// The generic category lets callers compare the code with `std::errc` values, as `delete_` does to
// recognise a missing root.
[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Compares text only, so both paths must already be resolved. The character after the prefix has
// to be a slash: "/srv/drive" holds "/srv/drive/a" but not "/srv/drive2". A root of "/" needs its
// own case because its slash is already part of the prefix.
bool within(const fs::path& root, const fs::path& resolved) {
    const auto& r = root.native();
    const auto& p = resolved.native();
    if (p == r) return true;
    if (r == "/") return !p.empty() && p.front() == '/';
    return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

// Whether following every link of `local` still ends inside `root`.
bool staysInside(const fs::path& root, const fs::path& local) {
    // The weak form resolves the part that exists and keeps the rest, so the target of an upload
    // can be checked before it is there. A path that cannot be resolved counts as outside.
    std::error_code ec;
    auto resolved = fs::weakly_canonical(local, ec);
    return !ec && within(root, resolved);
}

// Uses the `stat` that follows links, so a link is reported with its target's kind, size and date.
// A dangling link or an entry that has just vanished gives nullopt.
std::optional<arvex::FileEntry> entryOf(const fs::path& local, const std::string& drivePath) {
    struct stat st {};
    if (::stat(local.c_str(), &st) != 0) return std::nullopt;
    arvex::FileEntry entry;
    auto slash = drivePath.rfind('/');
    entry.name = slash == std::string::npos ? drivePath : drivePath.substr(slash + 1);
    // The root has an empty drive path and so no last component; it takes the local folder's name
    // instead.
    if (drivePath.empty()) entry.name = local.filename().string();
    entry.path = drivePath;
    entry.isDir = S_ISDIR(st.st_mode);
    if (!S_ISDIR(st.st_mode)) entry.size = static_cast<int64_t>(st.st_size);
    entry.modifiedAt = platform::iso8601::format(std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec));
    return entry;
}

// Copies the bytes of `from` into `to`, which must not exist yet and is created with `mode`.
void copyFile(const fs::path& from, const fs::path& to, mode_t mode) {
    platform::FileDescriptor source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0) fail("cannot open", from, errno);
    struct stat st {};
    if (::fstat(source.get(), &st) != 0) fail("cannot read", from, errno);
    // Opening a folder read-only succeeds, so it has to be refused here, before the target is
    // created.
    if (S_ISDIR(st.st_mode)) fail("cannot copy a folder as a file", from, EISDIR);

    // O_EXCL refuses an existing file or link at `to`. It also proves that this call made the
    // file, which is what entitles the cleanup below to remove it.
    platform::FileDescriptor target(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (target.get() < 0) fail("cannot create", to, errno);
    try {
        if (const auto failed = platform::files::copyBytes(source.get(), target.get()))
            fail(failed->reading ? "cannot read" : "cannot write", failed->reading ? from : to, failed->error);
        // The bytes must reach the disk before `upload` renames the copy into place; otherwise a
        // crash could leave the new name on incomplete contents. Closing is checked too, since a
        // write error may surface only then.
        if (::fsync(target.get()) != 0) fail("cannot write", to, errno);
        if (!target.closeReportingFailure()) fail("cannot write", to, errno);
    } catch (...) {
        std::error_code ignored;
        fs::remove(to, ignored);
        throw;
    }
}

// A folder copy that takes only what lies inside `root`; links to folders are not followed, so
// a loop of links cannot recurse forever.
void copyFolder(const fs::path& root, const fs::path& from, const fs::path& to) {
    // Fails if `to` exists, so a copy never merges into another folder. A failure further down
    // leaves a partial tree, which `fetch` removes.
    if (::mkdir(to.c_str(), 0700) != 0) fail("cannot create", to, errno);
    for (const auto& child : fs::directory_iterator(from)) {
        platform::checkCancellation();
        const auto target = to / child.path().filename();
        if (child.is_symlink()) {
            // `is_directory` looks through the link, so links to folders are dropped here. A link
            // to a file becomes a regular file holding the target's bytes.
            if (!staysInside(root, child.path()) || child.is_directory()) continue;
            copyFile(child.path(), target, 0600);
        } else if (child.is_directory()) {
            copyFolder(root, child.path(), target);
        } else {
            copyFile(child.path(), target, 0600);
        }
    }
}

} // namespace

LocalBackend::LocalBackend(fs::path root) : root_(std::move(root)) {}

// Splits at slashes and drops empty components: "Inbox//a/" gives the path "Inbox/a" and the local
// file root/Inbox/a. An empty path gives the root itself. The item need not exist, but the root
// must.
LocalBackend::Location LocalBackend::locate(const std::string& path) const {
    // System calls stop reading at a NUL, so they would act on a shorter path than the one checked
    // here.
    if (path.find('\0') != std::string::npos) fail("not a drive path", root_, EINVAL);
    if (!path.empty() && path.front() == '/') fail("not a drive path", path, EINVAL);

    // Throws if the root is missing; `delete_` depends on that error.
    Location location{fs::canonical(root_), {}, {}};
    location.local = location.root;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        auto part = path.substr(start, end - start);
        start = end + 1;
        if (part.empty()) continue;
        if (part == "." || part == "..") fail("not a drive path", path, EINVAL);
        location.local /= part;
        if (!location.path.empty()) location.path += '/';
        location.path += part;
    }
    if (!staysInside(location.root, location.local)) fail("leads outside the drive", location.local, EACCES);
    return location;
}

// The tops themselves get no entry: a top "Inbox" holding a/b.txt yields "Inbox/a" and then
// "Inbox/a/b.txt". A top that is refused or cannot be read adds nothing and does not stop the
// others.
std::vector<arvex::FileEntry> LocalBackend::listAll(const std::vector<std::string>& tops) const {
    std::vector<arvex::FileEntry> entries;
    // Pre-order, like a recursive directory enumerator: a folder comes before its contents.
    auto walk = [&entries](auto& self, const fs::path& root, const fs::path& folder, const std::string& path) -> void {
        platform::checkCancellation();
        std::error_code ec;
        fs::directory_iterator children(folder, ec);
        if (ec) return; // unreadable folders are passed over
        // An error while advancing ends this folder's listing but keeps the entries gathered so
        // far.
        for (auto it = fs::begin(children); it != fs::end(children); it.increment(ec)) {
            if (ec) break;
            const auto& child = *it;
            std::error_code linkError;
            const bool isLink = child.is_symlink(linkError);
            if (isLink && !staysInside(root, child.path())) continue;
            const auto childPath = path + "/" + child.path().filename().string();
            auto entry = entryOf(child.path(), childPath);
            if (!entry) continue;
            // Decided before the entry is moved into the list, after which it must not be read.
            const bool descend = !isLink && entry->isFolder();
            entries.push_back(std::move(*entry));
            if (descend) self(self, root, child.path(), childPath);
        }
    };
    for (const auto& top : tops) {
        Location location;
        try {
            location = locate(top);
        } catch (const fs::filesystem_error&) {
            continue;
        }
        if (location.path.empty()) continue; // "" or "/" is not a top
        walk(walk, location.root, location.local, location.path);
    }
    return entries;
}

// Covers one level and, unlike `listAll`, throws when the folder cannot be opened.
std::vector<arvex::FileEntry> LocalBackend::list(const std::string& path) const {
    auto location = locate(path);
    std::vector<arvex::FileEntry> entries;
    for (const auto& child : fs::directory_iterator(location.local)) {
        std::error_code ec;
        if (child.is_symlink(ec) && !staysInside(location.root, child.path())) continue;
        auto name = child.path().filename().string();
        // Children of the root get their bare name, "Inbox" rather than "/Inbox", which `locate`
        // would refuse.
        auto entry = entryOf(child.path(), location.path.empty() ? name : location.path + "/" + name);
        if (entry) entries.push_back(std::move(*entry));
    }
    return entries;
}

std::optional<arvex::FileEntry> LocalBackend::stat(const std::string& path) const {
    try {
        auto location = locate(path);
        return entryOf(location.local, location.path);
    } catch (const fs::filesystem_error&) {
        return std::nullopt;
    }
}

// The caller owns the returned copy and has to remove it. The random prefix keeps two fetches of
// the same item apart, and the item's name stays at the end.
fs::path LocalBackend::fetch(const std::string& path) const {
    auto location = locate(path);
    auto name = location.local.filename().string();
    auto destination = platform::files::temporaryDirectory() / (platform::UUID::random().string() + "-" + name);
    std::error_code ec;
    if (fs::is_directory(location.local, ec)) {
        try {
            copyFolder(location.root, location.local, destination);
        } catch (...) {
            // `copyFolder` leaves its partial tree behind on failure; `copyFile` removes its own
            // file, so the other branch needs no cleanup.
            fs::remove_all(destination, ec);
            throw;
        }
    } else {
        // The copy is the user's file in a shared temporary folder: owner only.
        copyFile(location.local, destination, 0600);
    }
    return destination;
}

std::optional<uint64_t> LocalBackend::fetchRange(const std::string& path, uint64_t offset,
                                                 std::optional<uint64_t> length, const TakeBytes& take) const {
    // Reads the file in place, avoiding the full temporary copy that the base class would make.
    return readRange(locate(path).local, offset, length, take);
}

void LocalBackend::upload(const fs::path& local, const std::string& path) const {
    auto location = locate(path);
    // For the root, `parent_path` below would put the temporary file outside the drive.
    if (location.path.empty()) fail("cannot replace the drive's root", location.local, EISDIR);

    struct stat source {};
    if (::stat(local.c_str(), &source) != 0) fail("cannot read", local, errno);
    if (S_ISDIR(source.st_mode)) fail("cannot upload a folder", local, EISDIR);

    const auto folder = location.local.parent_path();
    // Hidden, so the drive never shows a half-written file.
    const auto temporary =
        folder / ("." + location.local.filename().string() + "." + platform::UUID::random().string() + ".upload");
    // Only the permission bits are carried over, and the process's umask still applies. Sharing
    // the destination's folder keeps the rename within one directory, so it replaces the old file
    // in a single step.
    copyFile(local, temporary, source.st_mode & 0777);
    if (::rename(temporary.c_str(), location.local.c_str()) != 0) {
        // Saved first because removing the temporary file can change errno.
        int error = errno;
        std::error_code ignored;
        fs::remove(temporary, ignored);
        fail("cannot replace", location.local, error);
    }
    // Make the rename itself durable; the new file is complete either way.
    platform::FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() >= 0) ::fsync(directory.get());
}

void LocalBackend::makeFolder(const std::string& path) const {
    auto location = locate(path);
    // Creates missing parents as well, and an existing folder is no error.
    fs::create_directories(location.local);
}

void LocalBackend::delete_(const std::string& path) const {
    Location location;
    try {
        location = locate(path);
    } catch (const fs::filesystem_error& error) {
        // Without its root the whole drive, and so the item, is gone already.
        if (error.code() == std::errc::no_such_file_or_directory) return;
        throw;
    }
    if (location.path.empty()) fail("cannot delete the drive's root", location.local, EPERM);
    std::error_code ignored;
    // If the path's last component is a link, the link is removed and its target stays, because
    // `local` keeps links unresolved.
    fs::remove_all(location.local, ignored); // already gone counts as deleted
}

// `folderLockName` builds on this text, so resolving links gives two spellings of the same root
// the same lock.
std::string LocalBackend::storageName() const {
    std::error_code ec;
    auto resolved = fs::weakly_canonical(root_, ec);
    return "local " + (ec ? root_ : resolved).string();
}

} // namespace zinth
