/*
 * Checks the text functions that work on UTF-8 strings, and the content types derived from file
 * extensions. The first tests split text into user-visible characters and scalars, and say how
 * malformed input is handled: conversions put U+FFFD in its place, while the validity check
 * reports false. Later ones cover character properties, case mapping that can change a string's
 * length, and which content type counts as a kind of which other.
 */
#include "platform/Unicode.hpp"
#include "platform/ContentType.hpp"

#include <gtest/gtest.h>

namespace unicode = platform::unicode;
using platform::ContentType;

namespace {

TEST(Unicode, CharactersAreGraphemeClusters) {
    // A cluster may span several scalars: a letter with its combining accent, CR followed by LF,
    // or people joined by U+200D. Regional indicators pair up from the left, so four of them make
    // two flags. A stray byte becomes one U+FFFD of its own.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"", {}},
        {"ab", {"a", "b"}},
        {"e\u0301x", {"e\u0301", "x"}},
        {"\r\n", {"\r\n"}},
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467", {"\U0001F468\u200D\U0001F469\u200D\U0001F467"}},
        {"\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", {"\U0001F1E9\U0001F1EA", "\U0001F1EB\U0001F1F7"}},
        {"a\xff", {"a", "\uFFFD"}},
    };
    for (const auto& [text, characters] : cases)
        EXPECT_EQ(unicode::characters(text), characters) << text;
}

TEST(Unicode, ScalarsAndValidity) {
    EXPECT_EQ(unicode::scalars("a\xff\u00e9"), (std::u32string{U'a', 0xFFFD, 0xE9}));
    EXPECT_EQ(unicode::utf8(U"\u00fcx\U0001F600"), "\u00fcx\U0001F600");
    // A lone surrogate such as 0xD800 has no UTF-8 form, so it is replaced as well.
    EXPECT_EQ(unicode::utf8(std::u32string{U'a', 0xD800}), "a\uFFFD");

    // A NUL inside the text is valid. Its case passes the length 3 explicitly, because a string
    // built from the literal alone would stop at the NUL.
    const std::pair<std::string, bool> cases[] = {
        {"h\u00e9llo \U0001F600", true},
        {std::string("a\0b", 3), true},
        {"\xc0\xaf", false},
        {"\xed\xa0\x80", false},
        {"\xe2\x82", false},
        {"\xf4\x90\x80\x80", false},
    };
    for (const auto& [bytes, valid] : cases)
        EXPECT_EQ(unicode::isValidUTF8(bytes), valid) << bytes;
}

TEST(Unicode, CharacterProperties) {
    // The rows below fill these fields by position, so a new field or a changed order means
    // editing each row.
    struct Case {
        char32_t scalar;
        bool lowercase, cased, letter, number, whitespace;
    };
    // The properties are independent of one another: 0x2167 is cased and a number but not a
    // letter, while 0x4E2D is a letter without case. The zero-width 0x200B does not count as
    // whitespace.
    const Case cases[] = {
        {U'a', true, true, true, false, false},      {U'A', false, true, true, false, false},
        {0x00AA, true, true, true, false, false}, // ª: Lowercase by Other_Lowercase
        {U'5', false, false, false, true, false},    {0x0663, false, false, false, true, false}, // Arabic-Indic 3
        {0x2167, false, true, false, true, false},  // Roman numeral eight: a cased number
        {0x4E2D, false, false, true, false, false}, // 中
        {0x00A0, false, false, false, false, true},  {U'\t', false, false, false, false, true},
        {0x200B, false, false, false, false, false}, {U'-', false, false, false, false, false},
    };
    for (const auto& c : cases) {
        // Traces the code point as a number, since several of these scalars would be invisible in
        // a failure message.
        SCOPED_TRACE(static_cast<uint32_t>(c.scalar));
        EXPECT_EQ(unicode::hasLowercaseProperty(c.scalar), c.lowercase);
        EXPECT_EQ(unicode::isCased(c.scalar), c.cased);
        EXPECT_EQ(unicode::isLetter(c.scalar), c.letter);
        EXPECT_EQ(unicode::isNumber(c.scalar), c.number);
        EXPECT_EQ(unicode::isWhitespace(c.scalar), c.whitespace);
    }
}

TEST(Unicode, FullCaseMappingIndependentOfLocale) {
    // Full mapping may yield more characters than it was given: the sharp s becomes "SS" and the
    // single ligature U+FB01 becomes "FI".
    EXPECT_EQ(unicode::uppercased("stra\u00dfe"), "STRASSE");
    EXPECT_EQ(unicode::uppercased("\uFB01x"), "FIX");
    EXPECT_EQ(unicode::lowercased("\u039F\u0394\u039F\u03A3"), "\u03BF\u03B4\u03BF\u03C2"); // final sigma
    EXPECT_EQ(unicode::lowercased("\u0130"), "i\u0307");                                    // not Turkish dotless rules
    EXPECT_EQ(unicode::lowercased("\u00DCn\u00CFcode"), "\u00FCn\u00EFcode");
    EXPECT_EQ(unicode::uppercased("my-iphone"), "MY-IPHONE");
}

TEST(ContentType, ExtensionsMapToRegisteredTypes) {
    // Case in the extension is ignored. An unknown extension, an empty one and one containing a
    // slash give no type, not a generic fallback.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"pdf", "application/pdf"}, {"PDF", "application/pdf"}, {"jpg", "image/jpeg"}, {"txt", "text/plain"},
        {"zzqqxx", std::nullopt},   {"", std::nullopt},         {"a/b", std::nullopt},
    };
    for (const auto& [extension, mime] : cases) {
        auto type = ContentType::fromFilenameExtension(extension);
        EXPECT_EQ(type ? std::optional(type->mimeType()) : std::nullopt, mime) << extension;
    }
}

TEST(ContentType, Conformance) {
    auto jpeg = ContentType("image/jpeg");
    auto app = ContentType::fromFilenameExtension("app");
    auto bundle = ContentType::fromFilenameExtension("RTFD");
    // Both are dereferenced in the table below, so the test must stop here if either is missing.
    ASSERT_TRUE(app && bundle);
    struct Case {
        ContentType type, other;
        bool conforms;
    };
    // Conformance includes the type itself and runs one way: jpeg is data, but data is not jpeg.
    // An app or document bundle is a package, and is neither data nor a folder here.
    const Case cases[] = {
        {jpeg, ContentType::data(), true},
        {ContentType("text/plain"), ContentType::data(), true},
        {jpeg, jpeg, true},
        {ContentType::data(), jpeg, false},
        {ContentType::folder(), ContentType::data(), false},
        {ContentType::folder(), ContentType::folder(), true},
        {*app, ContentType::package(), true},
        {*bundle, ContentType::package(), true},
        {*app, ContentType::data(), false},
        {*app, ContentType::folder(), false},
        {ContentType::package(), *app, false},
        {ContentType::folder(), ContentType::package(), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.type.conforms(c.other), c.conforms) << c.type.mimeType() << " -> " << c.other.mimeType();
}

} // namespace
