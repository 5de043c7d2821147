#pragma once
#include <string>

namespace fileprovider {

// Item identifiers are strings the framework keeps and hands back unchanged. The three container
// identifiers are fixed strings that no drive ever shows as a path (a drive path starts with one
// of its top-level folders, and these start with a dot, which marks a hidden name).
using ItemIdentifier = std::string;

inline const ItemIdentifier rootContainer = ".container.root";
inline const ItemIdentifier workingSet = ".container.working-set";
inline const ItemIdentifier trashContainer = ".container.trash";

// Sync anchors and enumeration pages are opaque bytes.
using SyncAnchor = std::string;
using Page = std::string;

} // namespace fileprovider
