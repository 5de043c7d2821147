/*
 * Sorts a failure by its exception type, then by its code or meaning, into an errno value, an exit
 * code and a message. describe is the entry point: it rethrows the stored exception to recover its
 * type and passes framework and relay errors to their own translators. The two meet again where a
 * framework error wraps a relay error, so the same cause gives the same answer by either route.
 */
#include "host/common/HostError.hpp"

#include "ArvexKit/Router.hpp"
#include "ArvexKit/RouterError.hpp"
#include "fileprovider/FileProviderError.hpp"
#include "platform/CancellationError.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace zinth::host {

namespace {

using arvex::RouterError;
using fileprovider::FileProviderError;

const char* const signedOutMessage = "You’re signed out. Sign in again with `zinth signin`.";

// Signed out and forbidden share EACCES, so the file system can't tell them apart; the exit codes,
// 5 and 4, do.
HostError fromRouter(const RouterError& error) {
    switch (error.meaning()) {
    case RouterError::Meaning::signedOut:
        return {EACCES, exitSignedOut, signedOutMessage};
    case RouterError::Meaning::unreachable:
        // Within this meaning, a refused request keeps its own message; for the other kinds the
        // text is built here, with the address tried and the error's message in brackets.
        if (error.kind != RouterError::Kind::refused) {
            return {EHOSTUNREACH, exitUnreachable,
                    "Arvex can’t be reached at " + arvex::Router::production() + " (" + error.message +
                        "). Check the connection, or ARVEX_BASE_URL, and try again."};
        }
        return {EHOSTUNREACH, exitUnreachable, error.message};
    case RouterError::Meaning::notFound:
        return {ENOENT, exitNotFound, error.message};
    case RouterError::Meaning::forbidden:
        return {EACCES, exitRefused, error.message};
    case RouterError::Meaning::failed:
        break;
    }
    return {EIO, exitFailure, error.message};
}

// Codes are compared only after the domain is known, as each domain has its own set. A code
// without a case falls through to the general EIO answer at the end.
HostError fromFileProvider(const FileProviderError& error) {
    if (error.domain() == FileProviderError::Domain::fileProvider) {
        switch (error.code()) {
        case FileProviderError::notAuthenticated:
            return {EACCES, exitSignedOut, signedOutMessage};
        case FileProviderError::serverUnreachable:
            return {EHOSTUNREACH, exitUnreachable,
                    "The phone can’t be reached right now. Check that it is online and try again."};
        case FileProviderError::noSuchItem:
            return {ENOENT, exitNotFound, "No such item on the drive."};
        case FileProviderError::excludedFromSync:
            return {EPERM, exitRefused, "Names that begin with a dot are not copied to the phone."};
        case FileProviderError::syncAnchorExpired:
            return {ESTALE, exitFailure, "The drive changed too much since the last look; list it again."};
        }
    } else {
        switch (error.code()) {
        case FileProviderError::fileWriteNoPermission:
            return {EACCES, exitRefused,
                    "This place on the drive can’t be changed: only files in the Inbox "
                    "and Outbox folders can be added, replaced or removed."};
        case FileProviderError::featureUnsupported:
            return {ENOTSUP, exitRefused,
                    "The drive doesn’t support this (renaming, moving and packages are "
                    "not supported)."};
        case FileProviderError::fileWriteInvalidFileName:
            return {EINVAL, exitUsage,
                    error.description().value_or("That name can’t be used for a file on the phone.")};
        case FileProviderError::userCancelled:
            return {ECANCELED, exitInterrupted, "Cancelled."};
        case FileProviderError::fileReadUnknown:
            // The relay's failure behind it says more than the code: a refusal is not an I/O error.
            if (error.underlying()) {
                // Rethrowing is the way to learn the type behind an exception_ptr. A relay error
                // meaning notFound thus becomes ENOENT with exit code 3 rather than EIO with 1; a
                // cause of another type is swallowed here and the general answer below is used.
                try {
                    std::rethrow_exception(error.underlying());
                } catch (const RouterError& cause) {
                    return fromRouter(cause);
                } catch (...) {
                }
            }
            return {EIO, exitFailure, error.description().value_or("The phone couldn’t complete the request.")};
        }
    }
    return {EIO, exitFailure, error.description().value_or(error.what())};
}

// Used for plain system errors, where the errno value is all there is to go by. EACCES gives 4
// here, not the signed-out 5.
int exitCodeForErrno(int value) {
    switch (value) {
    case ENOENT:
    case ENOTDIR:
        return exitNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
        return exitRefused;
    default:
        return exitFailure;
    }
}

} // namespace

HostError describe(std::exception_ptr error) {
    // No exception means success: errno 0, exitOK and an empty message.
    if (!error) return {};
    // The handlers are tried in order, so derived types must stay above their bases:
    // filesystem_error before system_error, and both, like UsageError, before std::exception.
    try {
        std::rethrow_exception(error);
    } catch (const FileProviderError& e) {
        return fromFileProvider(e);
    } catch (const RouterError& e) {
        return fromRouter(e);
    } catch (const UsageError& e) {
        return {EINVAL, exitUsage, e.what()};
    } catch (const platform::CancellationError&) {
        return {ECANCELED, exitInterrupted, "Cancelled."};
    } catch (const std::filesystem::filesystem_error& e) {
        // Only values of these two categories are errno values. A code 7 from some other category
        // would read as an unrelated errno, so it becomes EIO.
        const int value =
            e.code().category() == std::generic_category() || e.code().category() == std::system_category()
                ? e.code().value()
                : EIO;
        // Built from the errno text and the first path instead of what(), so ENOENT on /a/b reads
        // as the system's text, then ": /a/b". A second path, as in a failed move, isn't shown.
        std::string message = std::strerror(value);
        if (!e.path1().empty()) message += ": " + e.path1().string();
        return {value, exitCodeForErrno(value), message};
    } catch (const std::system_error& e) {
        const int value =
            e.code().category() == std::generic_category() || e.code().category() == std::system_category()
                ? e.code().value()
                : EIO;
        // A program that ChildProcess::start can't find arrives here as ENOENT and ends with exit
        // code 3.
        return {value, exitCodeForErrno(value), e.what()};
    } catch (const std::exception& e) {
        return {EIO, exitFailure, e.what()};
    } catch (...) {
        return {EIO, exitFailure, "An unexpected failure."};
    }
}

} // namespace zinth::host
