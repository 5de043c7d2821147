#include "host/common/TemporaryFile.hpp"

#include "platform/FileDescriptor.hpp"
#include "platform/Files.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace zinth::host {

namespace fs = std::filesystem;

namespace {

// Paths owned by TemporaryFile objects; moves between objects keep the path listed.
std::mutex ownedMutex;
std::multiset<std::string>& owned() {
    static std::multiset<std::string> paths;
    return paths;
}

void own(const fs::path& path) {
    if (path.empty()) return;
    std::lock_guard lock(ownedMutex);
    owned().insert(path.string());
}

void disown(const fs::path& path) {
    if (path.empty()) return;
    std::lock_guard lock(ownedMutex);
    if (auto it = owned().find(path.string()); it != owned().end()) owned().erase(it);
}

[[noreturn]] void fail(const char* what, const fs::path& from, const fs::path& to, int error) {
    throw fs::filesystem_error(what, from, to, std::error_code(error, std::generic_category()));
}

// 0 or the errno of the rename. Without `replace`, an existing `to` is refused by the rename
// itself, so nothing created meanwhile is ever replaced.
int renameFile(const fs::path& from, const fs::path& to, bool replace) {
    if (replace) return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without RENAME_NOREPLACE: link refuses an existing name as well.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

// Copies `from` into a new file of ours next to `destination` and gives it.
TemporaryFile stageNextTo(const fs::path& from, const fs::path& destination) {
    const auto folder = destination.parent_path().empty() ? fs::path(".") : destination.parent_path();
    std::string pattern = (folder / ("." + destination.filename().string() + ".zinth-partial-XXXXXX")).string();
    // mkostemp creates with O_EXCL: it never opens an existing file, nor follows a link.
    platform::FileDescriptor target(::mkostemp(pattern.data(), O_CLOEXEC));
    if (target.get() < 0) fail("cannot create a file next to the destination", from, destination, errno);
    TemporaryFile staged{fs::path(pattern)};

    platform::FileDescriptor source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0) fail("cannot read the downloaded file", from, destination, errno);
    struct stat st {};
    if (::fstat(source.get(), &st) == 0) ::fchmod(target.get(), st.st_mode & 07777);
    if (const auto failed = platform::files::copyBytes(source.get(), target.get())) {
        if (failed->reading) fail("cannot read the downloaded file", from, destination, failed->error);
        fail("cannot write next to the destination", from, destination, failed->error);
    }
    if (::fsync(target.get()) != 0 || !target.closeReportingFailure()) {
        fail("cannot write next to the destination", from, destination, errno);
    }
    return staged;
}

} // namespace

TemporaryFile::TemporaryFile(fs::path path) : path_(std::move(path)) {
    own(path_);
}

TemporaryFile::~TemporaryFile() {
    if (!path_.empty()) {
        // A fetch may hand over a copy of a whole folder.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
        disown(path_);
    }
}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
    if (this != &other) {
        TemporaryFile old(std::move(*this));
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

fs::path TemporaryFile::release() {
    disown(path_);
    return std::exchange(path_, {});
}

void TemporaryFile::moveTo(const fs::path& destination, bool replace) {
    int error = renameFile(path_, destination, replace);
    if (error == EXDEV) {
        auto staged = stageNextTo(path_, destination);
        error = renameFile(staged.path(), destination, replace);
        if (error) fail("cannot move the downloaded file", path_, destination, error);
        staged.release();
        std::error_code ignored;
        fs::remove(path_, ignored);
    } else if (error) {
        fail("cannot move the downloaded file", path_, destination, error);
    }
    disown(path_);
    path_.clear();
}

void TemporaryFile::removeAllNow() {
    std::lock_guard lock(ownedMutex);
    for (const auto& path : owned())
        ::unlink(path.c_str());
    owned().clear();
}

} // namespace zinth::host
