/*
 * Holds a drive's paths and versions as an array of views sorted by path, over text blocks the
 * snapshot owns, and finds them by binary search. A listing is sorted once on construction; set(),
 * replace() and forget() then edit the array directly, while apply() merges a batch into a new
 * one. Edits that leave text unreferenced report its bytes to dropped(), which may pack the
 * snapshot and so replace the array and the text. That call therefore comes last, once the entries
 * are consistent and no iterator or view is needed.
 */
#include "extension/SnapshotVersions.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace zinth {

namespace {

bool pathLess(const SnapshotVersions::value_type& entry, std::string_view path) {
    return entry.first < path;
}

} // namespace

std::string_view SnapshotVersions::Text::keep(std::string_view text) {
    if (text.empty()) return {};
    // A moved-from Text can keep its old capacity_ and used_ with no blocks left, so the empty
    // test has to come before back() is used.
    if (blocks_.empty() || used_ + text.size() > capacity_) {
        // With 65,000 bytes used, a text of 1,000 would need 66,000 of 65,536, so it opens a new
        // block and the remaining 536 bytes stay unused. A text longer than blockSize gets a block
        // of exactly its size.
        capacity_ = std::max(blockSize, text.size());
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(capacity_));
        used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    std::memcpy(at, text.data(), text.size());
    used_ += text.size();
    size_ += text.size();
    return {at, text.size()};
}

void SnapshotVersions::Changes::set(std::string_view path, std::string_view version) {
    paths_.insert_or_assign(std::string(path), std::string(version));
}

void SnapshotVersions::Changes::forget(std::string_view path) {
    // "<path>/..." sorts from "<path>/" up to "<path>0".
    const std::string from = std::string(path) + '/', to = std::string(path) + '0';
    // Changes set earlier below the path are withdrawn. Those set later survive, because
    // forgotten_ only marks entries already in the snapshot.
    paths_.erase(paths_.lower_bound(from), paths_.lower_bound(to));
    paths_.insert_or_assign(std::string(path), std::nullopt);
    forgotten_.emplace_back(path);
}

SnapshotVersions::SnapshotVersions(Unsorted&& listing)
    : text_(std::move(listing.text_)), entries_(std::move(listing.entries_)) {
    // Has to be stable: equal paths stay in listing order, so unique() keeps the one given first.
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const value_type& a, const value_type& b) { return a.first < b.first; });
    auto last = std::unique(entries_.begin(), entries_.end(), [this](const value_type& a, const value_type& b) {
        if (a.first != b.first) return false;
        // The later duplicate's text stays in its block but loses its entry: a second ("a", "22")
        // counts 3 bytes.
        dropped_ += b.first.size() + b.second.size();
        return true;
    });
    entries_.erase(last, entries_.end());
    // A listing grows by doubling: a big drive's would keep a third more than it holds.
    if (entries_.capacity() - entries_.size() > entries_.size() / 8) entries_.shrink_to_fit();
    // The duplicates are already counted, so this only checks whether packing is due.
    dropped(0);
}

// Copies only text that entries refer to and leaves dropped_ at zero, which is what pack() relies
// on.
SnapshotVersions::SnapshotVersions(const SnapshotVersions& other) {
    entries_.reserve(other.entries_.size());
    for (const auto& [path, version] : other.entries_)
        entries_.emplace_back(text_.keep(path), text_.keep(version));
}

SnapshotVersions& SnapshotVersions::operator=(const SnapshotVersions& other) {
    // The copy is complete before anything is replaced, so a failed allocation leaves this
    // snapshot as it was.
    if (this != &other) *this = SnapshotVersions(other);
    return *this;
}

std::vector<SnapshotVersions::value_type>::iterator SnapshotVersions::lowerBound(std::string_view path) {
    return std::lower_bound(entries_.begin(), entries_.end(), path, pathLess);
}

SnapshotVersions::const_iterator SnapshotVersions::find(std::string_view path) const {
    auto at = std::lower_bound(entries_.begin(), entries_.end(), path, pathLess);
    return at != entries_.end() && at->first == path ? at : entries_.end();
}

std::string_view SnapshotVersions::at(std::string_view path) const {
    auto found = find(path);
    if (found == end()) throw std::out_of_range("no such path in the snapshot");
    return found->second;
}

std::pair<std::size_t, std::size_t> SnapshotVersions::below(std::string_view path) const {
    // For "a" the run takes in "a/b" but neither "a.txt", which sorts before "a/", nor "a0", where
    // the range ends.
    const std::string from = std::string(path) + '/', to = std::string(path) + '0';
    auto first = std::lower_bound(entries_.begin(), entries_.end(), from, pathLess);
    auto last = std::lower_bound(first, entries_.end(), to, pathLess);
    return {static_cast<std::size_t>(first - entries_.begin()), static_cast<std::size_t>(last - entries_.begin())};
}

void SnapshotVersions::set(std::string_view path, std::string_view version) {
    // Inserting at the lower bound keeps the array sorted, and replace() has already ruled out a
    // duplicate.
    if (!replace(path, version)) entries_.emplace(lowerBound(path), text_.keep(path), text_.keep(version));
}

void SnapshotVersions::forget(std::string_view path) {
    std::size_t bytes = 0;
    auto [first, last] = below(path);
    for (auto i = first; i < last; ++i)
        bytes += entries_[i].first.size() + entries_[i].second.size();
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(first),
                   entries_.begin() + static_cast<std::ptrdiff_t>(last));
    // The path needs its own lookup, since it may not be next to its run: "a.txt" sorts between
    // "a" and "a/b".
    if (auto at = lowerBound(path); at != entries_.end() && at->first == path) {
        bytes += at->first.size() + at->second.size();
        entries_.erase(at);
    }
    dropped(bytes);
}

void SnapshotVersions::apply(const Changes& changes) {
    if (changes.empty()) return;
    // Indexed by position in the old array, which stays unchanged until the merge is finished.
    std::vector<bool> gone(entries_.size(), false);
    for (const auto& path : changes.forgotten_) {
        auto [first, last] = below(path);
        std::fill(gone.begin() + static_cast<std::ptrdiff_t>(first), gone.begin() + static_cast<std::ptrdiff_t>(last),
                  true);
    }
    // The entries are laid out again; the text stays where it is.
    std::vector<value_type> entries;
    entries.reserve(entries_.size() + changes.paths_.size());
    std::size_t bytes = 0;
    std::size_t i = 0;
    auto change = changes.paths_.begin();
    while (i < entries_.size() || change != changes.paths_.end()) {
        // Negative: only the snapshot has this path. Zero: both have it. Positive: only the
        // changes do. A side that has run out leaves the turn to the other.
        const int order = i == entries_.size()             ? 1
                          : change == changes.paths_.end() ? -1
                                                           : entries_[i].first.compare(change->first);
        // One test covers both replaced and forgotten entries, so an entry that is both is counted
        // once.
        if (order <= 0 && (order == 0 || gone[i])) bytes += entries_[i].first.size() + entries_[i].second.size();
        if (order < 0) {
            if (!gone[i]) entries.push_back(entries_[i]);
            ++i;
            continue;
        }
        // A change outranks the gone mark. With "a", "a/b" and "a/c" held, forget("a") and then
        // set("a/b", "2") leave just "a/b" at "2".
        if (change->second) entries.emplace_back(text_.keep(change->first), text_.keep(*change->second));
        if (order == 0) ++i;
        ++change;
    }
    entries_ = std::move(entries);
    dropped(bytes);
}

bool SnapshotVersions::replace(std::string_view path, std::string_view version) {
    auto at = lowerBound(path);
    if (at == entries_.end() || at->first != path) return false;
    if (at->second == version) return true;
    const auto old = at->second.size();
    // The room is the current length, not the original one: a version cut from 10 bytes to 6 needs
    // new text to grow back to 10.
    if (version.size() <= old) {
        // Written over: the text is this snapshot's own, and only this entry refers to it.
        auto* bytes = const_cast<char*>(at->second.data());
        if (!version.empty()) std::memcpy(bytes, version.data(), version.size());
        at->second = {bytes, version.size()};
        dropped(old - version.size());
        return true;
    }
    at->second = text_.keep(version);
    // Packing may replace entries_, so `at` must not be used after this.
    dropped(old);
    return true;
}

void SnapshotVersions::dropped(std::size_t bytes) {
    dropped_ += bytes;
    constexpr std::size_t worthPacking = 64 * 1024;
    // text_.size() counts live and dropped text together. Of 300,000 bytes, 160,000 dropped leave
    // 140,000 live and it packs; 100,000 dropped do not suffice.
    if (dropped_ > worthPacking && dropped_ > text_.size() - dropped_) pack();
}

void SnapshotVersions::pack() {
    *this = SnapshotVersions(*this);
}

} // namespace zinth
