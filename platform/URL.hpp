#pragma once
// An absolute URL, read by libcurl's URL parser, and the percent-encoding of what goes into one.
//
// - A URL is a plain value: its parts are read once, when it is parsed. Only addresses with an
//   authority ("scheme://host...") or a file: path parse; any scheme is accepted, so the caller
//   decides which schemes it will use.
// - libcurl refuses control characters and spaces in a URL, so no part of a parsed URL can carry
//   a line break or an escape sequence.
// - host() is as written (letter case kept), without the brackets of an IPv6 address. Hosts
//   compare case-insensitively: compare origins, or use isWithin.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

class URL {
  public:
    struct QueryItem {
        std::string name;
        std::optional<std::string> value; // nothing for an item without "="
        bool operator==(const QueryItem&) const = default;
    };

    // Scheme and host lower-cased, port given or the scheme's default: two addresses with the
    // same origin reach the same server.
    struct Origin {
        std::string scheme;
        std::string host;
        std::string port;
        bool operator==(const Origin&) const = default;
    };

    static std::optional<URL> parse(std::string_view text);

    // The reference resolved against this URL as RFC 3986 says: an absolute reference stands for
    // itself, "/x" replaces the path, "x" replaces the last segment. Nothing when the reference is
    // empty or the result is not a URL.
    std::optional<URL> resolving(std::string_view reference) const;

    const std::string& string() const { return text_; }   // as libcurl writes it back
    const std::string& scheme() const { return scheme_; } // lower-case
    const std::string& host() const { return host_; }
    const std::string& path() const { return path_; }                  // still percent-encoded
    const std::optional<std::string>& query() const { return query_; } // after "?", percent-encoded
    const Origin& origin() const { return origin_; }
    bool isHTTP() const { return scheme_ == "http" || scheme_ == "https"; }

    // The query's items in order, percent-decoded ("+" stays "+"); empty items are skipped.
    // Nothing when the URL has no query or an escape in it is invalid.
    std::optional<std::vector<QueryItem>> queryItems() const;
    static std::optional<std::vector<QueryItem>> queryItems(std::string_view query);

    // "a=1&b=x%26y": every byte but the unreserved ones is escaped, so a value can never end its
    // item or start another.
    static std::string encodeQuery(const std::vector<std::pair<std::string, std::string>>& items);
    // Escapes every byte that may not stand in a path; "/" stays.
    static std::string encodePath(std::string_view path);
    // Nothing when an escape is not "%" and two hexadecimal digits.
    static std::optional<std::string> percentDecode(std::string_view text);

    // Whether `host` is `domain` or one of its subdomains (RFC 6265 domain matching: a leading
    // "." of the domain is ignored, letter case does not count, "notarvex.example" is not inside
    // "arvex.example"). An empty domain contains nothing.
    static bool isWithin(std::string_view host, std::string_view domain);

  private:
    URL() = default;

    std::string text_;
    std::string scheme_;
    std::string host_;
    std::string path_;
    std::optional<std::string> query_;
    Origin origin_;
};

} // namespace platform
