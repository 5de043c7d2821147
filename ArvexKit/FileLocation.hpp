/*
 * Pairs a tree with a path so that the two together can be compared and used as a key in unordered
 * containers.
 */
#pragma once
// A place: a path in a tree.

#include "ArvexKit/FileTree.hpp"

#include <cstddef>
#include <functional>
#include <string>

namespace arvex {

struct FileLocation {
    FileTree tree;
    std::string path;

    bool operator==(const FileLocation&) const = default;
};

} // namespace arvex

template <> struct std::hash<arvex::FileLocation> {
    std::size_t operator()(const arvex::FileLocation& location) const noexcept {
        // The tree's hash seeds the path's, so equal paths in different trees normally hash apart.
        const std::size_t h = std::hash<arvex::FileTree>{}(location.tree);
        return h ^ (std::hash<std::string>{}(location.path) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
};
