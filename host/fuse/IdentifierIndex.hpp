#pragma once
// A drive's item identifiers → inodes, in one open-addressed table (linear probing) of 12 bytes
// a slot: 32 bits of the identifier's hash, and the inode. The identifiers stay in the nodes
// that own them and are read back through `identifierOf(ino)` only where the hash bits agree.
//
// A std::unordered_map spent 40 bytes an item here, and keeping no hash it hashed every
// identifier it stepped past: the first listing of a big drive looks each of its items up, under
// the cache's lock, and spent a tenth of its time doing that.
//
// Inode 0 is never held. Up to 2^32 slots.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace zinth::fuse {

class IdentifierIndex {
  public:
    std::size_t size() const { return size_; }

    // The inode held for `identifier`, 0 when none.
    template <class IdentifierOf> uint64_t find(std::string_view identifier, const IdentifierOf& identifierOf) const {
        const auto at = slotOf(identifier, identifierOf);
        return at == none ? 0 : inos_[at];
    }
    // Holds `ino` for `identifier`, which must not be held yet.
    void insert(std::string_view identifier, uint64_t ino) {
        reserve(size_ + 1);
        place(tagOf(identifier), ino);
        ++size_;
    }
    // Lets go of `identifier`; returns the inode it held, 0 when none.
    template <class IdentifierOf> uint64_t erase(std::string_view identifier, const IdentifierOf& identifierOf) {
        const auto at = slotOf(identifier, identifierOf);
        if (at == none) return 0;
        const auto ino = inos_[at];
        vacate(at);
        --size_;
        return ino;
    }
    // Room for `items` in all without growing.
    void reserve(std::size_t items);

  private:
    static constexpr std::size_t none = ~std::size_t{0};
    static constexpr uint32_t empty = 0; // the tag of a free slot; no identifier gets it

    static uint32_t tagOf(std::string_view identifier) {
        const auto hash = static_cast<uint64_t>(std::hash<std::string_view>{}(identifier));
        const auto tag = static_cast<uint32_t>(hash ^ (hash >> 32));
        return tag == empty ? 1 : tag;
    }
    std::size_t home(uint32_t tag) const { return tag & (slots_ - 1); }
    std::size_t after(std::size_t at) const { return (at + 1) & (slots_ - 1); }

    template <class IdentifierOf>
    std::size_t slotOf(std::string_view identifier, const IdentifierOf& identifierOf) const {
        if (size_ == 0) return none;
        const auto tag = tagOf(identifier);
        for (auto at = home(tag); tags_[at] != empty; at = after(at)) {
            if (tags_[at] == tag && std::string_view(identifierOf(inos_[at])) == identifier) return at;
        }
        return none;
    }
    void place(uint32_t tag, uint64_t ino);
    void vacate(std::size_t at);

    std::unique_ptr<uint32_t[]> tags_;
    std::unique_ptr<uint64_t[]> inos_;
    std::size_t slots_ = 0; // a power of two; none at all until something is held
    std::size_t size_ = 0;
};

} // namespace zinth::fuse
