#pragma once
// A refusal of a tool call or endpoint: becomes an error body with the status, code and message.

#include <stdexcept>
#include <string>

namespace arvexsim {

class ToolError : public std::runtime_error {
  public:
    ToolError(int status, std::string code, const std::string& message)
        : std::runtime_error(message), status_(status), code_(std::move(code)) {}

    int status() const { return status_; }
    const std::string& code() const { return code_; }

  private:
    int status_;
    std::string code_;
};

} // namespace arvexsim
