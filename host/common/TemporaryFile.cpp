#include "host/common/TemporaryFile.hpp"

#include <cerrno>
#include <system_error>

namespace zinth::host {

TemporaryFile::~TemporaryFile() {
    if (!path_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
    if (this != &other) {
        TemporaryFile old(std::move(*this));
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

void TemporaryFile::moveTo(const std::filesystem::path& destination) {
    std::error_code error;
    std::filesystem::rename(path_, destination, error);
    if (error == std::errc::cross_device_link) {
        // Copy next to the destination first, so a failed copy never leaves a half-written file
        // under the destination's name.
        auto staging = destination;
        staging += ".zinth-partial";
        try {
            std::filesystem::copy_file(path_, staging, std::filesystem::copy_options::overwrite_existing);
            std::filesystem::rename(staging, destination);
        } catch (...) {
            std::error_code ignored;
            std::filesystem::remove(staging, ignored);
            throw;
        }
        std::filesystem::remove(path_);
    } else if (error) {
        throw std::filesystem::filesystem_error("cannot move the downloaded file", path_, destination, error);
    }
    path_.clear();
}

} // namespace zinth::host
