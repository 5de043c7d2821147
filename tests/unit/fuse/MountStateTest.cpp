// The state a mount shows `zinth status`: what it holds is written before it goes and reads back
// as it was, a drive not listed yet has no refresh time, and a retry request is on disk at once
// for the client that waits for its answer.

#include "host/fuse/MountState.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

namespace fs = std::filesystem;
using zinth::fuse::MountState;

struct Scratch {
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "zinth-state-XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // string, and the real folder name is known only after the call.
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        dir = pattern;
    }
    ~Scratch() {
        // The error_code overload reports a failed removal without throwing, which a destructor
        // must not do.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    fs::path dir;
};

TEST(MountState, ShowsDrivesAndUploadsAndAnswersRetries) {
    Scratch scratch;
    // Nothing here creates the mounts folder, so the loads below also rely on MountState making
    // it.
    const auto file = scratch.dir / "mounts" / "m.state";
    // Whole seconds: the file keeps no finer time.
    const auto refreshed = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    {
        MountState state(file);
        state.setDrives({{"n1", "Pixel", true, std::nullopt}, {"gone", "Old", true, std::nullopt}});
        // The second list replaces the first rather than adding to it: "gone" drops out, n2 comes
        // in, and two drives remain at the end.
        state.setDrives({{"n1", "Pixel", true, std::nullopt}, {"n2", "Tab", false, refreshed}});
        // Inodes 10 to 199 give 190 pending uploads; the next loop takes away 11 to 199, so only
        // 10 is left to fail.
        for (uint64_t ino = 10; ino < 200; ++ino)
            state.uploadPending(ino, "Pixel/To Pixel/f" + std::to_string(ino));
        for (uint64_t ino = 11; ino < 200; ++ino)
            state.uploadGone(ino);
        state.uploadFailed(10, "Pixel/To Pixel/f10", "The phone is full.");

        const auto asked = state.askRetry();
        // Loaded straight after askRetry with no wait, so a write that was merely scheduled would
        // fail here.
        auto written = MountState::load(file);
        ASSERT_TRUE(written);
        EXPECT_EQ((*written)["retry"]["asked"], asked) << "on disk before the client waits for it";
        state.retried(asked);
        written = MountState::load(file);
        EXPECT_EQ((*written)["retry"]["done"], asked);
        state.uploadGone(10);
        // Inode 12 was already gone, so a failure has to bring its entry back with path and error;
        // with 10 removed, it is the only upload left.
        state.uploadFailed(12, "Pixel/To Pixel/f12", "Refused.");
    }
    // The state object was destroyed at the brace above, so this reads what it left behind,
    // including the last two changes, which no earlier load checked.
    const auto last = MountState::load(file);
    ASSERT_TRUE(last) << "written before it goes";
    const auto drives = (*last)["drives"];
    ASSERT_EQ(drives.size(), 2u);
    EXPECT_EQ(drives[0]["name"], "Pixel");
    EXPECT_EQ(drives[0]["reachable"], true);
    EXPECT_TRUE(drives[0]["refreshed"].is_null()) << "not listed yet";
    EXPECT_EQ(drives[1]["reachable"], false);
    const std::vector<MountState::Drive> shown = {{"n1", "Pixel", true, std::nullopt}, {"n2", "Tab", false, refreshed}};
    // Reading the drives back gives equal values, including the empty refresh time and the one cut
    // to whole seconds.
    EXPECT_EQ(MountState::drivesIn(*last), shown);
    const auto uploads = (*last)["uploads"];
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0]["path"], "Pixel/To Pixel/f12");
    EXPECT_EQ(uploads[0]["state"], "failed");
    EXPECT_EQ(uploads[0]["error"], "Refused.");
}

TEST(MountState, DrivesOfADamagedOrForeignFileAreSkippedNotGuessed) {
    const auto state = nlohmann::json::parse(R"({"drives": [
        {"id": "n1", "name": "Pixel", "reachable": false, "refreshed": "not a time"},
        {"name": "no id"},
        {"id": 7},
        {"id": "n2", "reachable": "yes"},
        "text",
        {"id": "n3"}]})");
    // An unreadable time costs n1 only its refresh time, and n3 gets an empty name and reachable
    // true for its absent fields. The entries with no id, a numeric id, a text "reachable" or no
    // object at all are dropped whole.
    const std::vector<MountState::Drive> read = {{"n1", "Pixel", false, std::nullopt}, {"n3", "", true, std::nullopt}};
    EXPECT_EQ(MountState::drivesIn(state), read);
    // An object where the list belongs, and below it a missing key, both read as no drives instead
    // of throwing.
    EXPECT_TRUE(MountState::drivesIn(nlohmann::json::parse(R"({"drives": {}})")).empty());
    EXPECT_TRUE(MountState::drivesIn(nlohmann::json::object()).empty());
}

} // namespace
