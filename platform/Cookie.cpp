/*
 * Builds cookies from an origin URL and turns them into tab-separated lines of text and back. Both
 * directions agree on the special cases: an HttpOnly cookie carries a prefix that looks like a
 * comment, and an expiry of 0 stands for a session cookie. Writing does not check the fields for
 * tabs or line breaks, so a caller must have refused them first, as CookieStore::canonical() does.
 */
#include "platform/Cookie.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>
#include <vector>

namespace platform {

namespace {

constexpr std::string_view httpOnlyPrefix = "#HttpOnly_";

// Lets libcurl parse the URL and gives its host in lower case, or nothing when the URL does not
// parse or has no host. With flags of 0 an address without a scheme, such as example.org/a, is
// refused.
std::optional<std::string> hostOf(const std::string& url) {
    CURLU* handle = curl_url();
    if (!handle) return std::nullopt;
    std::optional<std::string> host;
    char* part = nullptr;
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &part, 0) == CURLUE_OK && part && *part) {
        host = part;
        std::transform(host->begin(), host->end(), host->begin(), [](unsigned char c) { return std::tolower(c); });
    }
    // Reached on success and failure alike; curl_free accepts the null pointer left by a failed
    // parse.
    curl_free(part);
    curl_url_cleanup(handle);
    return host;
}

bool isTrue(std::string_view field) {
    return field.size() == 4 && std::equal(field.begin(), field.end(), "TRUE", [](char a, char b) {
               return std::toupper(static_cast<unsigned char>(a)) == b;
           });
}

} // namespace

Cookie Cookie::make(const std::string& originURL, const std::string& path, const std::string& name,
                    const std::string& value, bool secure) {
    auto host = hostOf(originURL);
    if (!host) throw std::invalid_argument("A cookie needs an origin address with a host name.");
    if (name.empty()) throw std::invalid_argument("A cookie needs a name.");
    Cookie cookie;
    cookie.name = name;
    cookie.value = value;
    cookie.domain = *host;
    cookie.path = path.empty() ? "/" : path;
    cookie.secure = secure;
    return cookie;
}

// A session cookie has no expiry and never counts as expired; one that expires exactly now does.
bool Cookie::isExpired(std::chrono::system_clock::time_point now) const {
    return expires && *expires <= now;
}

std::string Cookie::netscapeLine() const {
    std::string line;
    if (httpOnly) line += httpOnlyPrefix;
    // The dot and the flag after the domain go together: example.org with includeSubdomains is
    // written as .example.org and TRUE.
    if (includeSubdomains && !domain.starts_with('.')) line += '.';
    line += domain;
    line += includeSubdomains || domain.starts_with('.') ? "\tTRUE\t" : "\tFALSE\t";
    line += path;
    line += secure ? "\tTRUE\t" : "\tFALSE\t";
    long long seconds = 0; // 0 marks a session cookie in this format
    if (expires) {
        seconds = std::chrono::duration_cast<std::chrono::seconds>(expires->time_since_epoch()).count();
        if (seconds <= 0) seconds = 1; // long expired, but must not turn into a session cookie
    }
    line += std::to_string(seconds);
    line += '\t';
    line += name;
    line += '\t';
    line += value;
    return line;
}

std::optional<Cookie> Cookie::fromNetscapeLine(const std::string& text) {
    std::string_view line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    Cookie cookie;
    // Must be tested before the comment check, since the prefix itself starts with #.
    if (line.starts_with(httpOnlyPrefix)) {
        cookie.httpOnly = true;
        line.remove_prefix(httpOnlyPrefix.size());
    } else if (line.empty() || line.front() == '#') {
        return std::nullopt;
    }
    std::vector<std::string_view> fields;
    for (size_t start = 0;;) {
        size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    // Some writers leave out the tab before an empty value.
    if (fields.size() == 6) fields.emplace_back();
    if (fields.size() != 7 || fields[0].empty() || fields[5].empty()) return std::nullopt;

    long long seconds = 0;
    auto [end, error] = std::from_chars(fields[4].data(), fields[4].data() + fields[4].size(), seconds);
    // The whole field must be a number: 12x, an empty field or a value too big for long long loses
    // the line.
    if (error != std::errc() || end != fields[4].data() + fields[4].size()) return std::nullopt;

    cookie.domain = fields[0];
    cookie.includeSubdomains = isTrue(fields[1]);
    cookie.path = fields[2].empty() ? "/" : std::string(fields[2]);
    cookie.secure = isTrue(fields[3]);
    // Other writers may put any number here; the clock holds a few centuries either way, and a
    // time beyond them must not wrap round into the past (or the future).
    constexpr long long latest =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count();
    seconds = std::clamp(seconds, -latest, latest);
    // 0 leaves expires unset, the reverse of what netscapeLine() writes for a session cookie.
    if (seconds != 0) cookie.expires = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
    cookie.name = fields[5];
    cookie.value = fields[6];
    return cookie;
}

} // namespace platform
