/*
 * Builds ranged reads, the choice of a free name and lock names on top of the calls a backend
 * supplies. The base `fetchRange` streams a fetched copy and `readRange` a file already on disk,
 * both through `handOver`. `freePath` only finds a name and reserves nothing, so a writer must
 * hold the lock named by `folderLockName` from before that call until the item is written.
 */
#include "extension/PhoneBackend.hpp"

#include "ArvexKit/FileName.hpp"
#include "platform/FileDescriptor.hpp"
#include "platform/Task.hpp"
#include "platform/Unicode.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <unordered_set>
#include <vector>

namespace zinth {

namespace {

// Hands `fd`'s bytes from `offset` (`length` of them, or to the end) to `take`.
void handOver(int fd, uint64_t offset, std::optional<uint64_t> length, const PhoneBackend::TakeBytes& take) {
    std::vector<char> buffer(std::size_t(256) << 10);
    uint64_t position = offset;
    while (!length || position < offset + *length) {
        platform::checkCancellation();
        std::size_t want = buffer.size();
        // With a length of 300 KiB the reads ask for at most 256 KiB and then the remaining 44.
        // Short reads are fine, as `position` advances by what actually arrived.
        if (length) want = static_cast<std::size_t>(std::min<uint64_t>(want, offset + *length - position));
        const auto n = ::pread(fd, buffer.data(), want, static_cast<off_t>(position));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read the file");
        // The file may end before the requested range does; `take` then simply gets fewer bytes.
        if (n == 0) break;
        take(position, buffer.data(), static_cast<std::size_t>(n));
        position += static_cast<uint64_t>(n);
    }
}

} // namespace

// Ignores the requested range and hands over the whole file from 0; the position passed with each
// piece tells the caller where it belongs. The fetched copy is removed on every way out.
std::optional<uint64_t> PhoneBackend::fetchRange(const std::string& path, uint64_t, std::optional<uint64_t>,
                                                 const TakeBytes& take) const {
    const auto file = fetch(path);
    struct Removed {
        std::filesystem::path file;
        ~Removed() {
            std::error_code ignored;
            std::filesystem::remove_all(file, ignored);
        }
    } removed{file};
    platform::FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw std::system_error(errno, std::generic_category(), "cannot read the fetched file");
    handOver(fd.get(), 0, std::nullopt, take);
    return std::filesystem::file_size(file);
}

std::optional<uint64_t> PhoneBackend::readRange(const std::filesystem::path& file, uint64_t offset,
                                                std::optional<uint64_t> length, const TakeBytes& take) {
    platform::FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        throw std::filesystem::filesystem_error("cannot open", file, std::error_code(errno, std::generic_category()));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        throw std::filesystem::filesystem_error("cannot read", file, std::error_code(errno, std::generic_category()));
    if (S_ISDIR(info.st_mode))
        throw std::filesystem::filesystem_error("cannot read a folder as a file", file,
                                                std::error_code(EISDIR, std::generic_category()));
    handOver(fd.get(), offset, length, take);
    // The size of the whole file, not the number of bytes handed over.
    return static_cast<uint64_t>(info.st_size);
}

std::string PhoneBackend::freePath(const std::string& name, const std::string& folder) const {
    // A drive path never starts with "/".
    auto within = [&folder](const std::string& name) { return folder.empty() ? name : folder + "/" + name; };
    // The wanted name is nearly always the answer, and its stat needs nothing from the listing:
    // both are asked at once, so a new item waits for one exchange fewer.
    platform::Task<bool> wantedTaken([this, path = within(name)] { return stat(path).has_value(); });
    // Lowercased so that names differing only in case clash: "Photo.JPG" counts as taken when
    // "photo.jpg" exists.
    std::unordered_set<std::string> taken;
    for (const auto& entry : list(folder))
        taken.insert(platform::unicode::lowercased(entry.name));
    return within(arvex::FileName::unclaimed(name, [&](const std::string& candidate) {
        if (taken.contains(platform::unicode::lowercased(candidate))) return true;
        // Reached only for names the listing does not hold. The wanted name waits for the stat
        // already under way; other candidates are asked for now.
        return candidate == name ? wantedTaken.value() : stat(within(candidate)).has_value();
    }));
}

std::string PhoneBackend::folderLockName(const std::string& folder) const {
    // One spelling per folder: "Inbox/a/" and "Inbox//a" are the same place.
    std::string canonical;
    std::size_t start = 0;
    while (start <= folder.size()) {
        auto end = folder.find('/', start);
        if (end == std::string::npos) end = folder.size();
        if (end > start) {
            if (!canonical.empty()) canonical += '/';
            canonical.append(folder, start, end - start);
        }
        start = end + 1;
    }
    // Processes exclude each other only if they build exactly this text. The storage name keeps
    // equal folders on different drives apart.
    return "zinth folder\n" + storageName() + "\n" + canonical;
}

} // namespace zinth
