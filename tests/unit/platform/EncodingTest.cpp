/*
 * Checks conversions between values and text: ISO 8601 times, Base64 in its standard and URL-safe
 * alphabets, SHA-256 digests and UUIDs. Most tests walk a table of inputs and expected results,
 * where nullopt marks text the parser must refuse. Round trips then show that each reader accepts
 * what its writer produces.
 */
#include "platform/Crypto.hpp"
#include "platform/Iso8601.hpp"
#include "platform/UUID.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace std::chrono;
namespace crypto = platform::crypto;

namespace {

// The sum is counted in nanoseconds, which does not convert implicitly to a coarser clock, hence
// the cast to the system clock's own duration.
system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds fraction = {}) {
    return time_point_cast<system_clock::duration>(sys_days(year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s) +
                                                   fraction);
}

TEST(Iso8601, ReadsTheServiceFormsAndRejectsEverythingElse) {
    struct Case {
        const char* text;
        std::optional<system_clock::time_point> time;
    };
    // An offset is subtracted to reach UTC: 12:20:30+0200 is 10:20:30, and 05:50:30.5-0430 is
    // 10:20:30.5.
    const Case cases[] = {
        {"2024-05-01T10:20:30Z", utc(2024, 5, 1, 10, 20, 30)},
        {"2024-05-01T10:20:30.250Z", utc(2024, 5, 1, 10, 20, 30, 250ms)},
        {"2024-05-01T10:20:30.123456789Z", utc(2024, 5, 1, 10, 20, 30, 123456789ns)},
        {"2024-05-01T12:20:30+0200", utc(2024, 5, 1, 10, 20, 30)},
        {"2024-05-01T05:50:30.5-0430", utc(2024, 5, 1, 10, 20, 30, 500ms)},
        {"2024-05-01T12:20:30+02:00", utc(2024, 5, 1, 10, 20, 30)},
        {"2024-02-29T00:00:00Z", utc(2024, 2, 29, 0, 0, 0)},
        {"2024-05-01T10:20:30", std::nullopt},   // no zone
        {"2024-05-01 10:20:30Z", std::nullopt},  // no T
        {"2024-05-01T10:20:30.Z", std::nullopt}, // empty fraction
        {"2023-02-29T00:00:00Z", std::nullopt},  // no such day
        {"2024-05-01T24:00:00Z", std::nullopt},
        {"2024-5-01T10:20:30Z", std::nullopt},
        {"2024-05-01T10:20:30Zjunk", std::nullopt},
        {"2024-05-01T10:20:30+2", std::nullopt},
        {"4048-05-01T10:00:02Z", std::nullopt}, // beyond what the clock holds (found by fuzzing)
        {"1000-05-01T10:00:02Z", std::nullopt},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::iso8601::parse(c.text), c.time) << c.text;
}

TEST(Iso8601, FormatsUtcToTheSecond) {
    // The fraction is cut off, not rounded: 999 ms do not carry into the next second.
    EXPECT_EQ(platform::iso8601::format(utc(2024, 5, 1, 12, 0, 0, 999ms)), "2024-05-01T12:00:00Z");
    // This is half a second before the epoch. Rounding down gives 23:59:59, while truncating
    // toward zero would give 1970-01-01T00:00:00Z.
    EXPECT_EQ(platform::iso8601::format(utc(1969, 12, 31, 23, 59, 59, 500ms)), "1969-12-31T23:59:59Z");
    // Floored first, because format drops the fraction and the round trip would otherwise not
    // compare equal.
    auto now = floor<seconds>(system_clock::now());
    EXPECT_EQ(platform::iso8601::parse(platform::iso8601::format(now)), now);
}

// RFC 4648, section 10, and the URL-safe alphabet on bytes that use its two extra characters.
TEST(Base64, Rfc4648Vectors) {
    // The inputs are C strings, so no row can contain a zero byte. The last row splits into the
    // six-bit values 62, 63, 62, 63, which are the two characters that differ between the
    // alphabets.
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "+/+/"},
    };
    for (auto [bytes, text] : vectors) {
        EXPECT_EQ(crypto::base64Encode(bytes), text);
        EXPECT_EQ(crypto::base64Decode(text), bytes) << text;
        // The URL-safe text is derived from the standard one by dropping the padding and swapping
        // the two characters.
        std::string url = text;
        std::erase(url, '=');
        std::replace(url.begin(), url.end(), '+', '-');
        std::replace(url.begin(), url.end(), '/', '_');
        EXPECT_EQ(crypto::base64UrlEncode(bytes), url);
        EXPECT_EQ(crypto::base64UrlDecode(url), bytes) << url;
        // URL-safe decoding also accepts padding. A length of 2 needs 2 signs, 3 needs 1, and the
        // outer % 4 turns 4 into 0 for a full group.
        EXPECT_EQ(crypto::base64UrlDecode(crypto::base64UrlEncode(bytes) + std::string((4 - url.size() % 4) % 4, '=')),
                  bytes);
    }
    // The standard decoder insists on full padding, only at the end, and refuses spaces and the
    // URL-safe alphabet.
    for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!A==", "Zg==Zg==", "Zm 9v", "====", "-_-_"})
        EXPECT_EQ(crypto::base64Decode(bad), std::nullopt) << bad;
    // A single character carries only six bits, too few for a byte.
    for (const char* bad : {"Z", "+/+/", "Zm9v!"})
        EXPECT_EQ(crypto::base64UrlDecode(bad), std::nullopt) << bad;
}

// FIPS 180-2 / RFC 6234 test vectors.
TEST(Sha256, StandardVectorsOneShotAndInPieces) {
    const std::pair<std::string, const char*> vectors[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& [message, digest] : vectors) {
        EXPECT_EQ(crypto::hex(crypto::sha256(message)), digest);
        // Pieces of 7 bytes do not line up with SHA-256's 64-byte blocks: the tenth covers bytes
        // 63 to 69 and so straddles the first boundary. For the empty message the loop does not
        // run, and finish works alone.
        crypto::Sha256 pieces;
        for (size_t i = 0; i < message.size(); i += 7)
            pieces.update(std::string_view(message).substr(i, 7));
        EXPECT_EQ(crypto::hex(pieces.finish()), digest);
    }
}

TEST(UUID, RandomIsVersion4AndRoundTripsThroughText) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        auto uuid = platform::UUID::random();
        auto text = uuid.string();
        // Index 14 starts the third group, after 8 + 1 + 4 + 1 characters, and holds the version.
        // Index 19 starts the fourth, whose top two bits are 10, leaving 8, 9, A or B.
        EXPECT_EQ(text[14], '4');
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
        EXPECT_EQ(platform::UUID::parse(text), uuid);
        seen.insert(text);
    }
    // With 122 random bits in each UUID, a repeat among 100 would point to a broken generator, not
    // to chance.
    EXPECT_EQ(seen.size(), 100u);

    auto lower = platform::UUID::parse("123e4567-e89b-12d3-a456-426614174000");
    ASSERT_TRUE(lower);
    // Parsing accepts lower case, but the text form is always upper case.
    EXPECT_EQ(lower->string(), "123E4567-E89B-12D3-A456-426614174000");
    // Some of these have the right length of 36 and fail only on a misplaced dash or a digit that
    // is not hexadecimal.
    for (const char* bad : {"", "123e4567e89b12d3a456426614174000", "123e4567-e89b-12d3-a456-42661417400",
                            "123e4567-e89b-12d3-a456-42661417400g", "123e4567-e89b-12d3-a4564-26614174000",
                            "{123e4567-e89b-12d3-a456-426614174000}"})
        EXPECT_EQ(platform::UUID::parse(bad), std::nullopt) << bad;
}

} // namespace
