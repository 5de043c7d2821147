#pragma once
// ISO 8601 time stamps as the service writes them: "-" between date parts, "T" between date and
// time, ":" between time parts, a zone offset without separator ("Z" for UTC, "+0200"),
// optionally with fractional seconds.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace platform::iso8601 {

// Tries with fractional seconds, then without; nothing for any other text.
std::optional<std::chrono::system_clock::time_point> parse(std::string_view text);
// UTC to the second with a trailing Z: 2024-05-01T12:00:00Z.
std::string format(std::chrono::system_clock::time_point time);

} // namespace platform::iso8601
