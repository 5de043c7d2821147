#include "host/cli/Failure.hpp"

#include "host/cli/CommandError.hpp"

#include "ArvexKit/Router.hpp"
#include "ArvexKit/RouterError.hpp"

#include <cerrno>

namespace zinth::cli {

namespace {

using arvex::RouterError;

host::HostError fromRouter(const RouterError& error) {
    switch (error.kind) {
    case RouterError::Kind::signedOut:
        return {EACCES, host::exitSignedOut, "You’re signed out. Sign in again with `zinth signin`."};
    case RouterError::Kind::transport:
    case RouterError::Kind::timedOut:
        return {EHOSTUNREACH, host::exitUnreachable,
                "Arvex can’t be reached at " + arvex::Router::production() + " (" + error.message +
                    "). Check the connection, or ARVEX_BASE_URL, and try again."};
    case RouterError::Kind::refused:
        if (error.code == "not_found") return {ENOENT, host::exitNotFound, error.message};
        for (const char* word : {"offline", "unavailable", "unreachable"}) {
            if (error.code.find(word) != std::string::npos) return {EHOSTUNREACH, host::exitUnreachable, error.message};
        }
        if (error.status == 403 || error.code == "forbidden" || error.code == "permission_denied")
            return {EACCES, host::exitRefused, error.message};
        return {EIO, host::exitFailure, error.message};
    case RouterError::Kind::malformed:
        return {EIO, host::exitFailure, error.message};
    }
    return {EIO, host::exitFailure, error.message};
}

} // namespace

host::HostError describeFailure(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const CommandError& e) {
        return {0, e.exitCode(), e.what()};
    } catch (const RouterError& e) {
        return fromRouter(e);
    } catch (...) {
        return host::describe(std::current_exception());
    }
}

const char* exitCodeName(int exitCode) {
    switch (exitCode) {
    case host::exitOK: return "ok";
    case host::exitUsage: return "usage";
    case host::exitNotFound: return "not_found";
    case host::exitRefused: return "refused";
    case host::exitSignedOut: return "signed_out";
    case host::exitUnreachable: return "unreachable";
    case host::exitInterrupted: return "interrupted";
    default: return "failure";
    }
}

} // namespace zinth::cli
