#pragma once
#include <exception>

namespace platform {

// The platform's cancellation error: what a cancelled task's work throws. Never wrapped.
class CancellationError : public std::exception {
  public:
    const char* what() const noexcept override { return "The operation was cancelled."; }
};

} // namespace platform
