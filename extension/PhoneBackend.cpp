#include "extension/PhoneBackend.hpp"

#include "ArvexKit/FileName.hpp"
#include "platform/Task.hpp"
#include "platform/Unicode.hpp"

#include <unordered_set>

namespace zinth {

std::string PhoneBackend::freePath(const std::string& name, const std::string& folder) const {
    // A drive path never starts with "/".
    auto within = [&folder](const std::string& name) { return folder.empty() ? name : folder + "/" + name; };
    // The wanted name is nearly always the answer, and its stat needs nothing from the listing:
    // both are asked at once, so a new item waits for one exchange fewer.
    platform::Task<bool> wantedTaken([this, path = within(name)] { return stat(path).has_value(); });
    std::unordered_set<std::string> taken;
    for (const auto& entry : list(folder))
        taken.insert(platform::unicode::lowercased(entry.name));
    return within(arvex::FileName::unclaimed(name, [&](const std::string& candidate) {
        if (taken.contains(platform::unicode::lowercased(candidate))) return true;
        return candidate == name ? wantedTaken.value() : stat(within(candidate)).has_value();
    }));
}

std::string PhoneBackend::folderLockName(const std::string& folder) const {
    // One spelling per folder: "Inbox/a/" and "Inbox//a" are the same place.
    std::string canonical;
    std::size_t start = 0;
    while (start <= folder.size()) {
        auto end = folder.find('/', start);
        if (end == std::string::npos) end = folder.size();
        if (end > start) {
            if (!canonical.empty()) canonical += '/';
            canonical.append(folder, start, end - start);
        }
        start = end + 1;
    }
    return "zinth folder\n" + storageName() + "\n" + canonical;
}

} // namespace zinth
