/*
 * Splits, converts, checks and classifies text with ICU. Grapheme splitting and case mapping go
 * through a UTF-16 icu::UnicodeString and back to UTF-8, while scalars() and isValidUTF8() walk
 * the bytes directly. The property tests take one scalar and need no conversion. When no break
 * iterator can be made, characters() falls back on scalars() and utf8().
 */
#include "platform/Unicode.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>

namespace platform::unicode {

namespace {

icu::UnicodeString fromUTF8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUTF8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

} // namespace

std::vector<std::string> characters(std::string_view text) {
    std::vector<std::string> result;
    icu::UnicodeString string = fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !breaks) {
        // Without break data, scalars are the best approximation left.
        for (char32_t c : scalars(text))
            result.push_back(utf8(std::u32string_view(&c, 1)));
        return result;
    }
    breaks->setText(string);
    int32_t start = breaks->first();
    // The boundaries are UTF-16 offsets, not bytes: "e" followed by U+0301 spans 0 to 2 and
    // becomes one entry of three bytes. Empty text has no next boundary, so the result is empty.
    for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next())
        result.push_back(toUTF8(icu::UnicodeString(string, start, end - start)));
    return result;
}

std::u32string scalars(std::string_view text) {
    std::u32string result;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    int32_t length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        // The macro moves i past what it read, even for a malformed sequence, so the loop ends.
        U8_NEXT_OR_FFFD(bytes, i, length, c);
        result.push_back(static_cast<char32_t>(c));
    }
    return result;
}

std::string utf8(std::u32string_view scalars) {
    auto string = icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(scalars.data()),
                                                static_cast<int32_t>(scalars.size()));
    return toUTF8(string);
}

bool isValidUTF8(std::string_view bytes) {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    int32_t length = static_cast<int32_t>(bytes.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        // Unlike the macro in scalars(), this one gives a negative value for a malformed sequence,
        // so a genuine U+FFFD in the input still counts as valid.
        U8_NEXT(data, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

bool hasLowercaseProperty(char32_t scalar) {
    return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_LOWERCASE);
}

bool isLetter(char32_t scalar) {
    return (U_GET_GC_MASK(static_cast<UChar32>(scalar)) & U_GC_L_MASK) != 0;
}

bool isNumber(char32_t scalar) {
    // The mask covers decimal digits, letter-like numbers and other numbers, so "½" and "Ⅳ" pass
    // as well as "7".
    return (U_GET_GC_MASK(static_cast<UChar32>(scalar)) & U_GC_N_MASK) != 0;
}

bool isWhitespace(char32_t scalar) {
    return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_WHITE_SPACE);
}

bool isCased(char32_t scalar) {
    return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_CASED);
}

std::string lowercased(std::string_view text) {
    // The root locale keeps the result the same on every system; a Turkish locale would turn "I"
    // into a dotless "ı".
    return toUTF8(fromUTF8(text).toLower(icu::Locale::getRoot()));
}

std::string uppercased(std::string_view text) {
    return toUTF8(fromUTF8(text).toUpper(icu::Locale::getRoot()));
}

} // namespace platform::unicode
