/*
 * Makes, reads and writes 16-byte identifiers. The bytes come from the random source or from
 * 36-character text, and reading and writing put the dashes at the same places, so whatever
 * string() writes parses back to an equal value.
 */
#include "platform/UUID.hpp"
#include "platform/Crypto.hpp"

#include <cstring>

namespace platform {

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
bool isDashPosition(size_t i) {
    return i == 8 || i == 13 || i == 18 || i == 23;
}
} // namespace

UUID UUID::random() {
    UUID uuid;
    auto bytes = crypto::randomBytes(uuid.bytes_.size());
    std::memcpy(uuid.bytes_.data(), bytes.data(), uuid.bytes_.size());
    // Only the top four bits of byte 6 and the top two of byte 8 are fixed, which leaves 122
    // random bits; 0xAB in byte 6 becomes 0x4B.
    uuid.bytes_[6] = static_cast<uint8_t>((uuid.bytes_[6] & 0x0f) | 0x40); // version 4
    uuid.bytes_[8] = static_cast<uint8_t>((uuid.bytes_[8] & 0x3f) | 0x80); // RFC 4122 variant
    return uuid;
}

std::optional<UUID> UUID::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    UUID uuid;
    size_t out = 0;
    // The digit groups have even lengths, so i is at a dash or at the start of a pair, and i + 1
    // stays inside the text.
    for (size_t i = 0; i < text.size();) {
        if (isDashPosition(i)) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        int high = hexValue(text[i]);
        int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0 || isDashPosition(i + 1)) return std::nullopt;
        uuid.bytes_[out++] = static_cast<uint8_t>(high << 4 | low);
        i += 2;
    }
    return uuid;
}

std::string UUID::string() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (size_t i = 0; i < bytes_.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[bytes_[i] >> 4];
        text += digits[bytes_[i] & 0x0f];
    }
    return text;
}

} // namespace platform
