#include "extension/RouterBackend.hpp"

#include "ArvexKit/FileEntry.hpp"
#include "ArvexKit/FileListing.hpp"
#include "ArvexKit/FileTree.hpp"
#include "platform/TaskGroup.hpp"

namespace zinth {

RouterBackend::RouterBackend(std::shared_ptr<arvex::Router> router, std::string node, std::string folder)
    : router_(std::move(router)), node_(std::move(node)), folder_(std::move(folder)) {}

std::string RouterBackend::remotePath(const std::string& path) const {
    return path.empty() ? folder_ : folder_ + "/" + path;
}

arvex::FileLocation RouterBackend::location(const std::string& path) const {
    return {arvex::FileTree::disk(node_), remotePath(path)};
}

std::optional<arvex::FileEntry> RouterBackend::driveEntry(arvex::FileEntry entry) const {
    if (!entry.path) return std::nullopt;
    const std::string prefix = folder_ + "/";
    // The folder itself is the drive's root, not an entry of it.
    if (entry.path->size() <= prefix.size() || !entry.path->starts_with(prefix)) return std::nullopt;
    entry.path->erase(0, prefix.size());
    entry.reason.reset();
    return entry;
}

std::vector<arvex::FileEntry> RouterBackend::driveEntries(std::vector<arvex::FileEntry>&& entries) const {
    std::vector<arvex::FileEntry> out;
    out.reserve(entries.size());
    for (auto& entry : entries) {
        if (auto mapped = driveEntry(std::move(entry))) out.push_back(std::move(*mapped));
    }
    return out;
}

std::vector<arvex::FileEntry> RouterBackend::listAll(const std::vector<std::string>& tops) const {
    return listAllNotingGaps(tops).entries;
}

PhoneBackend::Listing RouterBackend::listAllNotingGaps(const std::vector<std::string>& tops) const {
    Listing result;
    listAllInPieces(tops, [&](Listing&& piece) {
        if (result.entries.empty()) {
            result.entries = std::move(piece.entries);
        } else {
            result.entries.insert(result.entries.end(), std::make_move_iterator(piece.entries.begin()),
                                  std::make_move_iterator(piece.entries.end()));
        }
        result.partial.insert(result.partial.end(), piece.partial.begin(), piece.partial.end());
    });
    return result;
}

void RouterBackend::listAllInPieces(const std::vector<std::string>& tops,
                                    const std::function<void(Listing&&)>& take) const {
    // Each top's answer is decoded and mapped to drive paths on its own task, at the same time
    // as the others are still being answered.
    platform::TaskGroup<Listing> group;
    for (const auto& top : tops) {
        group.spawn([this, tree = arvex::FileTree::disk(node_), top] {
            auto listing = router_->list(tree, remotePath(top), true);
            Listing piece{driveEntries(std::move(listing.entries)), {}};
            if (listing.truncated.value_or(false)) piece.partial.push_back(top);
            return piece;
        });
    }
    while (auto piece = group.next())
        take(std::move(*piece));
}

std::vector<arvex::FileEntry> RouterBackend::list(const std::string& path) const {
    return listNotingGaps(path).entries;
}

PhoneBackend::Listing RouterBackend::listNotingGaps(const std::string& path) const {
    auto listing = router_->list(arvex::FileTree::disk(node_), remotePath(path), false);
    Listing result{driveEntries(std::move(listing.entries)), {}};
    if (listing.truncated.value_or(false)) result.partial.push_back(path);
    return result;
}

std::optional<arvex::FileEntry> RouterBackend::stat(const std::string& path) const {
    auto entry = router_->stat(location(path));
    if (!entry) return std::nullopt;
    return driveEntry(std::move(*entry));
}

std::filesystem::path RouterBackend::fetch(const std::string& path) const {
    return router_->fetch(location(path));
}

void RouterBackend::upload(const std::filesystem::path& local, const std::string& path) const {
    router_->upload(local, location(path));
}

void RouterBackend::makeFolder(const std::string& path) const {
    router_->makeFolder(location(path));
}

void RouterBackend::delete_(const std::string& path) const {
    router_->delete_(location(path), true);
}

std::string RouterBackend::storageName() const {
    return "relay " + router_->baseURL() + " node " + node_ + " folder " + folder_;
}

} // namespace zinth
