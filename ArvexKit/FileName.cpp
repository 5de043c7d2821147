#include "ArvexKit/FileName.hpp"

#include <cstdint>

namespace arvex::FileName {

std::string unclaimed(const std::string& name, const std::function<bool(const std::string&)>& taken) {
    if (!taken(name)) return name;

    std::string stem = name;
    std::string extension;
    if (const auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) {
        stem = name.substr(0, dot);
        extension = name.substr(dot + 1);
    }
    for (uint64_t n = 2;; ++n) {
        std::string candidate = stem + " " + std::to_string(n);
        if (!extension.empty()) candidate += "." + extension;
        if (!taken(candidate)) return candidate;
    }
}

} // namespace arvex::FileName
