#pragma once
// The one place where failures become what a host shows: an errno value for the file system, a
// message for people, and an exit code for scripts.

#include <exception>
#include <string>

namespace zinth::host {

// Exit codes of the zinth command; documented in `zinth --help`.
enum ExitCode : int {
    exitOK = 0,
    exitFailure = 1,       // anything else, message says what
    exitUsage = 2,         // bad arguments, unknown drive, malformed path
    exitNotFound = 3,      // no such item
    exitRefused = 4,       // the drive does not allow this change
    exitSignedOut = 5,     // the service needs a new sign-in
    exitUnreachable = 6,   // the phone or the service cannot be reached
    exitInterrupted = 130, // cancelled by the user
};

struct HostError {
    int errnoValue = 0;
    int exitCode = exitOK;
    std::string message;
};

// Describes any failure a request can end with: the framework errors, the relay's own errors
// (companion commands meet them without the extension in between), file-system errors passed on
// by the extension, cancellation, and anything else (by its what()).
HostError describe(std::exception_ptr error);

// A usage error raised by a host before any request is made.
class UsageError : public std::exception {
  public:
    explicit UsageError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

  private:
    std::string message_;
};

} // namespace zinth::host
