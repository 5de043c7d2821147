#pragma once
#include <exception>
#include <string>

namespace platform {

// A failure of the HTTP session. `cancelled`, `timedOut` and `dataLengthExceedsMaximum` (an
// answer longer than the request allowed) are told apart from all others; what() is a readable
// description.
class URLError : public std::exception {
  public:
    enum class Code { cancelled, timedOut, dataLengthExceedsMaximum, other };

    URLError(Code code, std::string description) : code_(code), description_(std::move(description)) {}
    Code code() const noexcept { return code_; }
    const std::string& localizedDescription() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

  private:
    Code code_;
    std::string description_;
};

} // namespace platform
