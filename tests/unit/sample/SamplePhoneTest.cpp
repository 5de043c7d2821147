// The sample phone holds the drive's folders with real JPEG photos and their thumbnails.

#include "sample/SamplePhone.hpp"
#include "tests/support/FileBytes.hpp"
#include "tests/support/Scratch.hpp"

#include <gtest/gtest.h>

namespace sampletest {
namespace {

namespace fs = std::filesystem;
using testsupport::readFile;

// Width and height from a baseline JPEG's frame header; {0, 0} when the bytes are no such JPEG.
std::pair<int, int> jpegSize(const std::string& bytes) {
    // Plain char may be signed, in which case 0xFF would read as -1 and never equal the markers.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    // The length test comes first, so the indexing after it stays inside the string.
    if (bytes.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8 || byte(bytes.size() - 2) != 0xFF ||
        byte(bytes.size() - 1) != 0xD9)
        return {0, 0};
    std::size_t i = 2;
    // A match below reads up to i + 8, which this bound keeps in range.
    while (i + 9 < bytes.size() && byte(i) == 0xFF) {
        auto marker = byte(i + 1);
        auto length = static_cast<std::size_t>(byte(i + 2) << 8 | byte(i + 3));
        // The frame header stores height before width, both high byte first: bytes 2 and 128 give
        // 2 * 256 + 128 = 640.
        if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2)
            return {byte(i + 7) << 8 | byte(i + 8), byte(i + 5) << 8 | byte(i + 6)};
        // A segment's length counts its own two bytes but not the two marker bytes, so a length of
        // 16 moves i on by 18.
        i += 2 + length;
    }
    return {0, 0};
}

TEST(SamplePhone, HasTheDriveFoldersAndPhotosWithThumbnails) {
    testsupport::ScratchFolder dir;
    sample::makeSamplePhone(dir.path(), "Phone");
    auto drive = dir.path() / "Phone";
    EXPECT_TRUE(fs::is_regular_file(drive / "Inbox" / "Welcome.txt"));
    EXPECT_TRUE(fs::is_directory(drive / "Outbox"));

    int photos = 0;
    for (const auto& entry : fs::directory_iterator(drive / "Photos")) {
        // Skips the .thumbs folder, which would otherwise be counted as a photo.
        if (!entry.is_regular_file()) continue;
        ++photos;
        auto name = entry.path().filename().string();
        EXPECT_EQ(jpegSize(readFile(entry.path())), std::make_pair(640, 480)) << name;
        EXPECT_EQ(jpegSize(readFile(drive / "Photos" / ".thumbs" / (name + ".jpg"))), std::make_pair(160, 120)) << name;
    }
    EXPECT_EQ(photos, 4);
}

TEST(SamplePhone, EncodeRefusesPixelsThatDoNotMatchTheSize) {
    // At three bytes per pixel a 4 by 4 image needs 48 bytes, not 10. The 3 by 2 image below gets
    // exactly its 18.
    EXPECT_THROW(sample::encodeJPEG(4, 4, std::vector<unsigned char>(10)), std::invalid_argument);
    EXPECT_EQ(jpegSize(sample::encodeJPEG(3, 2, std::vector<unsigned char>(18, 200))), std::make_pair(3, 2));
}

} // namespace
} // namespace sampletest
