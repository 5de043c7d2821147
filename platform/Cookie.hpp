#pragma once
#include <chrono>
#include <optional>
#include <string>

namespace platform {

struct Cookie {
    std::string name;
    std::string value;
    std::string domain; // host, or ".example.org" style for domain cookies
    std::string path = "/";
    bool secure = false;
    bool httpOnly = false;
    bool includeSubdomains = false;
    std::optional<std::chrono::system_clock::time_point> expires; // nothing: a session cookie

    // A cookie made from properties: its domain is the origin URL's host.
    static Cookie make(const std::string& originURL, const std::string& path, const std::string& name,
                       const std::string& value, bool secure);

    bool isExpired(std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;
    // One line of the Netscape cookies.txt format, and back.
    std::string netscapeLine() const;
    static std::optional<Cookie> fromNetscapeLine(const std::string& line);

    bool operator==(const Cookie&) const = default;
};

} // namespace platform
