#pragma once
// Which bytes of a file are here: a set of half-open ranges, kept merged.

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

namespace zinth::fuse {

class ByteRanges {
  public:
    void add(uint64_t begin, uint64_t end);
    // Whether every byte of [begin, end) is here; an empty range always is.
    bool holds(uint64_t begin, uint64_t end) const;
    // The first missing range at or after `from` and before `limit`.
    std::optional<std::pair<uint64_t, uint64_t>> firstGap(uint64_t from, uint64_t limit) const;
    // Drops every byte at or after `end`.
    void cut(uint64_t end);
    uint64_t total() const { return total_; }
    bool empty() const { return ranges_.empty(); }
    const std::map<uint64_t, uint64_t>& ranges() const { return ranges_; }

  private:
    std::map<uint64_t, uint64_t> ranges_; // begin -> end
    uint64_t total_ = 0;
};

} // namespace zinth::fuse
