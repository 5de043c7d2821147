#include "host/fuse/IdentifierIndex.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace fusetest {
using namespace zinth::fuse;

namespace {

// Identifiers held by inode, as the cache's nodes hold them.
struct Nodes {
    std::map<uint64_t, std::string> identifiers;
    std::string_view operator()(uint64_t ino) const { return identifiers.at(ino); }
};

} // namespace

// Few identifiers in a small table, added and let go at random, keep its runs full and wrapping
// past its end: every lookup finds what a map holds, through tables grown from none, and a
// lookup that matches only the hash bits of another identifier finds nothing.
TEST(IdentifierIndex, HoldsWhatAMapWouldAsItemsComeAndGo) {
    for (const std::size_t distinct : {7, 60, 3000}) {
        std::mt19937 random(static_cast<unsigned>(distinct));
        Nodes nodes;
        std::map<std::string, uint64_t> model;
        IdentifierIndex index;
        uint64_t next = 1;
        for (std::size_t i = 0; i < distinct * 20; ++i) {
            const auto identifier = "DCIM/IMG_" + std::to_string(random() % distinct) + ".jpg";
            if (model.count(identifier) && random() % 2 == 0) {
                ASSERT_EQ(index.erase(identifier, nodes), model[identifier]) << identifier;
                nodes.identifiers.erase(model[identifier]);
                model.erase(identifier);
            } else if (!model.count(identifier)) {
                index.insert(identifier, next);
                nodes.identifiers[next] = identifier;
                model[identifier] = next++;
            }
            ASSERT_EQ(index.size(), model.size());
        }
        for (std::size_t n = 0; n < distinct; ++n) {
            const auto identifier = "DCIM/IMG_" + std::to_string(n) + ".jpg";
            const auto held = model.count(identifier) ? model[identifier] : 0;
            EXPECT_EQ(index.find(identifier, nodes), held) << identifier;
        }
        EXPECT_EQ(index.erase("DCIM/elsewhere", nodes), 0u);
        EXPECT_EQ(index.size(), model.size());
    }
}

// Only the text decides: an inode whose node now holds another identifier is not found under
// the old one, and an index grown by reserve holds what it held.
TEST(IdentifierIndex, ComparesTheIdentifiersNotJustTheirHashes) {
    Nodes nodes;
    IdentifierIndex index;
    EXPECT_EQ(index.find("a", nodes), 0u);
    EXPECT_EQ(index.erase("a", nodes), 0u);
    nodes.identifiers = {{1, "a"}, {2, "b"}};
    index.insert("a", 1);
    index.insert("b", 2);
    nodes.identifiers[1] = "renamed";
    EXPECT_EQ(index.find("a", nodes), 0u);
    index.reserve(100'000);
    EXPECT_EQ(index.find("b", nodes), 2u);
    EXPECT_EQ(index.size(), 2u);
}

} // namespace fusetest
