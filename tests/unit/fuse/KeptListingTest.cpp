// What a mount saw of a drive, read back by a later one: every property the mount shows, per
// drive, and nothing from a file that is damaged or of another kind.

#include "host/fuse/KeptListing.hpp"

#include "FakeItem.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;
using zinth::fuse::KeptListing;

class KeptListingTest : public ::testing::Test {
  protected:
    KeptListingTest() {
        std::string pattern = (fs::temp_directory_path() / "zinth-listing-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        folder = pattern;
    }
    ~KeptListingTest() override { fs::remove_all(folder); }

    fs::path folder;
};

void expectSame(const fileprovider::Item& kept, const fileprovider::Item& seen) {
    SCOPED_TRACE(seen.itemIdentifier());
    EXPECT_EQ(kept.itemIdentifier(), seen.itemIdentifier());
    EXPECT_EQ(kept.parentItemIdentifier(), seen.parentItemIdentifier());
    EXPECT_EQ(kept.filename(), seen.filename());
    // A file's type comes from its name again, as the extension gives it; a folder stays one.
    const auto folder = platform::ContentType::folder();
    EXPECT_EQ(kept.contentType() == folder, seen.contentType() == folder);
    EXPECT_TRUE(kept.contentType().has_value());
    EXPECT_EQ(kept.documentSize(), seen.documentSize());
    EXPECT_EQ(kept.contentModificationDate(), seen.contentModificationDate());
    EXPECT_EQ(kept.creationDate(), seen.creationDate());
    EXPECT_EQ(kept.itemVersion(), seen.itemVersion());
    EXPECT_EQ(kept.capabilities(), seen.capabilities());
}

// Names with quotes, escapes and control characters come back as they were; one that is not
// UTF-8 is left out, and the rest are kept.
TEST_F(KeptListingTest, EveryPropertyComesBackForItsDriveOnly) {
    constexpr char oddName[] = "Inbox/deep/\"q\" back\\slash\ttab\x01\x1f\x7f\0nul";
    const std::vector<std::shared_ptr<fileprovider::Item>> seen = {
        fusetest::folder("Inbox"), fusetest::file("Inbox/a b.txt", 12), fusetest::folder("Inbox/deep"),
        fusetest::file("Inbox/deep/ünï “quoted”.jpg", 0), fusetest::file(std::string(oddName, sizeof oddName - 1), 7)};
    KeptListing kept(folder / "mount");
    auto withOneNotUTF8 = seen;
    withOneNotUTF8.insert(withOneNotUTF8.begin() + 2, fusetest::file("Inbox/not \xff UTF-8", 1));
    kept.save("pixel", withOneNotUTF8);
    kept.save("tablet", {fusetest::file("Inbox/other", 3)});

    const auto again = KeptListing(folder / "mount").load("pixel");
    ASSERT_EQ(again.size(), seen.size()) << "all but the one that is not UTF-8";
    for (std::size_t i = 0; i < seen.size(); ++i)
        expectSame(*again[i], *seen[i]);
    EXPECT_EQ(kept.load("tablet").size(), 1u);
    EXPECT_TRUE(kept.load("phone-never-seen").empty());
    EXPECT_TRUE(KeptListing({}).load("pixel").empty()) << "no folder keeps nothing";
}

TEST_F(KeptListingTest, ADamagedLineCostsItsItemAndAForeignFileGivesNothing) {
    KeptListing kept(folder);
    kept.save("pixel", {fusetest::file("Inbox/a"), fusetest::file("Inbox/b")});
    fs::path file;
    for (const auto& entry : fs::directory_iterator(folder))
        file = entry.path();
    ASSERT_FALSE(file.empty());
    {
        std::ofstream out(file, std::ios::app);
        out << "{\"id\":\"Inbox/c\",\"parent\":\n"; // cut short, as by a full disk
    }
    EXPECT_EQ(kept.load("pixel").size(), 2u);

    std::ofstream(file, std::ios::trunc) << "[\"not\", \"a listing\"]\n{\"id\":\"x\"}\n";
    EXPECT_TRUE(kept.load("pixel").empty());
}

} // namespace
