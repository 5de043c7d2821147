#pragma once
// Just enough of a URL for the client's own addresses: the scheme and host of the base URL,
// the query items of a sign-in callback, and percent-encoding of what goes into a path or a
// query. Not a general URL parser.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace arvex {

struct URLParts {
    struct QueryItem {
        std::string name;
        std::optional<std::string> value;  // nothing for an item without "="
    };

    std::string scheme;                // lower-cased
    std::string host;                  // as written: no user info, port or IPv6 brackets
    std::optional<std::string> query;  // after "?", before "#", still percent-encoded

    // Nothing when the text has no "scheme:" start.
    static std::optional<URLParts> parse(std::string_view url);

    // The items of a query, percent-decoded ("+" stays "+"); nothing when an escape is invalid.
    static std::optional<std::vector<QueryItem>> queryItems(std::string_view query);
    // "a=1&b=x%26y": every byte but the unreserved ones is escaped, so a value can never end its
    // item or start another.
    static std::string encodeQuery(const std::vector<std::pair<std::string, std::string>>& items);
    // Escapes every byte that may not stand in a path; "/" stays.
    static std::string encodePath(std::string_view path);
    static std::optional<std::string> percentDecode(std::string_view text);
};

} // namespace arvex
