/*
 * Gives each kind of tree its arguments for a tool call, and hashes a tree by payload and kind.
 */
#include "ArvexKit/FileTree.hpp"

namespace arvex {

JSONObject FileTree::arguments() const {
    switch (kind_) {
    case Kind::disk:
        return {{"node", payload_}};
    case Kind::storage:
        return {{"node", payload_}, {"storage", true}};
    case Kind::share:
        return {{"share", payload_}};
    }
    return {};
}

} // namespace arvex

std::size_t std::hash<arvex::FileTree>::operator()(const arvex::FileTree& tree) const noexcept {
    const std::size_t h = std::hash<std::string>{}(tree.payload());
    // Mixing in the kind keeps a disk and a storage area with the same device id apart.
    return h ^ (static_cast<std::size_t>(tree.kind()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}
