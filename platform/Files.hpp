#pragma once
// File-system locations and helpers, following the XDG base directories.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace platform::files {

std::filesystem::path temporaryDirectory();          // $TMPDIR, else /tmp
std::filesystem::path applicationSupportDirectory(); // $XDG_DATA_HOME/zinth (made 0700)
std::filesystem::path stateDirectory();              // $XDG_STATE_HOME/zinth (made 0700)
std::filesystem::path cacheDirectory();              // $XDG_CACHE_HOME/zinth (made 0700)
// The desktop's own folders, for files other programs read: $XDG_CONFIG_HOME and $XDG_DATA_HOME
// (an unset or relative value gives ~/.config and ~/.local/share). Nothing is made.
std::filesystem::path configHome();
std::filesystem::path dataHome();
// $XDG_DATA_HOME/zinth/groups/<group>/ (made 0700); nothing for an empty or unsafe group name.
std::optional<std::filesystem::path> containerURL(const std::string& groupIdentifier);

// Creates the folder and its missing parents with the given mode.
void createDirectories(const std::filesystem::path& dir, mode_t mode = 0700);

// Replaces `file` with `bytes` so that a crash at any moment leaves the old or the new file,
// never a damaged one: temporary file in the same folder, fsync, rename, fsync of the folder.
// Throws std::system_error on failure.
void writeAtomically(const std::filesystem::path& file, std::string_view bytes, mode_t mode = 0600);
// The same with bytes that `produce` hands to `write` piece by piece, so a large file never has
// to exist whole in memory. What `produce` throws fails the write as well.
using ByteSink = std::function<void(std::string_view)>;
void writeAtomically(const std::filesystem::path& file, const std::function<void(const ByteSink& write)>& produce,
                     mode_t mode = 0600);

// Copies what is left to read of `source` into `target`, checking for cancellation between
// blocks. Nothing when all went; else which side failed and its errno.
struct CopyFailure {
    bool reading;
    int error;
};
std::optional<CopyFailure> copyBytes(int source, int target);

// Removes what writeAtomically of `file` left behind when its process died mid-write: regular
// files beside it named by its own temporary pattern (".<name>.tmp-" and six characters), and
// only those last changed before `changedBefore` when given. A store calls it where no write of
// its own can be in flight: under the lock all its writers hold, or with the time this process
// started when its writers take no lock. Never fails.
void removeStrayTemporaries(const std::filesystem::path& file,
                            std::optional<std::chrono::system_clock::time_point> changedBefore = std::nullopt);
// When this process started (taken as the library was loaded).
std::chrono::system_clock::time_point processStartTime();

// The whole file, or nothing when it cannot be read.
std::optional<std::string> readFile(const std::filesystem::path& file);

// A new empty file (mode 0600) in the temporary directory, named <prefix>-<random>.
std::filesystem::path makeTemporaryFile(std::string_view prefix = "zinth", std::string_view suffix = "");

} // namespace platform::files
