/*
 * Sorts failures for callers and names their kinds. meaning() settles by kind alone where it can
 * and consults the code, then the status, only for refusals. signedOutError() hands every caller
 * the same constant object.
 */
#include "ArvexKit/RouterError.hpp"

namespace arvex {

const char* toString(RouterError::Kind kind) {
    switch (kind) {
    case RouterError::Kind::signedOut:
        return "signedOut";
    case RouterError::Kind::refused:
        return "refused";
    case RouterError::Kind::transport:
        return "transport";
    case RouterError::Kind::timedOut:
        return "timedOut";
    case RouterError::Kind::malformed:
        return "malformed";
    }
    return "unknown";
}

RouterError::Meaning RouterError::meaning() const {
    switch (kind) {
    case Kind::signedOut:
        return Meaning::signedOut;
    case Kind::transport:
    case Kind::timedOut:
        return Meaning::unreachable;
    case Kind::malformed:
        return Meaning::failed;
    case Kind::refused:
        break;
    }
    if (code == "not_found") return Meaning::notFound;
    // Runs before the status test, so a refusal with the code "node_offline" and status 403 reads
    // as unreachable, not forbidden. Matching by substring lets prefixed codes count too.
    for (const char* word : {"offline", "unavailable", "unreachable"}) {
        if (code.find(word) != std::string::npos) return Meaning::unreachable;
    }
    if (status == 403 || code == "forbidden" || code == "permission_denied") return Meaning::forbidden;
    return Meaning::failed;
}

const RouterError& signedOutError() {
    static const RouterError error(RouterError::Kind::signedOut, "unauthenticated",
                                   "You’re signed out. Sign in again.");
    return error;
}

} // namespace arvex
