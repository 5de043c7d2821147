#pragma once
// One snapshot of a drive: drive path → snapshot version, in path order.
//
// A big drive's snapshot holds an entry per item, and the store keeps up to four of them, so it
// is laid out flat: a sorted array of views into large blocks of text, instead of a tree node
// and two strings per item (about a third of the memory). Text that a change replaces stays in
// its block until the dropped text outweighs the live text, and the snapshot is then packed; a
// version replaced by one no longer than itself is written over in place.
//
// A view, and a pointer to an entry, stays valid until the snapshot changes: the store never
// changes a snapshot that somebody else holds.

#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zinth {

class SnapshotVersions {
  public:
    using value_type = std::pair<std::string_view, std::string_view>;
    using const_iterator = std::vector<value_type>::const_iterator;

    // Text copied in once and never moved (only written over, by replace()).
    class Text {
      public:
        std::string_view keep(std::string_view text);
        std::size_t size() const { return size_; } // bytes kept

      private:
        static constexpr std::size_t blockSize = 64 * 1024;
        std::vector<std::unique_ptr<char[]>> blocks_;
        std::size_t capacity_ = 0, used_ = 0; // of the last block
        std::size_t size_ = 0;
    };

    // Paths and versions in any order, as a listing gives them.
    class Unsorted {
      public:
        Unsorted() = default;
        Unsorted(std::initializer_list<value_type> entries) {
            for (const auto& [path, version] : entries)
                add(path, version);
        }
        void add(std::string_view path, std::string_view version) {
            entries_.emplace_back(text_.keep(path), text_.keep(version));
        }
        const_iterator begin() const { return entries_.begin(); }
        const_iterator end() const { return entries_.end(); }
        std::size_t size() const { return entries_.size(); }
        bool empty() const { return entries_.empty(); }
        void reserve(std::size_t count) { entries_.reserve(count); }

      private:
        friend class SnapshotVersions;
        Text text_;
        std::vector<value_type> entries_;
    };

    // Changes made in one pass over the snapshot, in the order given.
    class Changes {
      public:
        void set(std::string_view path, std::string_view version);
        // `path` and everything below it go.
        void forget(std::string_view path);
        bool empty() const { return paths_.empty(); }

      private:
        friend class SnapshotVersions;
        std::map<std::string, std::optional<std::string>, std::less<>> paths_; // none: gone
        std::vector<std::string> forgotten_;                                   // what is below them goes
    };

    SnapshotVersions() = default;
    // Of equal paths, the one given first counts.
    explicit SnapshotVersions(Unsorted&& listing);
    SnapshotVersions(std::initializer_list<value_type> entries) : SnapshotVersions(Unsorted(entries)) {}
    SnapshotVersions(const SnapshotVersions& other);
    SnapshotVersions& operator=(const SnapshotVersions& other);
    SnapshotVersions(SnapshotVersions&&) noexcept = default;
    SnapshotVersions& operator=(SnapshotVersions&&) noexcept = default;

    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const_iterator find(std::string_view path) const;
    std::size_t count(std::string_view path) const { return find(path) != end() ? 1 : 0; }
    bool contains(std::string_view path) const { return find(path) != end(); }
    // The entries below `path` ("<path>/..."), which sort as one run.
    std::pair<const_iterator, const_iterator> within(std::string_view path) const {
        const auto [first, last] = below(path);
        return {begin() + static_cast<std::ptrdiff_t>(first), begin() + static_cast<std::ptrdiff_t>(last)};
    }
    // Throws std::out_of_range when the path is not there.
    std::string_view at(std::string_view path) const;

    // A path added or removed moves the entries after it; many changes are cheaper in one pass.
    void set(std::string_view path, std::string_view version);
    // `path` and everything below it go.
    void forget(std::string_view path);
    void apply(const Changes& changes);
    // set() of a path it holds, which moves nothing; false when it does not hold it.
    bool replace(std::string_view path, std::string_view version);

    friend bool operator==(const SnapshotVersions& a, const SnapshotVersions& b) { return a.entries_ == b.entries_; }

  private:
    std::vector<value_type>::iterator lowerBound(std::string_view path);
    // The entries below `path` ("<path>/..."), which sort as one run.
    std::pair<std::size_t, std::size_t> below(std::string_view path) const;
    void dropped(std::size_t bytes);
    // Copies the live text into fresh blocks.
    void pack();

    Text text_;
    std::vector<value_type> entries_;
    std::size_t dropped_ = 0; // bytes of text no entry refers to
};

} // namespace zinth
