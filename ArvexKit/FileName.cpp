#include "ArvexKit/FileName.hpp"

#include <cstdint>

namespace arvex::FileName {

namespace {

// The longest prefix of `text` of at most `bytes` bytes that does not cut a UTF-8 character.
std::string prefixWithin(const std::string& text, std::size_t bytes) {
    if (text.size() <= bytes) return text;
    std::size_t end = bytes;
    // Continuation bytes (10xxxxxx) belong to the character before them.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

} // namespace

std::string unclaimed(const std::string& name, const std::function<bool(const std::string&)>& taken) {
    if (!taken(name)) return name;

    std::string stem = name;
    std::string extension;
    if (const auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) {
        stem = name.substr(0, dot);
        extension = name.substr(dot + 1);
    }
    for (uint64_t n = 2;; ++n) {
        const std::string number = " " + std::to_string(n);
        std::string tail = number + (extension.empty() ? std::string() : "." + extension);
        std::string front = stem;
        if (tail.size() >= maxBytes) {
            // An extension this long cannot be kept: the whole name is shortened instead.
            tail = number;
            front = name;
        }
        if (front.size() + tail.size() > maxBytes) front = prefixWithin(front, maxBytes - tail.size());
        std::string candidate = front + tail;
        if (!taken(candidate)) return candidate;
    }
}

} // namespace arvex::FileName
