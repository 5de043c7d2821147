#include "host/fuse/ChildNames.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace fusetest {
using namespace zinth::fuse;

// Names on both sides of what fits in place (15 bytes), with NULs and bytes above 0x7f: a table
// changed at random holds what a map would, in the same order, and copies and moves keep it.
TEST(ChildNames, HoldsWhatAMapWouldForNamesOfEveryLength) {
    const std::string lengths[] = {"",
                                   "a",
                                   std::string(14, 'b'),
                                   std::string(15, 'c'),
                                   std::string(16, 'd'),
                                   std::string(255, 'e'),
                                   std::string("nul\0inside", 10),
                                   "caf\xc3\xa9 \xff"};
    std::mt19937 random(7);
    std::map<std::string, uint64_t> model;
    ChildNames names;
    for (int i = 0; i < 3000; ++i) {
        auto name = lengths[random() % std::size(lengths)] + std::to_string(random() % 40);
        if (random() % 3 == 0) {
            model.erase(name);
            if (auto at = names.find(name); at != names.end()) names.erase(at);
        } else {
            model[name] = static_cast<uint64_t>(i);
            names[name] = static_cast<uint64_t>(i);
        }
    }
    const auto same = [&model](const ChildNames& table) {
        ASSERT_EQ(table.size(), model.size());
        auto expected = model.begin();
        for (const auto& [name, ino] : table) {
            EXPECT_EQ(name.view(), expected->first);
            EXPECT_EQ(ino, expected->second);
            ++expected;
        }
        for (const auto& [name, ino] : model)
            EXPECT_EQ(table.count(name), 1u) << name;
    };
    same(names);
    ChildNames copy = names;
    same(copy);
    ChildNames moved = std::move(copy);
    same(moved);
    copy = moved;
    moved.clear();
    same(copy);
    EXPECT_EQ(ChildNames(std::map<std::string, uint64_t>(model)).size(), model.size());
}

} // namespace fusetest
