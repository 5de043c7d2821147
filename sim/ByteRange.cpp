/*
 * Turns a Range header and a body size into the bytes to serve. ByteRange::parse trims the text,
 * checks the unit, splits at the dash and reads both ends with number(); text it can't read gives
 * the default result, the whole body.
 */
#include "sim/ByteRange.hpp"

#include <charconv>
#include <optional>

namespace arvexsim {

namespace {

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

std::optional<std::uint64_t> number(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars stops at the first character that is not a digit, so "12x" fails by its end
    // position and a value over 64 bits by its error.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

} // namespace

ByteRange ByteRange::parse(std::string_view header, std::uint64_t size) {
    header = trimmed(header);
    constexpr std::string_view unit = "bytes=";
    if (header.size() < unit.size()) return {};
    for (std::size_t i = 0; i < unit.size(); ++i) {
        const char c = header[i];
        if ((c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c) != unit[i]) return {};
    }
    const auto ranges = trimmed(header.substr(unit.size()));
    if (ranges.find(',') != std::string_view::npos) return {};
    const auto dash = ranges.find('-');
    if (dash == std::string_view::npos) return {};
    const auto from = trimmed(ranges.substr(0, dash));
    const auto to = trimmed(ranges.substr(dash + 1));
    if (from.empty()) {
        const auto length = number(to);
        if (!length) return {};
        if (*length == 0 || size == 0) return {Kind::unsatisfiable};
        // For 200 bytes, "-50" gives 150 to 199 and "-500" gives 0 to 199.
        return {Kind::partial, *length >= size ? 0 : size - *length, size - 1};
    }
    const auto first = number(from);
    if (!first) return {};
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!to.empty()) {
        const auto given = number(to);
        // Compared before clamping: "500-100" is malformed and ignored, not unsatisfiable.
        if (!given || *given < *first) return {};
        if (*given < last) last = *given;
    }
    if (*first >= size) return {Kind::unsatisfiable};
    return {Kind::partial, *first, last};
}

} // namespace arvexsim
