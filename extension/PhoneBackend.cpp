#include "extension/PhoneBackend.hpp"

#include "ArvexKit/FileName.hpp"
#include "platform/Unicode.hpp"

#include <unordered_set>

namespace zinth {

std::string PhoneBackend::freePath(const std::string& name, const std::string& folder) const {
    std::unordered_set<std::string> taken;
    for (const auto& entry : list(folder)) taken.insert(platform::unicode::lowercased(entry.name));
    auto free = arvex::FileName::unclaimed(
        name, [&taken](const std::string& candidate) { return taken.contains(platform::unicode::lowercased(candidate)); });
    // A drive path never starts with "/".
    return folder.empty() ? free : folder + "/" + free;
}

} // namespace zinth
