// Reads through the mount that start at once: a read is answered when its own bytes have come,
// a read far ahead fetches a range (and still gets the right bytes from a relay without ranges),
// and what was read stays for the next mount.

#include "MountFixture.hpp"

namespace e2etest {
namespace {

class Reads : public Mount {
  protected:
    // `count` bytes at `offset` of a file in the mount, read by dd.
    Result bytesAt(const fs::path& file, uint64_t offset, uint64_t count) {
        return sh({"dd", "if=" + file.string(), "iflag=skip_bytes,count_bytes", "bs=65536",
                   "skip=" + std::to_string(offset), "count=" + std::to_string(count), "status=none"});
    }

    // Far reads, the last byte and a read across a block boundary, each compared with the phone.
    void expectRightBytesAtSeveralOffsets(const fs::path& file, const std::string& phone) {
        const uint64_t size = phone.size();
        const std::pair<uint64_t, uint64_t> reads[] = {
            {30ull << 20, 4096}, {size - 1, 1}, {(2ull << 20) - 100, 200}, {0, 4096}, {size - 5000, 10000}};
        for (const auto& [offset, count] : reads) {
            const auto read = bytesAt(file, offset, count);
            EXPECT_EQ(read.exitCode, 0) << read.err;
            EXPECT_TRUE(read.out == phone.substr(offset, count)) << "at " << offset;
        }
    }
};

TEST_F(Reads, AReadIsAnsweredBeforeTheDownloadReachesTheEndAndShowsInStatus) {
    const auto bytes = pattern(48 << 20, 7);
    writeFile(drive / "Inbox" / "video.bin", bytes);
    startSimulator();
    signIn();
    // The held transfer is silent for as long as the test takes.
    mount({"--no-thumbnails", "--timeout", "120"});
    const auto file = at("Pixel/To Pixel/video.bin");
    ASSERT_EQ(sh({"ls", file.parent_path().string()}).exitCode, 0);

    simulator->command("hold transfer " + std::to_string(1 << 20));
    simulator->count("transfer"); // answered after the hold is in place
    // A reader of the whole file waits at the gate, keeping the download going.
    Child whole({"cmp", file.string(), (drive / "Inbox" / "video.bin").string()}, corner.environment);
    const auto early = bytesAt(file, 400 << 10, 4096);
    EXPECT_EQ(early.exitCode, 0) << early.err;
    EXPECT_TRUE(early.out == bytes.substr(400 << 10, 4096));

    nlohmann::json downloads;
    ASSERT_TRUE(eventually([&] {
        const auto status = corner.zinth({"status", "--json"});
        downloads = nlohmann::json::parse(status.out, nullptr, false)["mounts"][0]["downloads"];
        return downloads.is_array() && downloads.size() == 1 && downloads[0]["bytes"].get<uint64_t>() >= (1u << 20);
    })) << downloads.dump();
    EXPECT_EQ(downloads[0]["path"], file.string());
    EXPECT_EQ(downloads[0]["size"], bytes.size());
    EXPECT_LT(downloads[0]["bytes"].get<uint64_t>(), bytes.size());

    simulator->command("release transfer");
    const auto compared = whole.wait(60s);
    EXPECT_EQ(compared.exitCode, 0) << compared.out << compared.err;
}

// Too large to keep whole (the cache is smaller): reads fetch only the ranges they need.
TEST_F(Reads, AFarReadFetchesOneRangeWithTheRightBytes) {
    const auto bytes = pattern((40 << 20) + 123, 8);
    writeFile(drive / "Inbox" / "big.bin", bytes);
    startSimulator();
    signIn();
    mount({"--no-thumbnails", "--cache-size", "60M"});
    const auto file = at("Pixel/To Pixel/big.bin");
    ASSERT_EQ(sh({"ls", file.parent_path().string()}).exitCode, 0);

    const auto far = bytesAt(file, 30 << 20, 4096);
    EXPECT_TRUE(far.out == bytes.substr(30 << 20, 4096));
    EXPECT_EQ(simulator->count("transfer"), 2) << "the start the open brings, and one range for the far read";
    expectRightBytesAtSeveralOffsets(file, bytes);
}

TEST_F(Reads, ARelayWithoutRangesStillGivesTheRightBytes) {
    const auto bytes = pattern((40 << 20) + 123, 9);
    writeFile(drive / "Inbox" / "big.bin", bytes);
    startSimulator({"--no-ranges"});
    signIn();
    mount({"--no-thumbnails", "--cache-size", "60M"});
    const auto file = at("Pixel/To Pixel/big.bin");
    ASSERT_EQ(sh({"ls", file.parent_path().string()}).exitCode, 0);
    expectRightBytesAtSeveralOffsets(file, bytes);
    EXPECT_EQ(sh({"cmp", file.string(), (drive / "Inbox" / "big.bin").string()}).exitCode, 0);
}

// The next mount, with the phone away, reads what this one read; a part that never came is never
// served as if it had.
TEST_F(Reads, WhatWasReadIsReadAgainAfterARemountWithThePhoneAway) {
    const auto whole = pattern(6 << 20, 10), part = pattern(24 << 20, 11);
    writeFile(drive / "Inbox" / "whole.bin", whole);
    writeFile(drive / "Inbox" / "part.bin", part);
    startSimulator();
    signIn();
    mount({"--no-thumbnails"});
    ASSERT_EQ(sh({"cmp", at("Pixel/To Pixel/whole.bin").string(), (drive / "Inbox" / "whole.bin").string()}).exitCode,
              0);
    simulator->command("hold transfer " + std::to_string(1 << 20));
    ASSERT_TRUE(bytesAt(at("Pixel/To Pixel/part.bin"), 0, 4096).out == part.substr(0, 4096));
    ASSERT_EQ(corner.zinth({"unmount", dir.string()}).exitCode, 0);
    simulator->command("release transfer");

    // The phone is away: names come from what the last mount saw, bytes from the cache.
    simulator->command("offline pixel");
    const int before = simulator->count("transfer");
    mount({"--no-thumbnails"});
    EXPECT_EQ(sh({"ls", at("Pixel/To Pixel").string()}).out, "Notes\nWelcome.txt\npart.bin\nwhole.bin\n");
    const auto again = sh({"cat", at("Pixel/To Pixel/whole.bin").string()});
    EXPECT_EQ(again.exitCode, 0) << again.err << log();
    EXPECT_TRUE(again.out == whole);
    EXPECT_TRUE(bytesAt(at("Pixel/To Pixel/part.bin"), 0, 4096).out == part.substr(0, 4096));
    EXPECT_EQ(simulator->count("transfer"), before);
    const auto missing = bytesAt(at("Pixel/To Pixel/part.bin"), 20 << 20, 4096);
    EXPECT_NE(missing.exitCode, 0) << "bytes that never came are not served";
}

} // namespace
} // namespace e2etest
