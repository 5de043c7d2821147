#pragma once
// The one error of the service client. `kind` says who failed and so what the caller may do:
//
//   signedOut  the service no longer accepts the session: sign in again
//   refused    the service answered with an error of its own (see `code`): don't repeat as is
//   transport  no usable HTTP answer (network down, not HTTP): may work later
//   timedOut   the request, or the work behind it, took too long: may work later
//   malformed  the service answered in a form this client can't use: a client/service mismatch
//
// `message` is a full sentence for the user, the service's own when it sent one.
//
// `meaning()` is the one reading of a failure that every layer shares (the extension's
// translation for the framework, the hosts' errno values and exit codes), so they cannot drift.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace arvex {

class RouterError : public std::exception {
  public:
    enum class Kind { signedOut, refused, transport, timedOut, malformed };

    // What the failure means for whoever asked, tested in this order:
    //   signedOut    kind signedOut, whatever the code
    //   notFound     refused with the code "not_found" (exactly)
    //   unreachable  transport or timedOut, or refused with a code containing "offline",
    //                "unavailable" or "unreachable" (case-sensitive)
    //   forbidden    refused with status 403 or the code "forbidden" or "permission_denied"
    //   failed       anything else: the service's message says what happened
    enum class Meaning { signedOut, notFound, unreachable, forbidden, failed };

    RouterError(Kind kind, std::string code, std::string message, std::optional<std::string> callID = std::nullopt,
                int64_t status = 0)
        : kind(kind), code(std::move(code)), message(std::move(message)), callID(std::move(callID)), status(status) {}

    Kind kind;
    std::string code;                  // the service's machine-readable code; empty when none
    std::string message;               // the error's description
    std::optional<std::string> callID; // the service's id of the failed call
    int64_t status;                    // HTTP status of the failing answer; 0 when none

    const char* what() const noexcept override { return message.c_str(); }

    Meaning meaning() const;

    bool operator==(const RouterError& other) const {
        return kind == other.kind && code == other.code && message == other.message && callID == other.callID &&
               status == other.status;
    }
};

// The name of a kind, for diagnostics ("signedOut").
const char* toString(RouterError::Kind kind);

// The fixed error of a session the service no longer accepts; built once.
const RouterError& signedOutError();

} // namespace arvex
