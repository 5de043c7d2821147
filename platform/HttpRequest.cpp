/*
 * Looks headers up in plain vectors, front to back for requests and back to front for answers,
 * through one comparison that ignores case.
 */
#include "platform/HttpRequest.hpp"
#include "platform/HttpResponse.hpp"

#include <algorithm>
#include <strings.h>

namespace platform {

namespace {
bool sameField(const std::string& a, const std::string& b) {
    // Comparing sizes first stops "Content" from matching "Content-Type".
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}
} // namespace

void HttpRequest::setValue(const std::string& value, const std::string& field) {
    std::erase_if(headers, [&](const auto& header) { return sameField(header.first, field); });
    // The new entry goes to the end, in the caller's spelling, even when it replaces an earlier
    // one.
    headers.emplace_back(field, value);
}

std::optional<std::string> HttpRequest::value(const std::string& field) const {
    for (const auto& [name, value] : headers)
        if (sameField(name, field)) return value;
    return std::nullopt;
}

std::optional<std::string> HttpResponse::header(const std::string& name) const {
    for (auto it = headers.rbegin(); it != headers.rend(); ++it)
        if (sameField(it->first, name)) return it->second;
    return std::nullopt;
}

} // namespace platform
