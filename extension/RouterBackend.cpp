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

std::optional<arvex::FileEntry> RouterBackend::driveEntry(const arvex::FileEntry& entry) const {
    if (!entry.path) return std::nullopt;
    const std::string prefix = folder_ + "/";
    // The folder itself is the drive's root, not an entry of it.
    if (entry.path->size() <= prefix.size() || !entry.path->starts_with(prefix)) return std::nullopt;
    arvex::FileEntry mapped = entry;
    mapped.path = entry.path->substr(prefix.size());
    mapped.reason.reset();
    return mapped;
}

std::vector<arvex::FileEntry> RouterBackend::driveEntries(const std::vector<arvex::FileEntry>& entries) const {
    std::vector<arvex::FileEntry> out;
    out.reserve(entries.size());
    for (const auto& entry : entries) {
        if (auto mapped = driveEntry(entry)) out.push_back(std::move(*mapped));
    }
    return out;
}

std::vector<arvex::FileEntry> RouterBackend::listAll(const std::vector<std::string>& tops) const {
    return listAllNotingGaps(tops).entries;
}

PhoneBackend::Listing RouterBackend::listAllNotingGaps(const std::vector<std::string>& tops) const {
    struct Top {
        std::string top;
        arvex::FileListing listing;
    };
    platform::TaskGroup<Top> group;
    for (const auto& top : tops) {
        group.spawn([router = router_, tree = arvex::FileTree::disk(node_), path = remotePath(top), top] {
            return Top{top, router->list(tree, path, true)};
        });
    }
    std::vector<arvex::FileEntry> gathered;
    Listing result;
    while (auto done = group.next()) {
        auto& entries = done->listing.entries;
        gathered.insert(gathered.end(), std::make_move_iterator(entries.begin()),
                        std::make_move_iterator(entries.end()));
        if (done->listing.truncated.value_or(false)) result.partial.push_back(done->top);
    }
    result.entries = driveEntries(gathered);
    return result;
}

std::vector<arvex::FileEntry> RouterBackend::list(const std::string& path) const {
    return listNotingGaps(path).entries;
}

PhoneBackend::Listing RouterBackend::listNotingGaps(const std::string& path) const {
    auto listing = router_->list(arvex::FileTree::disk(node_), remotePath(path), false);
    Listing result{driveEntries(listing.entries), {}};
    if (listing.truncated.value_or(false)) result.partial.push_back(path);
    return result;
}

std::optional<arvex::FileEntry> RouterBackend::stat(const std::string& path) const {
    auto entry = router_->stat(location(path));
    if (!entry) return std::nullopt;
    return driveEntry(*entry);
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
