#pragma once
// A failure the command itself detects, with the exit code it ends with and a message that says
// what to do next. Failures of requests go through describeFailure instead.

#include "host/common/HostError.hpp"

#include <exception>
#include <string>

namespace zinth::cli {

class CommandError : public std::exception {
  public:
    CommandError(int exitCode, std::string message) : exitCode_(exitCode), message_(std::move(message)) {}

    int exitCode() const noexcept { return exitCode_; }
    const char* what() const noexcept override { return message_.c_str(); }

  private:
    int exitCode_;
    std::string message_;
};

} // namespace zinth::cli
