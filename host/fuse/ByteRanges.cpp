/*
 * Stores ranges in a map from begin to end, sorted, with no two overlapping or touching, and keeps
 * total_ in step with each merge and trim. The queries depend on this: the neighbours of a
 * position settle them.
 */
#include "host/fuse/ByteRanges.hpp"

#include <algorithm>
#include <iterator>

namespace zinth::fuse {

void ByteRanges::add(uint64_t begin, uint64_t end) {
    if (begin >= end) return;
    auto it = ranges_.upper_bound(begin);
    if (it != ranges_.begin()) {
        auto before = std::prev(it);
        // Touching counts as overlap: with [0,10) and [20,30) held, adding [10,20) absorbs both
        // and leaves [0,30), total 30.
        if (before->second >= begin) {
            begin = before->first;
            end = std::max(end, before->second);
            total_ -= before->second - before->first;
            it = ranges_.erase(before);
        }
    }
    while (it != ranges_.end() && it->first <= end) {
        end = std::max(end, it->second);
        total_ -= it->second - it->first;
        it = ranges_.erase(it);
    }
    ranges_.emplace(begin, end);
    total_ += end - begin;
}

bool ByteRanges::holds(uint64_t begin, uint64_t end) const {
    if (begin >= end) return true;
    auto it = ranges_.upper_bound(begin);
    if (it == ranges_.begin()) return false;
    --it;
    return it->first <= begin && it->second >= end;
}

std::optional<std::pair<uint64_t, uint64_t>> ByteRanges::firstGap(uint64_t from, uint64_t limit) const {
    auto it = ranges_.upper_bound(from);
    if (it != ranges_.begin()) {
        auto before = std::prev(it);
        // With the same two ranges, from 5 and limit 40, the search moves to 10 and gives [10,20).
        if (before->second > from) from = before->second;
    }
    if (from >= limit) return std::nullopt;
    const uint64_t end = it == ranges_.end() ? limit : std::min(limit, it->first);
    return std::make_pair(from, end);
}

void ByteRanges::cut(uint64_t end) {
    auto it = ranges_.lower_bound(end);
    while (it != ranges_.end()) {
        total_ -= it->second - it->first;
        it = ranges_.erase(it);
    }
    if (!ranges_.empty()) {
        // Only the last range left can reach past the cut, as ranges are sorted and disjoint.
        auto last = std::prev(ranges_.end());
        if (last->second > end) {
            total_ -= last->second - end;
            last->second = end;
        }
    }
}

} // namespace zinth::fuse
