#include "extension/RouterBackend.hpp"

#include "ArvexKit/FileEntry.hpp"
#include "ArvexKit/FileListing.hpp"
#include "ArvexKit/FileTree.hpp"
#include "platform/TaskGroup.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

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
    // In place: a page is thousands of entries, and a second array of them is a megabyte more.
    std::size_t kept = 0;
    for (auto& entry : entries) {
        if (auto mapped = driveEntry(std::move(entry))) entries[kept++] = std::move(*mapped);
    }
    entries.resize(kept);
    return std::move(entries);
}

// One listing followed page by page. What it keeps to see that the relay moves on: the position
// it asked from, and a digest of every path handed out (two independent 64-bit hashes, so a
// clash that would drop a real entry is out of reach; the paths themselves are the caller's),
// in one sorted array: 16 bytes a path, where a hash set spent about 56 (a working set holds
// one for every item of a drive).
class RouterBackend::Pager {
  public:
    Pager(const RouterBackend& backend, std::string top, bool recursive)
        : backend_(backend), top_(std::move(top)), recursive_(recursive) {}

    bool done() const { return done_; }
    bool whole() const { return whole_; }
    const std::string& top() const { return top_; }

    // The next page's entries that no earlier page gave, as drive entries. Only while !done().
    std::vector<arvex::FileEntry> next() {
        auto page =
            backend_.router_->list(arvex::FileTree::disk(backend_.node_), backend_.remotePath(top_), recursive_, from_);
        auto& fresh = page.entries;
        dropSeen(fresh);
        const bool more = page.truncated.value_or(false);
        if (!more) {
            done_ = true;
        } else if (fresh.empty() || !page.next || *page.next <= from_.value_or(0)) {
            // The relay did not move on: asking again would bring the same page back.
            done_ = true;
            whole_ = false;
        } else {
            from_ = page.next;
        }
        return backend_.driveEntries(std::move(fresh));
    }

  private:
    using Digest = std::pair<std::uint64_t, std::uint64_t>;
    static Digest digest(std::string_view path) {
        std::uint64_t fnv = 14695981039346656037ull;
        for (unsigned char c : path)
            fnv = (fnv ^ c) * 1099511628211ull;
        return {std::hash<std::string_view>{}(path), fnv};
    }

    // Drops, in place, the entries whose path an earlier page or an earlier entry of this page
    // gave, and notes the rest as seen.
    void dropSeen(std::vector<arvex::FileEntry>& entries) {
        // Every listed entry has a path (the client fills in a missing one).
        std::vector<std::pair<Digest, std::size_t>> page; // sorted: a path's first entry first
        page.reserve(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i)
            page.emplace_back(digest(*entries[i].path), i);
        std::sort(page.begin(), page.end());
        std::vector<bool> dropped(entries.size());
        const auto before = static_cast<std::ptrdiff_t>(seen_.size());
        for (std::size_t k = 0; k < page.size(); ++k) {
            const auto& [path, i] = page[k];
            if ((k > 0 && page[k - 1].first == path) ||
                std::binary_search(seen_.begin(), seen_.begin() + before, path)) {
                dropped[i] = true;
            } else {
                seen_.push_back(path);
            }
        }
        std::inplace_merge(seen_.begin(), seen_.begin() + before, seen_.end());
        std::size_t kept = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (dropped[i]) continue;
            if (kept != i) entries[kept] = std::move(entries[i]);
            ++kept;
        }
        entries.resize(kept);
    }

    const RouterBackend& backend_;
    std::string top_;
    bool recursive_;
    std::optional<std::int64_t> from_;
    bool done_ = false;
    bool whole_ = true;
    std::vector<Digest> seen_; // sorted
};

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
    std::vector<Pager> pagers;
    pagers.reserve(tops.size());
    for (const auto& top : tops)
        pagers.emplace_back(*this, top, true);
    // Each top's pages on a task of their own, decoded and mapped to drive paths there; a top's
    // next page is asked for while the one before it is taken, so the relay and the caller work
    // at once. A top has at most two pages here at a time: the one taken, and the next.
    platform::TaskGroup<std::pair<std::size_t, Listing>> group;
    const auto ask = [&](std::size_t top) {
        group.spawn([&pager = pagers[top], top] {
            Listing piece{pager.next(), {}};
            if (pager.done() && !pager.whole()) piece.partial.push_back(pager.top());
            return std::pair{top, std::move(piece)};
        });
    };
    for (std::size_t top = 0; top < pagers.size(); ++top)
        ask(top);
    while (auto page = group.next()) {
        if (!pagers[page->first].done()) ask(page->first);
        take(std::move(page->second));
    }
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

std::optional<PhoneBackend::Listing> RouterBackend::listFlat(const std::string& path) const {
    Pager pager(*this, path, true);
    Listing result;
    const auto prefix = path + "/";
    while (!pager.done()) {
        for (auto& entry : pager.next()) {
            const auto& at = *entry.path;
            if (at == path) continue;
            if (!at.starts_with(prefix) || at.find('/', prefix.size()) != std::string::npos) return std::nullopt;
            result.entries.push_back(std::move(entry));
        }
    }
    if (!pager.whole()) result.partial.push_back(path);
    return result;
}

PhoneBackend::Listing RouterBackend::listWhole(const std::string& path, bool flat) const {
    if (flat) {
        if (auto listing = listFlat(path)) return std::move(*listing);
    }
    Pager pager(*this, path, false);
    Listing result;
    while (!pager.done()) {
        auto page = pager.next();
        if (result.entries.empty()) {
            result.entries = std::move(page);
        } else {
            result.entries.insert(result.entries.end(), std::make_move_iterator(page.begin()),
                                  std::make_move_iterator(page.end()));
        }
    }
    if (!pager.whole()) result.partial.push_back(path);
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

std::optional<uint64_t> RouterBackend::fetchRange(const std::string& path, uint64_t offset,
                                                  std::optional<uint64_t> length, const TakeBytes& take) const {
    return router_->read(location(path), offset, length, take);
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
