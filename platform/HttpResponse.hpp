#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct HttpResponse {
    std::string url;     // the address that answered (after any followed redirects)
    bool isHTTP = false; // false for file:// and other non-HTTP schemes
    long statusCode = 0; // 0 when not HTTP
    std::vector<std::pair<std::string, std::string>> headers;

    // Case-insensitive; the last value when a header repeats.
    std::optional<std::string> header(const std::string& name) const;
};

} // namespace platform
