/*
 * Finds the user's folders from the environment, and reads, copies and replaces files through
 * POSIX calls. The folder getters start from xdgBase, and the program's own folders then pass
 * through ownDirectory, which tries to create them. Atomic writes fill a hidden sibling whose name
 * pattern removeStrayTemporaries recognises later, so the two must change together. Some failures
 * become exceptions through fail(), while reading and copying return them as values.
 */
#include "platform/Files.hpp"

#include "platform/FileDescriptor.hpp"
#include "platform/Task.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace platform::files {

namespace fs = std::filesystem;

namespace {

const std::chrono::system_clock::time_point started = std::chrono::system_clock::now();

// Takes its code from errno, so it must directly follow the system call that failed.
[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

fs::path homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

// The XDG rule: an unset, empty or relative value is ignored in favour of the default.
fs::path xdgBase(const char* variable, const char* fallbackBelowHome) {
    if (const char* value = std::getenv(variable); value && value[0] == '/') return value;
    // With HOME=/home/u, XDG_DATA_HOME=data is relative, so the result is /home/u/.local/share.
    return homeDirectory() / fallbackBelowHome;
}

fs::path ownDirectory(const fs::path& dir) {
    try {
        createDirectories(dir, 0700);
    } catch (const std::exception&) {
        // Callers find out when they use the folder, with the error of that use.
    }
    return dir;
}

bool isSafeGroupName(const std::string& name) {
    // Refusing a leading dot rules out "." and ".." as well as hidden names.
    if (name.empty() || name.size() > 255 || name.front() == '.') return false;
    for (unsigned char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                  c == '_';
        if (!ok) return false;
    }
    return true;
}

// write() may take only a part: of 10 bytes with 4 taken, the view shrinks to the last 6 and the
// loop goes on. On false, errno still holds the reason for the caller.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

} // namespace

fs::path temporaryDirectory() {
    if (const char* dir = std::getenv("TMPDIR"); dir && *dir) return dir;
    return "/tmp";
}

fs::path configHome() {
    return xdgBase("XDG_CONFIG_HOME", ".config");
}

fs::path dataHome() {
    return xdgBase("XDG_DATA_HOME", ".local/share");
}

fs::path applicationSupportDirectory() {
    return ownDirectory(dataHome() / "zinth");
}

fs::path stateDirectory() {
    return ownDirectory(xdgBase("XDG_STATE_HOME", ".local/state") / "zinth");
}

fs::path cacheDirectory() {
    return ownDirectory(xdgBase("XDG_CACHE_HOME", ".cache") / "zinth");
}

std::optional<fs::path> containerURL(const std::string& groupIdentifier) {
    // The name comes from the environment: it must stay one component below groups/.
    if (!isSafeGroupName(groupIdentifier)) return std::nullopt;
    return ownDirectory(dataHome() / "zinth" / "groups" / groupIdentifier);
}

// Works from the top down: /a/b tries /, then /a, then /a/b. Only folders made here get the mode;
// existing ones keep theirs.
void createDirectories(const fs::path& dir, mode_t mode) {
    // Nearly always there already: one look instead of a mkdir and a stat per component.
    if (struct stat st{}; ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    fs::path partial;
    for (const auto& part : dir.lexically_normal()) {
        // A path ending in a slash yields an empty last element, which names no further folder.
        if (part.empty()) continue;
        partial /= part;
        if (::mkdir(partial.c_str(), mode) == 0) {
            // mkdir's mode passes through the umask; ours must not depend on it.
            if (::chmod(partial.c_str(), mode) != 0) fail("Could not set the mode of " + partial.string());
            continue;
        }
        // Another process may have made the folder since the first look, so finding one here
        // counts as success. stat follows links, so a link to a folder passes too.
        if (errno == EEXIST) {
            struct stat st {};
            if (::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            errno = ENOTDIR;
        }
        fail("Could not create the folder " + partial.string());
    }
}

std::optional<CopyFailure> copyBytes(int source, int target) {
    // One block on the heap serves the whole copy, so memory use does not grow with the source.
    std::vector<char> buffer(1 << 20);
    for (;;) {
        checkCancellation();
        const ssize_t got = ::read(source, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return CopyFailure{true, errno};
        if (got == 0) return std::nullopt;
        // A short write leaves part of the block: with 1000 bytes read and 600 written, the next
        // call passes 400 from offset 600.
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(target, buffer.data() + done, static_cast<size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) return CopyFailure{false, errno};
            done += put;
        }
    }
}

void writeAtomically(const fs::path& file, std::string_view bytes, mode_t mode) {
    writeAtomically(
        file, [bytes](const ByteSink& write) { write(bytes); }, mode);
}

void writeAtomically(const fs::path& file, const std::function<void(const ByteSink& write)>& produce, mode_t mode) {
    fs::path dir = file.parent_path();
    if (dir.empty()) dir = ".";
    // The temporary shares the target's folder because rename() cannot cross file systems. For
    // d/notes the pattern is d/.notes.tmp-XXXXXX.
    std::string pattern = (dir / ("." + file.filename().string() + ".tmp-XXXXXX")).string();
    // mkostemp overwrites the six X in place, so it needs a writable, null-terminated copy; the
    // later rename and unlink use the resulting name.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    FileDescriptor fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd) fail("Could not create a temporary file next to " + file.string());
    try {
        // Set before any content arrives, and unlike a mode given at creation, not reduced by the
        // umask.
        if (::fchmod(fd.get(), mode) != 0) fail("Could not set the mode of " + file.string());
        produce([&](std::string_view bytes) {
            if (!writeAll(fd.get(), bytes)) fail("Could not write " + file.string());
        });
        // The data must reach the disk before the rename, or a crash could leave the final name on
        // incomplete contents. Closing first also lets a late write error stop the replacement.
        if (::fsync(fd.get()) != 0) fail("Could not flush " + file.string());
        fd.close("Could not write " + file.string());
        if (::rename(name.data(), file.c_str()) != 0) fail("Could not replace " + file.string());
    } catch (...) {
        ::unlink(name.data());
        // The rename is the last step in the block that can throw, so on this path the target has
        // not been replaced.
        throw;
    }
    // The rename itself is durable only once the folder is flushed.
    if (FileDescriptor folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder) ::fsync(folder.get());
}

std::chrono::system_clock::time_point processStartTime() {
    return started;
}

void removeStrayTemporaries(const fs::path& file, std::optional<std::chrono::system_clock::time_point> changedBefore) {
    fs::path dir = file.parent_path();
    if (dir.empty()) dir = ".";
    const std::string prefix = "." + file.filename().string() + ".tmp-";
    std::error_code error;
    // Any error, a missing folder included, ends the loop quietly.
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // The exact length keeps other files' temporaries out: for a file named "a" the prefix
        // .a.tmp- has 7 characters, so only names of 13 pass.
        if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
        if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                         [](unsigned char c) { return std::isalnum(c); }))
            continue;
        struct stat st {};
        // lstat judges the entry itself, so a symbolic link with a matching name is left alone.
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (changedBefore) {
            const auto changed =
                std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
            // A file changed at exactly the given time is kept, as it may belong to a write still
            // running.
            if (changed >= *changedBefore) continue;
        }
        ::unlink(it->path().c_str());
    }
}

std::optional<std::string> readFile(const fs::path& file) {
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string bytes;
    char buffer[65536];
    while (true) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            // What was read so far is dropped, so a caller never takes a partial file for a whole
            // one. A folder ends here too: it opens, but cannot be read.
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    // An empty file gives an empty string, which differs from nothing.
    return bytes;
}

fs::path makeTemporaryFile(std::string_view prefix, std::string_view suffix) {
    std::string name(prefix);
    std::string tail(suffix);
    // Both parts come from callers' data at times; neither may leave the temporary folder.
    for (auto* part : {&name, &tail})
        for (char& c : *part)
            if (c == '/' || c == '\0') c = '_';
    // Prefix "a/b" and suffix ".txt" give a_b-XXXXXX.txt; mkostemps is told the suffix length, 4,
    // to find the X before it.
    std::string pattern = (temporaryDirectory() / (name + "-XXXXXX" + tail)).string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // The descriptor closes as soon as the condition is evaluated; the file stays, and removing it
    // is up to the caller.
    if (!FileDescriptor(::mkostemps(buffer.data(), static_cast<int>(tail.size()), O_CLOEXEC)))
        fail("Could not create a temporary file in " + temporaryDirectory().string());
    return fs::path(buffer.data());
}

} // namespace platform::files
