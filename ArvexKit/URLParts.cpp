/*
 * Splits a URL into scheme, host and raw query, and converts between raw and percent-encoded text.
 * The query that parse returns is still encoded, so queryItems can split it at "&" and "=" first
 * and decode each piece afterwards; an encoded "%26" thus stays inside its value. Encoding goes
 * the other way through one template, with a predicate choosing the bytes left as they are. No
 * function keeps state between calls.
 */
#include "ArvexKit/URLParts.hpp"

namespace arvex {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
// RFC 3986 pchar without the percent sign, plus the segment separator.
bool isPathChar(char c) {
    // The percent sign is left out, so encodePath expects raw text: "%20" passed in comes out as
    // "%2520".
    return isUnreserved(c) || c == '/' || c == ':' || c == '@' || c == '!' || c == '$' || c == '&' || c == '\'' ||
           c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=';
}

int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

template <class Keep>
std::string percentEncode(std::string_view text, Keep keep) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        if (keep(c)) {
            result.push_back(c);
        } else {
            // char may be signed, so a byte such as 0xC3 must become unsigned before its halves
            // index the digits; it yields "%C3".
            auto byte = static_cast<unsigned char>(c);
            result.push_back('%');
            result.push_back(digits[byte >> 4]);
            result.push_back(digits[byte & 0xF]);
        }
    }
    return result;
}

} // namespace

std::optional<URLParts> URLParts::parse(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !isAlpha(url[0])) return std::nullopt;
    URLParts parts;
    for (char c : url.substr(0, colon)) {
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
        parts.scheme.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
    }
    std::string_view rest = url.substr(colon + 1);
    // The fragment goes first, because a "?" after "#" belongs to the fragment and must not start
    // a query.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    if (const auto mark = rest.find('?'); mark != std::string_view::npos) {
        parts.query = std::string(rest.substr(mark + 1));
        rest = rest.substr(0, mark);
    }
    if (rest.starts_with("//")) {
        std::string_view authority = rest.substr(2);
        authority = authority.substr(0, authority.find('/'));
        // Cutting at the last "@" before looking for ":" keeps a colon in the user info from
        // ending the host: "u:p@h:80" gives "h".
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
        if (authority.starts_with('[')) {
            const auto close = authority.find(']');
            // "[::1]:80" has its bracket at 4, so 3 characters from 1 give "::1"; with no closing
            // bracket the rest is taken.
            parts.host = std::string(authority.substr(1, close == std::string_view::npos ? close : close - 1));
        } else {
            parts.host = std::string(authority.substr(0, authority.find(':')));
        }
    }
    return parts;
}

std::optional<std::vector<URLParts::QueryItem>> URLParts::queryItems(std::string_view query) {
    std::vector<QueryItem> items;
    std::size_t start = 0;
    // An empty query runs once and gives an empty list, not a failure.
    while (start <= query.size()) {
        auto end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        std::string_view item = query.substr(start, end - start);
        const auto equals = item.find('=');
        auto name = percentDecode(item.substr(0, equals));
        if (!name) return std::nullopt;
        QueryItem parsed{std::move(*name), std::nullopt};
        if (equals != std::string_view::npos) {
            // "a=" gets an empty string here, while "a" keeps no value.
            parsed.value = percentDecode(item.substr(equals + 1));
            if (!parsed.value) return std::nullopt;
        }
        // Empty pieces, as in "a&&b", are dropped, but "=x" stays with an empty name.
        if (!item.empty()) items.push_back(std::move(parsed));
        start = end + 1;
    }
    return items;
}

std::string URLParts::encodeQuery(const std::vector<std::pair<std::string, std::string>>& items) {
    std::string result;
    for (const auto& [name, value] : items) {
        // Every item adds at least "=", so a non-empty result means one came before.
        if (!result.empty()) result.push_back('&');
        result += percentEncode(name, isUnreserved);
        result.push_back('=');
        result += percentEncode(value, isUnreserved);
    }
    return result;
}

std::string URLParts::encodePath(std::string_view path) { return percentEncode(path, isPathChar); }

std::optional<std::string> URLParts::percentDecode(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            result.push_back(text[i]);
            continue;
        }
        // Both digits must exist: "%4" fails, "%41" gives "A".
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        result.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return result;
}

} // namespace arvex
