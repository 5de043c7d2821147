// Access tokens as the session endpoint returns them: the expiry is read from a JWT's payload
// without trusting its shape. An unreadable token is stale, never a crash.

#include "fuzz/FuzzSupport.hpp"

#include "ArvexKit/Router.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)arvex::Router::tokenIsStale(fuzzsupport::text(data, size));
    return 0;
}
