/*
 * Looks up what is mounted at a path in the kernel's table, and unmounts by running fusermount3
 * with its standard error piped back as the failure text. typeAt compares path text and doesn't
 * touch the mount point, so a mount whose daemon hangs can't block it. unmount reads the pipe to
 * its end before it reaps the child, and returns empty text only on success.
 */
#include "host/fuse/MountTable.hpp"

#include "host/common/ChildProcess.hpp"
#include "platform/FileDescriptor.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace zinth::fuse {

namespace {

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string unescape(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Decodes only a backslash with three octal digits after it: \040 becomes character 32, a
        // space. Anything else is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const auto digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                out += static_cast<char>(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

} // namespace

std::optional<std::string> MountTable::typeAt(const std::filesystem::path& path) {
    std::ifstream table("/proc/self/mountinfo");
    const auto wanted = path.lexically_normal().string();
    std::optional<std::string> type;
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        if (unescape(point) != wanted) continue;
        // The number of optional fields before the separator varies, so the type is found by the
        // separator and not by counting columns.
        const auto separator = line.find(" - ");
        if (separator == std::string::npos) continue;
        std::istringstream rest(line.substr(separator + 3));
        std::string fsType;
        rest >> fsType;
        type = fsType;
    }
    return type;
}

std::string MountTable::unmount(const std::filesystem::path& path, bool lazy) {
    std::vector<std::string> argv = {"fusermount3", "-u", "-q"};
    if (lazy) argv.push_back("-z");
    // Ends the options, so a path starting with a dash is still taken as a path.
    argv.push_back("--");
    argv.push_back(path.string());
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::strerror(errno);
    platform::FileDescriptor hearing(pipeFds[0]);
    pid_t pid = -1;
    {
        // Closed at the end of this block: while this process kept the writing end open, the read
        // loop below would wait forever for the end of the pipe.
        platform::FileDescriptor telling(pipeFds[1]);
        host::ChildProcess::Options options;
        options.descriptors = {{STDERR_FILENO, telling.get()}};
        try {
            pid = host::ChildProcess::start(argv, options);
        } catch (const std::system_error&) {
            if (::geteuid() != 0) return "fusermount3 isn't installed (package fuse3).";
            return ::umount2(path.c_str(), lazy ? MNT_DETACH : 0) == 0 ? std::string() : std::strerror(errno);
        }
    }
    std::string said;
    char buffer[512];
    ssize_t got;
    while ((got = ::read(hearing.get(), buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
        // Once 4096 bytes are kept, further output is read and dropped, so the child can't block
        // on a full pipe.
        if (got > 0 && said.size() < 4096) said.append(buffer, static_cast<std::size_t>(got));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal counts as failure, like a nonzero exit code.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    while (!said.empty() && (said.back() == '\n' || said.back() == ' '))
        said.pop_back();
    return said.empty() ? "fusermount3 failed." : said;
}

} // namespace zinth::fuse
