/*
 * Validates the whole text first, then escapes it byte by byte, so multi-byte characters pass
 * through unchanged.
 */
#include "platform/JSONString.hpp"

#include "platform/Unicode.hpp"

namespace platform::json {

bool appendString(std::string& out, std::string_view text) {
    if (!unicode::isValidUTF8(text)) return false;
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative and wrongly pass the control
        // test below.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            out += "\\u00";
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
        } else {
            out += c;
        }
    }
    out += '"';
    return true;
}

} // namespace platform::json
