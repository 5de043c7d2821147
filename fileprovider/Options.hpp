#pragma once
#include <cstdint>

namespace fileprovider {

// Bit sets passed between the framework and the extension, with the framework's values.
enum ItemCapabilities : uint32_t {
    allowsReading = 1,
    allowsWriting = 2,
    allowsReparenting = 4,
    allowsRenaming = 8,
    allowsTrashing = 16,
    allowsDeleting = 32,
};

enum ItemFields : uint32_t {
    noFields = 0,
    contentsField = 1,
    filenameField = 2,
    parentItemIdentifierField = 4,
    lastUsedDateField = 8,
    tagDataField = 16,
    favoriteRankField = 32,
    creationDateField = 64,
    contentModificationDateField = 128,
};

enum CreateItemOptions : uint32_t {
    noCreateOptions = 0,
    mayAlreadyExist = 1,
};

enum ModifyItemOptions : uint32_t {
    noModifyOptions = 0,
    mayAlreadyExistModify = 1,
};

enum DeleteItemOptions : uint32_t {
    noDeleteOptions = 0,
    recursiveDelete = 1,
};

// Requests carry nothing the extension uses; the type keeps the call shapes honest.
struct Request {};

// A thumbnail size in pixels.
struct Size {
    double width = 0;
    double height = 0;
};

} // namespace fileprovider
