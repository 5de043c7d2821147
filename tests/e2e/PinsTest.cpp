// Pinned files: downloaded when pinned, kept whole through eviction, following the phone's
// changes at the next poll, and read while transfers fail.

#include "MountFixture.hpp"

namespace e2etest {
namespace {

class Pins : public Mount {};

TEST_F(Pins, APinnedFileFollowsThePhoneAndOutlastsEvictionAndTransfers) {
    const auto first = pattern(3 << 20, 21), second = pattern((3 << 20) + 77, 22);
    writeFile(drive / "Inbox" / "keep.bin", first);
    for (int i = 0; i < 3; ++i)
        writeFile(drive / "Inbox" / ("other" + std::to_string(i)), pattern(3 << 20, 30 + i));
    startSimulator();
    signIn();
    // Room for two of the files: reading the others must evict something else than the pin.
    mount({"--no-thumbnails", "--poll", "1", "--cache-size", "7M"});
    ASSERT_EQ(sh({"ls", at("Pixel/To Pixel").string()}).exitCode, 0);

    const auto pinned = corner.zinth({"pin", "pixel:To Pixel/keep.bin"});
    ASSERT_EQ(pinned.exitCode, 0) << pinned.err;
    const auto unknown = corner.zinth({"pin", "pixel:To Pixel/nothing-here"});
    EXPECT_NE(unknown.exitCode, 0) << "a pin of nothing is refused";
    const auto listed = corner.zinth({"pins", "--json"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    const auto pins = nlohmann::json::parse(listed.out);
    ASSERT_EQ(pins.size(), 1u) << listed.out;
    EXPECT_EQ(pins[0]["drive"], "pixel");
    EXPECT_EQ(pins[0]["path"], "Inbox/keep.bin");

    const auto pinnedBytes = [&] {
        auto status = nlohmann::json::parse(corner.zinth({"status", "--json"}).out, nullptr, false);
        if (!status.is_object() || !status["mounts"].is_array() || status["mounts"].empty()) return uint64_t(0);
        const auto pinned = status["mounts"][0].value("pinned", nlohmann::json());
        return pinned.is_object() ? pinned.value("bytes", uint64_t(0)) : uint64_t(0);
    };
    ASSERT_TRUE(eventually([&] { return pinnedBytes() == first.size(); }));

    // The phone changes it; after the next poll the pinned copy is the new one.
    writeFile(drive / "Inbox" / "keep.bin", second);
    ASSERT_TRUE(eventually([&] { return pinnedBytes() == second.size(); }, 20s));

    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(sh({"cat", at("Pixel/To Pixel/other" + std::to_string(i)).string()}).exitCode, 0);

    simulator->command("fail transfer 403");
    const auto read = sh({"cat", at("Pixel/To Pixel/keep.bin").string()});
    EXPECT_EQ(read.exitCode, 0) << read.err;
    EXPECT_TRUE(read.out == second);
    EXPECT_NE(sh({"cat", at("Pixel/To Pixel/other0").string()}).exitCode, 0) << "evicted, and transfers fail";

    ASSERT_EQ(corner.zinth({"unpin", "pixel:To Pixel/keep.bin"}).exitCode, 0);
    EXPECT_EQ(nlohmann::json::parse(corner.zinth({"pins", "--json"}).out).size(), 0u);
}

} // namespace
} // namespace e2etest
