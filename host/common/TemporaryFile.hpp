#pragma once
// Ownership of a temporary file handed over by the extension: removed when the owner goes away,
// unless it was moved into place first.

#include <filesystem>
#include <utility>

namespace zinth::host {

class TemporaryFile {
public:
    TemporaryFile() = default;
    explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
    ~TemporaryFile();
    TemporaryFile(TemporaryFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    TemporaryFile& operator=(TemporaryFile&& other) noexcept;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Moves the file to `destination` (renaming, or copying across file systems), replacing
    // what is there; the file is no longer ours afterwards. Throws filesystem_error.
    void moveTo(const std::filesystem::path& destination);
    // Gives the file up without removing it.
    std::filesystem::path release() { return std::exchange(path_, {}); }

private:
    std::filesystem::path path_;
};

} // namespace zinth::host
