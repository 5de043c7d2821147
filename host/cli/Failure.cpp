/*
 * Turns a caught exception into the error the command reports, and an exit code into the fixed
 * word that JSON reports carry.
 */
#include "host/cli/Failure.hpp"

#include "host/cli/CommandError.hpp"

namespace zinth::cli {

host::HostError describeFailure(std::exception_ptr error) {
    try {
        // An exception_ptr doesn't reveal its type, so it is thrown again and sorted by the
        // handlers; a null pointer must not be passed.
        std::rethrow_exception(error);
    } catch (const CommandError& e) {
        return {0, e.exitCode(), e.what()};
    } catch (...) {
        return host::describe(std::current_exception());
    }
}

const char* exitCodeName(int exitCode) {
    switch (exitCode) {
    case host::exitOK:
        return "ok";
    case host::exitUsage:
        return "usage";
    case host::exitNotFound:
        return "not_found";
    case host::exitRefused:
        return "refused";
    case host::exitSignedOut:
        return "signed_out";
    case host::exitUnreachable:
        return "unreachable";
    case host::exitInterrupted:
        return "interrupted";
    // A code without a case of its own reads as "failure", so a new exit code needs a case here to
    // get its own word.
    default:
        return "failure";
    }
}

} // namespace zinth::cli
