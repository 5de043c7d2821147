#pragma once
// A folder's names and the inodes they stand for, in name order: what a std::map of them gives,
// in a sorted array of 24-byte entries. A big drive has one entry per item, and a map spends
// three times the memory on each; a file's own table is empty and allocates nothing. Changes
// move the entries after the one changed (a folder's names change a few at a time; listings
// replace them whole).

#include "host/fuse/ShortName.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zinth::fuse {

class ChildNames {
  public:
    using value_type = std::pair<ShortName, uint64_t>;
    using iterator = std::vector<value_type>::iterator;
    using const_iterator = std::vector<value_type>::const_iterator;

    ChildNames() = default;
    ChildNames(std::map<std::string, uint64_t>&& names) {
        entries_.reserve(names.size());
        while (!names.empty()) {
            auto taken = names.extract(names.begin());
            entries_.emplace_back(ShortName(taken.key()), taken.mapped());
        }
    }
    ChildNames& operator=(std::map<std::string, uint64_t>&& names) { return *this = ChildNames(std::move(names)); }
    // Entries already in name order, each name once.
    static ChildNames ofSorted(std::vector<value_type>&& entries) {
        ChildNames names;
        names.entries_ = std::move(entries);
        return names;
    }

    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    auto rbegin() const { return entries_.rbegin(); }
    auto rend() const { return entries_.rend(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void clear() { std::vector<value_type>().swap(entries_); }

    iterator find(std::string_view name) {
        auto at = lowerBound(name);
        return at != entries_.end() && at->first.view() == name ? at : entries_.end();
    }
    const_iterator find(std::string_view name) const { return const_cast<ChildNames&>(*this).find(name); }
    std::size_t count(std::string_view name) const { return find(name) != end() ? 1 : 0; }
    // The inode under `name`, 0 for a name just added.
    uint64_t& operator[](std::string_view name) {
        auto at = lowerBound(name);
        if (at == entries_.end() || at->first.view() != name) at = entries_.emplace(at, ShortName(name), 0);
        return at->second;
    }
    void erase(iterator at) { entries_.erase(at); }

  private:
    iterator lowerBound(std::string_view name) {
        return std::lower_bound(
            entries_.begin(), entries_.end(), name,
            [](const value_type& entry, std::string_view wanted) { return entry.first.view() < wanted; });
    }

    std::vector<value_type> entries_;
};

} // namespace zinth::fuse
