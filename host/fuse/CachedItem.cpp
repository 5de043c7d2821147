/*
 * Derives the content type, letting the folder flag win over the file name.
 */
#include "host/fuse/CachedItem.hpp"

namespace zinth::fuse {

std::optional<platform::ContentType> CachedItem::contentType() const {
    if (values_.folder) return platform::ContentType::folder();
    return platform::ContentType::ofFile(values_.filename);
}

} // namespace zinth::fuse
