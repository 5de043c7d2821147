// Times kept for the phone's files: shown for the version they were set on, and read back by the
// next mount from a journal that a damaged line does not spoil.

#include "host/fuse/KeptTimes.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using zinth::fuse::KeptTimes;
using namespace std::chrono_literals;

// Each test gets its own new folder. The journal's path lies in a subfolder "times" that the
// fixture does not make, so a test can tell whether KeptTimes created it.
class KeptTimesTest : public ::testing::Test {
  protected:
    KeptTimesTest() {
        std::string pattern = (fs::temp_directory_path() / "zinth-times-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        folder = pattern;
        file = folder / "times" / "mount.jsonl";
    }
    ~KeptTimesTest() override { fs::remove_all(folder); }
    // Counts the journal's records, one to a line; a journal that cannot be opened counts as 0.
    std::size_t lines() const {
        std::ifstream in(file);
        std::size_t count = 0;
        for (std::string line; std::getline(in, line);)
            ++count;
        return count;
    }

    fs::path folder;
    fs::path file;
    // The odd nanoseconds make a journal that rounds to micro- or milliseconds fail the
    // comparisons below.
    const KeptTimes::Time then = KeptTimes::Time(981'173'106s + 123456789ns); // 2001-02-03, to the nanosecond
};

TEST_F(KeptTimesTest, ATimeHoldsForItsVersionOnlyAndOutlivesTheMount) {
    {
        KeptTimes times(file);
        EXPECT_TRUE(times.empty());
        times.set("pixel", "Inbox/a.txt", "v1", then - 1h);
        times.set("pixel", "Inbox/a.txt", "v1", then); // the last one counts
        times.set("pixel", "Inbox/b.txt", "v7", then + 1h);
        EXPECT_EQ(times.find("pixel", "Inbox/a.txt", "v1"), then);
        EXPECT_EQ(times.find("pixel", "Inbox/a.txt", "v2"), std::nullopt) << "the phone's version changed";
        EXPECT_EQ(times.find("other", "Inbox/a.txt", "v1"), std::nullopt);
    }
    // Neither added line parses as JSON: the first array is not closed, the second holds bare
    // words. With the three lines from set(), the replaced one among them, the journal has 3 + 2 =
    // 5.
    std::ofstream(file, std::ios::app) << "[\"pixel\", \"Inbox/c.txt\"\n{not json}\n";
    EXPECT_EQ(lines(), 5u);
    KeptTimes again(file);
    EXPECT_EQ(again.find("pixel", "Inbox/a.txt", "v1"), then);
    EXPECT_EQ(again.find("pixel", "Inbox/b.txt", "v7"), then + 1h);
    EXPECT_EQ(again.find("pixel", "Inbox/c.txt", "v1"), std::nullopt);
    // Loading rewrote the journal: 5 lines less 1 replaced and 2 damaged leaves a.txt and b.txt.
    EXPECT_EQ(lines(), 2u) << "replaced and damaged lines are left out of the next file";
    again.set("pixel", "Inbox/c.txt", "v1", then);
    // Read by a third object while `again` is still open, so set() must have written the line by
    // the time it returned.
    EXPECT_EQ(KeptTimes(file).find("pixel", "Inbox/c.txt", "v1"), then);
}

TEST_F(KeptTimesTest, WithoutAFileTimesLiveInMemory) {
    KeptTimes times({});
    times.set("pixel", "Inbox/a.txt", "v1", then);
    EXPECT_EQ(times.find("pixel", "Inbox/a.txt", "v1"), then);
    EXPECT_FALSE(fs::exists(folder / "times"));
}

} // namespace
