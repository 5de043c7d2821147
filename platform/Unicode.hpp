#pragma once
// Unicode work through ICU. Texts are UTF-8; invalid sequences read as U+FFFD.

#include <string>
#include <string_view>
#include <vector>

namespace platform::unicode {

// User-perceived characters (extended grapheme clusters), in order.
std::vector<std::string> characters(std::string_view text);
std::u32string scalars(std::string_view text);
std::string utf8(std::u32string_view scalars);
bool isValidUTF8(std::string_view bytes);

bool hasLowercaseProperty(char32_t scalar); // the Lowercase property
bool isLetter(char32_t scalar);             // general category L*
bool isNumber(char32_t scalar);             // general category N*
bool isWhitespace(char32_t scalar);         // the White_Space property
bool isCased(char32_t scalar);              // the Cased property

// Full case mapping (so "ß" upper-cases to "SS"), locale-independent.
std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);

} // namespace platform::unicode
