/*
 * Compares two snapshots of a device list and turns the differences into reportable changes.
 * inOrg() narrows a list to one organisation, between() matches devices by ID, and each resulting
 * change can be written as JSON or as a line for people. Nothing is remembered between calls, so
 * the caller keeps the earlier snapshot.
 */
#include "host/cli/PresenceChange.hpp"

#include "host/cli/TerminalText.hpp"

#include <algorithm>

namespace zinth::cli {

namespace {

// The pointer leads into `nodes` and is valid only while that vector lives unchanged; null means
// the ID is absent.
const arvex::Node* find(const std::vector<arvex::Node>& nodes, const std::string& id) {
    const auto it = std::find_if(nodes.begin(), nodes.end(), [&](const arvex::Node& n) { return n.id == id; });
    return it == nodes.end() ? nullptr : &*it;
}

} // namespace

std::vector<PresenceChange> PresenceChange::between(const std::vector<arvex::Node>& before,
                                                    const std::vector<arvex::Node>& after) {
    // Going from a (online), b (offline) to b (online), c (offline) gives b online, c added, a
    // removed. A device whose name alone changed gives nothing.
    std::vector<PresenceChange> changes;
    for (const auto& node : after) {
        const auto* old = find(before, node.id);
        if (!old) {
            changes.push_back({Kind::added, node.id, node.displayName(), node.isOnline()});
        } else if (old->isOnline() != node.isOnline()) {
            changes.push_back(
                {node.isOnline() ? Kind::online : Kind::offline, node.id, node.displayName(), node.isOnline()});
        }
    }
    for (const auto& node : before)
        if (!find(after, node.id)) changes.push_back({Kind::removed, node.id, node.displayName(), false});
    return changes;
}

// A device with neither an organisation nor an owner is left out, and one with its own
// organisation is never matched through its owner.
std::vector<arvex::Node> PresenceChange::inOrg(const std::vector<arvex::Node>& nodes, const std::string& org) {
    std::vector<arvex::Node> kept;
    std::copy_if(nodes.begin(), nodes.end(), std::back_inserter(kept), [&](const arvex::Node& n) {
        // A device without an organisation of its own belongs to its owner's personal one.
        return n.org ? *n.org == org : n.owner && n.owner->id == org;
    });
    return kept;
}

const char* PresenceChange::word(Kind kind) {
    switch (kind) {
    case Kind::added:
        return "added";
    case Kind::removed:
        return "removed";
    case Kind::online:
        return "online";
    case Kind::offline:
        return "offline";
    }
    return "changed";
}

nlohmann::json PresenceChange::json(const std::string& at) const {
    // IDs and names go out as they are here; only line() passes them through TerminalText::clean.
    return {{"at", at}, {"event", word(kind)}, {"node", node}, {"name", name}, {"online", online}};
}

std::string PresenceChange::line() const {
    std::string text = TerminalText::clean(node);
    if (name != node) text += " (" + TerminalText::clean(name) + ")";
    switch (kind) {
    case Kind::added:
        return text + " was added" + (online ? ", online" : ", offline");
    case Kind::removed:
        return text + " was removed";
    case Kind::online:
        return text + " came online";
    case Kind::offline:
        return text + " went offline";
    }
    return text + " changed";
}

} // namespace zinth::cli
