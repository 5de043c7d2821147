#include "platform/Bundle.hpp"

#include <cstdlib>

#ifndef ZINTH_DEFAULT_APP_GROUP
#define ZINTH_DEFAULT_APP_GROUP ""
#endif

namespace platform {

const Bundle& Bundle::main() {
    static const Bundle bundle;
    return bundle;
}

std::optional<std::string> Bundle::infoValue(const std::string& key) const {
    if (key != "ZinthAppGroup") return std::nullopt;
    // Read on every call: tests switch groups within one process.
    std::string group = ZINTH_DEFAULT_APP_GROUP;
    if (const char* override = std::getenv("ZINTH_APP_GROUP")) group = override;
    if (group.empty()) return std::nullopt;
    return group;
}

} // namespace platform
