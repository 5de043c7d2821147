#include "ArvexKit/RouterError.hpp"

namespace arvex {

const char* toString(RouterError::Kind kind) {
    switch (kind) {
    case RouterError::Kind::signedOut: return "signedOut";
    case RouterError::Kind::refused: return "refused";
    case RouterError::Kind::transport: return "transport";
    case RouterError::Kind::timedOut: return "timedOut";
    case RouterError::Kind::malformed: return "malformed";
    }
    return "unknown";
}

const RouterError& signedOutError() {
    static const RouterError error(RouterError::Kind::signedOut, "unauthenticated", "You’re signed out. Sign in again.");
    return error;
}

} // namespace arvex
