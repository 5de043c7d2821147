#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// One HTTP request. Header names compare case-insensitively.
struct HttpRequest {
    std::string url;
    std::string method = "GET";
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    // Seconds the request may wait without any bytes moving (an idle timeout, not a deadline).
    double timeoutInterval = 60.0;
    // The most bytes of an answer's body (after content decoding) that data() and upload() keep
    // in memory; a longer body is abandoned as it arrives and fails with dataLengthExceedsMaximum.
    // Nothing: no limit. Downloads go to a file and ignore it.
    std::optional<std::size_t> maxResponseSize;

    HttpRequest() = default;
    explicit HttpRequest(std::string u) : url(std::move(u)) {}

    // Sets a header, replacing any value it had.
    void setValue(const std::string& value, const std::string& field);
    std::optional<std::string> value(const std::string& field) const;
};

} // namespace platform
