#pragma once
// Ownership of a temporary file handed over by the extension: removed when the owner goes away,
// unless it was moved into place first.
//
// Every owned file is also listed process-wide, so that a program ending at once (a second
// interrupt) can still remove what it created: removeAllNow().

#include <filesystem>
#include <utility>

namespace zinth::host {

class TemporaryFile {
  public:
    TemporaryFile() = default;
    explicit TemporaryFile(std::filesystem::path path);
    ~TemporaryFile();
    TemporaryFile(TemporaryFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    TemporaryFile& operator=(TemporaryFile&& other) noexcept;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Moves the file to `destination`; the file is no longer ours afterwards. A rename when both
    // are on one file system; otherwise a copy into a new file of our own next to the
    // destination (created exclusively, so no planted file or link is ever written through),
    // then a rename. With `replace` false the final rename itself refuses an existing
    // destination (filesystem_error with errc::file_exists) and the file stays ours. Throws
    // filesystem_error; on failure nothing is left at or next to the destination.
    void moveTo(const std::filesystem::path& destination, bool replace = true);
    // Gives the file up without removing it.
    std::filesystem::path release();

    // Removes every file still owned in this process. For a program about to end at once; safe
    // to call from any thread, not from a signal handler.
    static void removeAllNow();

  private:
    std::filesystem::path path_;
};

} // namespace zinth::host
