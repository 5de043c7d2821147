#include "host/fuse/IdentifierIndex.hpp"

#include <algorithm>

namespace zinth::fuse {

void IdentifierIndex::reserve(std::size_t items) {
    // At most seven eighths full: the slots a lookup steps over stay few.
    if (items * 8 <= slots_ * 7) return;
    std::size_t slots = std::max<std::size_t>(slots_, 16);
    while (items * 8 > slots * 7)
        slots *= 2;
    auto tags = std::move(tags_);
    auto inos = std::move(inos_);
    const auto was = slots_;
    tags_ = std::make_unique<uint32_t[]>(slots); // zeroed: every slot empty
    inos_ = std::make_unique_for_overwrite<uint64_t[]>(slots);
    slots_ = slots;
    for (std::size_t at = 0; at < was; ++at) {
        if (tags[at] != empty) place(tags[at], inos[at]);
    }
}

void IdentifierIndex::place(uint32_t tag, uint64_t ino) {
    auto at = home(tag);
    while (tags_[at] != empty)
        at = after(at);
    tags_[at] = tag;
    inos_[at] = ino;
}

void IdentifierIndex::vacate(std::size_t hole) {
    // Moves back each later slot of the run that may sit in the hole (its home is not between
    // the hole and where it is), so that no lookup stops short at a free slot.
    for (auto at = after(hole); tags_[at] != empty; at = after(at)) {
        const auto fromHome = (at - home(tags_[at])) & (slots_ - 1);
        const auto fromHole = (at - hole) & (slots_ - 1);
        if (fromHome >= fromHole) {
            tags_[hole] = tags_[at];
            inos_[hole] = inos_[at];
            hole = at;
        }
    }
    tags_[hole] = empty;
}

} // namespace zinth::fuse
