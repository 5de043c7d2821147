/*
 * Checks a destination before a file is saved there, and gives the saved file ordinary permissions
 * afterwards. The check only looks and throws; it creates and removes nothing.
 */
#include "host/cli/LocalDestination.hpp"

#include "host/common/HostError.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace zinth::cli {

namespace fs = std::filesystem;

void LocalDestination::check(const fs::path& destination, bool force) {
    std::error_code error;
    // A bare name such as "report.pdf" has an empty parent path, which stands for the current
    // folder.
    const auto folder = destination.parent_path().empty() ? fs::path(".") : destination.parent_path();
    if (!fs::is_directory(folder, error)) {
        throw host::UsageError("There is no folder " + folder.string() + " to save " + destination.filename().string() +
                               " in.");
    }
    if (::access(folder.c_str(), W_OK) != 0) {
        throw host::UsageError("The folder " + folder.string() + " can't be written. Give another destination.");
    }
    // symlink_status doesn't follow links, so a link is judged as a link, even one that points to
    // a regular file or to nothing.
    const auto status = fs::symlink_status(destination, error);
    if (!fs::exists(status)) return;
    // A rename would turn a pipe, a device or a link into a plain file: only files are replaced.
    if (!fs::is_regular_file(status)) {
        throw host::UsageError(destination.string() + " exists and isn't a regular file, so it is not replaced. "
                                                      "Give the name of a file (or - for standard output).");
    }
    if (!force) {
        throw host::UsageError(destination.string() + " already exists. Add --force to replace it, or give "
                                                      "another destination.");
    }
}

void LocalDestination::applyUmask(const fs::path& file) {
    // The umask can only be read by setting it, so it is put back at once. With a mask of 022 the
    // file gets 0666 & ~022 = 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // A failure to change the permissions is ignored, and the file keeps the ones it has.
    std::error_code ignored;
    fs::permissions(file, static_cast<fs::perms>(0666 & ~mask), ignored);
}

} // namespace zinth::cli
