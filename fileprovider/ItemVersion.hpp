#pragma once
#include <string>

namespace fileprovider {

// Opaque version bytes: the content version changes with the contents, the metadata version with
// anything the framework shows.
struct ItemVersion {
    std::string contentVersion;
    std::string metadataVersion;
    bool operator==(const ItemVersion&) const = default;
};

} // namespace fileprovider
