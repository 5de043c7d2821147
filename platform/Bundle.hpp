#pragma once
// The main bundle's information: values fixed at build time, some overridable per process
// through the environment (tests and the demo use private app groups, or none).
//
//   "ZinthAppGroup": the build's app group; ZINTH_APP_GROUP overrides it, and an empty value
//                    means the process has no app group.

#include <optional>
#include <string>

namespace platform {

class Bundle {
  public:
    static const Bundle& main();
    std::optional<std::string> infoValue(const std::string& key) const;
};

} // namespace platform
