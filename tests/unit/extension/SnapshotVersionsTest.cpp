#include "extension/SnapshotVersions.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace extensiontest {
using zinth::SnapshotVersions;
namespace {

using Model = std::map<std::string, std::string>;

void forgetIn(Model& model, const std::string& path) {
    model.erase(path);
    std::erase_if(model, [&](const auto& entry) { return entry.first.starts_with(path + "/"); });
}

Model modelOf(const SnapshotVersions& versions) {
    Model model;
    for (const auto& [path, version] : versions)
        model.emplace(path, version);
    return model;
}

// Paths that sort next to each other's runs: "a/b" beside "a-b", "a0", "a/b/c".
std::string somePath(std::mt19937& random) {
    static const std::vector<std::string> names{"a", "a-b", "a0", "b", "", "x y"};
    std::string path = names[random() % names.size()];
    for (auto depth = random() % 3; depth > 0; --depth)
        path += "/" + names[random() % names.size()];
    return path;
}

} // namespace

// Changes made one at a time and in one pass give what a map would hold, however the text is
// laid out: after packing, in copies, and from a listing with repeated paths.
TEST(SnapshotVersions, ChangesOneAtATimeOrInOnePassMatchAMap) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
        std::mt19937 random(seed);
        SnapshotVersions::Unsorted listing;
        Model model;
        for (int i = 0; i < 60; ++i) {
            const auto path = somePath(random);
            const auto version = "v" + std::to_string(random() % 5) + std::string(random() % 40, 'x');
            listing.add(path, version);
            model.emplace(path, version); // the first of a path counts
        }
        SnapshotVersions single(std::move(listing));
        ASSERT_EQ(modelOf(single), model) << "seed " << seed;
        SnapshotVersions batched = single;

        SnapshotVersions::Changes changes;
        for (int i = 0; i < 300; ++i) {
            const auto path = somePath(random);
            if (random() % 4 == 0) {
                forgetIn(model, path);
                single.forget(path);
                changes.forget(path);
            } else {
                // Long versions that replace each other: the dropped text soon needs packing.
                const auto version = std::to_string(i) + std::string(2000 + random() % 100, 'v');
                model[path] = version;
                single.set(path, version);
                changes.set(path, version);
            }
            if (i % 97 == 0) {
                batched.apply(changes);
                changes = {};
            }
        }
        batched.apply(changes);
        const SnapshotVersions copy = single;
        EXPECT_EQ(modelOf(single), model) << "seed " << seed;
        EXPECT_EQ(modelOf(batched), model) << "seed " << seed;
        EXPECT_EQ(copy, single);
        for (const auto& [path, version] : model) {
            ASSERT_TRUE(single.contains(path));
            EXPECT_EQ(single.at(path), version);
        }
        EXPECT_FALSE(single.contains("not/there"));
    }
}

} // namespace extensiontest
