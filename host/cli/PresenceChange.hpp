#pragma once
// What `zinth presence` reports. The relay's presence events only say that something happened,
// so the watcher reloads the organisation's devices and reports the difference between the
// list it had and the new one: devices added, removed, come online, gone offline.

#include "ArvexKit/Node.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace zinth::cli {

struct PresenceChange {
    enum class Kind { added, removed, online, offline };

    Kind kind;
    std::string node;
    std::string name;
    bool online = false;

    // The changes from `before` to `after`, in the order of `after` (removed devices last, in
    // the order of `before`).
    static std::vector<PresenceChange> between(const std::vector<arvex::Node>& before,
                                               const std::vector<arvex::Node>& after);
    // The devices of `org`, as node_list reports each device's organisation.
    static std::vector<arvex::Node> inOrg(const std::vector<arvex::Node>& nodes, const std::string& org);

    static const char* word(Kind kind); // "added", "removed", "online", "offline"
    nlohmann::json json(const std::string& at) const;
    // "pixel (Pixel) came online"
    std::string line() const;

    bool operator==(const PresenceChange&) const = default;
};

} // namespace zinth::cli
