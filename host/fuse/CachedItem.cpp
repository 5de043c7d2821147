#include "host/fuse/CachedItem.hpp"

#include <filesystem>

namespace zinth::fuse {

std::optional<platform::ContentType> CachedItem::contentType() const {
    if (values_.folder) return platform::ContentType::folder();
    const auto extension = std::filesystem::path(values_.filename).extension().string();
    if (extension.size() > 1) {
        auto type = platform::ContentType::fromFilenameExtension(extension.substr(1));
        if (type && type->conforms(platform::ContentType::data())) return type;
    }
    return platform::ContentType::data();
}

} // namespace zinth::fuse
