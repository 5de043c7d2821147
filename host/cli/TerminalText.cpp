/*
 * Copies UTF-8 text byte by byte with "?" in place of control characters; a two-byte C1 control
 * becomes a single "?".
 */
#include "host/cli/TerminalText.hpp"

namespace zinth::cli {

std::string TerminalText::clean(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // C1 controls (U+0080–U+009F) are two bytes in UTF-8: C2 80 … C2 9F.
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                shown.push_back('?');
                ++i;
                continue;
            }
        }
        // Newline and tab are replaced as well, so the result stays on one line.
        shown.push_back(c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c));
    }
    return shown;
}

} // namespace zinth::cli
