// Users, organisations and devices, and the tools that show and change them. Every user has a
// personal organisation with the user's id; a device without an organisation of its own belongs
// to its owner's. A device changes only under `mutex`, and every change that a watcher would
// care about (added, removed, online, offline) goes out as a presence event.

#include "sim/Arguments.hpp"
#include "sim/Crypto.hpp"
#include "sim/SimulatorImpl.hpp"

#include <algorithm>
#include <ctime>
#include <stdexcept>

namespace arvexsim {

namespace {

// announce() drops the oldest event of a subscription that holds more than this, so a watcher that
// stops collecting loses old events and its queue stays bounded.
constexpr std::size_t eventQueueLimit = 1000;

// Splits the time into whole seconds, which strftime prints in UTC, and a remainder in
// milliseconds: 1.5 seconds after the epoch becomes 1970-01-01T00:00:01.500Z.
std::string isoText(std::chrono::system_clock::time_point time) {
    auto since = time.time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds).count();
    std::time_t t = seconds.count();
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[40];
    auto n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(millis));
    return text;
}

nlohmann::json serviceRecord(const NodeService& service, const std::string& node) {
    nlohmann::json record = {
        {"id", service.id}, {"title", service.title}, {"url", service.url}, {"auth", service.auth}};
    if (!node.empty()) record["node"] = node;
    return record;
}

// Callers use this both for an id that doesn't exist and for a device the user can't see, so the
// reply doesn't tell the two apart. Publishing keeps the default code; nodeDelete() and
// nodeAccessList() answer "not_found".
[[noreturn]] void unknownNode(const std::string& id, const char* code = "unknown_node") {
    throw ToolError(404, code, "There’s no device named " + id + " on Arvex.");
}

} // namespace

std::string Simulator::Impl::now() const {
    return isoText(clock());
}

// Fills in what is missing and leaves existing records alone, so it can be called again for the
// same id. The personal organisation has the user as "owner", which is what lets roleIn() and
// runsOrg() work for devices without an organisation. Takes no lock: callers hold mutex.
void Simulator::Impl::ensureUser(const std::string& id) {
    if (id.empty()) throw std::invalid_argument("a user needs an id");
    if (!users.count(id)) users[id] = User{id, {}, {}};
    if (!orgs.count(id)) orgs[id] = OrgRecord{Org{id, "Personal", {}}, {{id, "owner"}}, {}};
}

std::string Simulator::Impl::orgOf(const Node& node) const {
    return node.org.empty() ? node.owner : node.org;
}

// An empty result means no membership, or no such organisation. A member stored without a role
// therefore reads as "member", or callers that test for empty would take them for an outsider.
std::string Simulator::Impl::roleIn(const std::string& org, const std::string& user) const {
    auto it = orgs.find(org);
    if (it == orgs.end()) return {};
    for (const auto& [member, role] : it->second.members)
        if (member == user) return role.empty() ? "member" : role;
    return {};
}

bool Simulator::Impl::runsOrg(const std::string& org, const std::string& user) const {
    auto role = roleIn(org, user);
    return role == "owner" || role == "admin";
}

bool Simulator::Impl::canSee(const Node& node, const std::string& user) const {
    return node.owner == user || !roleIn(orgOf(node), user).empty() ||
           std::any_of(node.access.begin(), node.access.end(), [&](const NodeAccess& a) { return a.user == user; });
}

// The order decides. A level set on the device itself wins for every user, then ownership, then
// the user's own entry, and the organisation role comes last: an admin with a "view" entry gets
// "view", not "control". A plain member without an entry gets an empty string, though canSee()
// still shows them the device.
std::string Simulator::Impl::accessOf(const Node& node, const std::string& user) const {
    if (!node.myAccess.empty()) return node.myAccess;
    if (node.owner == user) return "control";
    for (const auto& entry : node.access)
        if (entry.user == user) return entry.level;
    return runsOrg(orgOf(node), user) ? "control" : "";
}

// Looks at ownership and organisation role alone. Someone with just a "control" entry can publish
// services but can't remove the device.
bool Simulator::Impl::canManage(const Node& node, const std::string& user) const {
    return node.owner == user || runsOrg(orgOf(node), user);
}

void Simulator::Impl::putNode(Node node) {
    if (node.id.empty()) throw std::invalid_argument("a device needs an id");
    if (node.name.empty()) node.name = node.id;
    // The owner comes first, since node.org may name the personal organisation that this call
    // creates.
    ensureUser(node.owner);
    if (!node.org.empty() && !orgs.count(node.org))
        throw std::invalid_argument("no organisation " + node.org + "; add it with addOrg first");
    for (auto& service : node.services)
        if (service.id.empty()) service.id = "svc-" + crypto::randomID(6);

    auto it = nodes.find(node.id);
    // Both flags compare with the old record and must be worked out before it is overwritten
    // below.
    bool added = it == nodes.end();
    bool changed = !added && it->second.online != node.online;
    auto stamp = now();
    // A replaced record keeps the times it had unless the connection changed.
    auto keep = [&](std::string& field, const std::string Node::*member) {
        // A time given by the caller stays. Otherwise the old one is carried over while the
        // connection is the same, and the current time fills what is still empty. A device offline
        // since 10:00 and replaced at 12:00, still offline, keeps 10:00; if the new record is
        // online, its onlineAt becomes 12:00.
        if (field.empty() && !added && !changed) field = it->second.*member;
        if (field.empty()) field = stamp;
    };
    if (node.online) keep(node.onlineAt, &Node::onlineAt);
    if (!node.online) {
        keep(node.offlineAt, &Node::offlineAt);
        keep(node.lastSeenAt, &Node::lastSeenAt);
    }
    // treeOf() goes by the phone's own flag, so it has to follow the device record.
    if (auto phone = phones.find(node.id); phone != phones.end()) phone->second.offline = !node.online;
    // Stored before announcing, as the event is built from the stored record. A replacement that
    // leaves the connection as it was sends no event.
    auto& stored = nodes[node.id] = std::move(node);
    if (added)
        announce(stored, "added");
    else if (changed)
        announce(stored, stored.online ? "online" : "offline");
}

// Keeps a phone and its device record in step. A device that exists already keeps its name, owner
// and organisation and has just its connection updated; otherwise a new record is made from the
// phone.
void Simulator::Impl::putPhone(Phone phone) {
    auto id = phone.id;
    if (id.empty()) throw std::invalid_argument("a phone needs an id");
    bool online = !phone.offline;
    Node fresh;
    fresh.id = id;
    fresh.name = phone.name.empty() ? id : phone.name;
    fresh.owner = phone.owner.empty() ? defaultUser : phone.owner;
    fresh.online = online;
    // The phone is moved away here, so everything needed from it was copied above. It is in place
    // before the device changes because setOnline() and putNode() look it up to set its flag.
    phones.insert_or_assign(id, std::move(phone));
    if (auto it = nodes.find(id); it != nodes.end()) {
        setOnline(it->second, online);
    } else {
        putNode(std::move(fresh));
    }
}

void Simulator::Impl::setOnline(Node& node, bool online) {
    // The phone's flag is set even when the device already has this state. The return below then
    // keeps a repeated call from moving the times or sending another event.
    if (auto phone = phones.find(node.id); phone != phones.end()) phone->second.offline = !online;
    if (node.online == online) return;
    node.online = online;
    if (online) {
        node.onlineAt = now();
    } else {
        node.offlineAt = node.lastSeenAt = now();
    }
    announce(node, online ? "online" : "offline");
}

// Takes the id by value: a reference into the record would dangle after the erase, and the id is
// still needed for the phone and camera. An unknown id changes nothing and sends no event.
void Simulator::Impl::dropNode(std::string id) {
    auto it = nodes.find(id);
    if (it == nodes.end()) return;
    // Moved out before the erase, since announce() needs the name, owner and organisation of the
    // device that is gone.
    auto gone = std::move(it->second);
    nodes.erase(it);
    phones.erase(id);
    cameras.erase(id);
    announce(gone, "removed");
}

// Takes no lock and changes no device: it turns the record as it stands into one event and copies
// that to the matching subscriptions. The number in the id advances even when nobody is
// subscribed.
void Simulator::Impl::announce(const Node& node, const std::string& kind) {
    nlohmann::json event = {{"id", "evt-" + std::to_string(nextEvent++)},
                            {"type", "presence"},
                            {"kind", kind},
                            {"node", node.id},
                            {"name", node.name},
                            {"org", orgOf(node)},
                            {"online", kind != "removed" && node.online},
                            {"at", now()}};
    bool any = false;
    for (auto& [id, subscription] : subscriptions) {
        if (subscription.org != orgOf(node)) continue;
        if (subscription.owner != "any" && subscription.owner != node.owner) continue;
        subscription.events.push_back(event);
        if (subscription.events.size() > eventQueueLimit) subscription.events.pop_front();
        any = true;
    }
    if (any) presenceSignal.notify_all();
}

// Refuses an unknown organisation rather than creating it. An id or time given by the caller
// stays, and entries are kept in the order added, not by time.
void Simulator::Impl::audit(const std::string& org, AuditEntry entry) {
    auto it = orgs.find(org);
    if (it == orgs.end()) throw std::invalid_argument("no organisation " + org);
    if (entry.id.empty()) entry.id = "aud-" + crypto::randomID(8);
    if (entry.createdAt.empty()) entry.createdAt = now();
    it->second.audit.push_back(std::move(entry));
}

AuditEntry Simulator::Impl::auditOf(const ToolCall& call, std::string action) const {
    AuditEntry entry;
    entry.action = std::move(action);
    entry.actorId = call.user;
    entry.ok = true;
    if (!call.client.empty()) entry.metadata["client_name"] = call.client;
    return entry;
}

// The record depends on who asks: my_access is the level of the given user, left out when there is
// none. Without full it stops at the summary fields.
nlohmann::json Simulator::Impl::nodeRecord(const Node& node, const std::string& user, bool full) const {
    nlohmann::json record = {{"id", node.id}, {"name", node.name}, {"online", node.online}, {"os", node.os}};
    auto access = accessOf(node, user);
    if (!access.empty()) record["my_access"] = access;
    if (!full) return record;

    if (node.online) record["online_at"] = node.onlineAt;
    if (!node.offlineAt.empty()) record["offline_at"] = node.offlineAt;
    if (!node.hostname.empty()) record["hostname"] = node.hostname;
    if (!node.user.empty()) record["user"] = node.user;
    nlohmann::json owner = {{"id", node.owner}};
    if (auto it = users.find(node.owner); it != users.end()) {
        if (!it->second.email.empty()) owner["email"] = it->second.email;
        if (!it->second.name.empty()) owner["name"] = it->second.name;
    }
    record["owner"] = owner;
    record["org"] = orgOf(node);
    auto seen = node.online ? now() : node.lastSeenAt;
    if (!seen.empty()) record["connection"] = {{"last_seen_at", seen}};
    record["services"] = nlohmann::json::array();
    for (const auto& service : node.services)
        record["services"].push_back(serviceRecord(service, {}));
    // Written last, so a key in extra replaces a field of the same name above.
    for (const auto& [key, value] : node.extra.items())
        record[key] = value;
    return record;
}

// --- tools

nlohmann::json Simulator::Impl::whoami(const ToolCall& call) {
    std::lock_guard lock(mutex);
    // The caller may be new. This creates both records, so the at() calls below find them.
    ensureUser(call.user);
    const auto& user = users.at(call.user);
    nlohmann::json reply = {{"user_id", user.id}};
    if (!user.email.empty()) reply["email"] = user.email;
    if (!user.name.empty()) reply["name"] = user.name;
    auto list = nlohmann::json::array();
    auto add = [&](const OrgRecord& record) {
        list.push_back({{"id", record.org.id}, {"name", record.org.name}, {"role", roleIn(record.org.id, user.id)}});
    };
    add(orgs.at(user.id));
    for (const auto& [id, record] : orgs)
        if (id != user.id && !roleIn(id, user.id).empty()) add(record);
    reply["orgs"] = std::move(list);
    return reply;
}

nlohmann::json Simulator::Impl::nodeList(const ToolCall& call) {
    auto view = arguments::text(call.arguments, "view", "summary");
    if (view != "summary" && view != "full")
        throw ToolError(400, "invalid_arguments", "The argument \"view\" must be \"summary\" or \"full\".");
    std::vector<nlohmann::json> records;
    bool common;
    {
        std::lock_guard lock(mutex);
        for (const auto& [id, node] : nodes)
            if (canSee(node, call.user)) records.push_back(nodeRecord(node, call.user, view == "full"));
        common = nodeListCommon;
    }
    nlohmann::json reply = nlohmann::json::object();
    if (common && !records.empty()) {
        // What every device has in common goes out once; each device keeps its id and name.
        nlohmann::json shared = nlohmann::json::object();
        // Anything shared by all must be in the first record, so its fields are the candidates.
        // With two online devices, one "ios" and one "android", online moves to "common" and os
        // stays with each. A lone device keeps just its id and name.
        for (const auto& [key, value] : records.front().items()) {
            if (key == "id" || key == "name") continue;
            if (std::all_of(records.begin(), records.end(),
                            [&](const nlohmann::json& r) { return r.contains(key) && r[key] == value; }))
                shared[key] = value;
        }
        for (auto& record : records)
            for (const auto& [key, value] : shared.items())
                record.erase(key);
        reply["common"] = std::move(shared);
    }
    reply["nodes"] = std::move(records);
    return reply;
}

nlohmann::json Simulator::Impl::servicePublish(const ToolCall& call) {
    auto nodeID = arguments::text(call.arguments, "node", nullptr);
    auto title = arguments::text(call.arguments, "title", nullptr);
    auto url = arguments::text(call.arguments, "url", nullptr);
    bool auth = arguments::flag(call.arguments, "auth");
    if (url.empty()) arguments::bad("url", "an address");

    std::lock_guard lock(mutex);
    auto it = nodes.find(nodeID);
    if (it == nodes.end() || !canSee(it->second, call.user)) unknownNode(nodeID);
    auto& node = it->second;
    if (!canManage(node, call.user) && accessOf(node, call.user) != "control")
        throw ToolError(403, "forbidden", "You can’t publish services on " + node.name + ".");
    // Publishing an address again updates that service rather than adding a second one.
    auto service =
        std::find_if(node.services.begin(), node.services.end(), [&](const NodeService& s) { return s.url == url; });
    if (service == node.services.end()) {
        node.services.push_back(NodeService{"svc-" + crypto::randomID(6), title, url, auth});
        // push_back may move the elements, so the iterator is taken again.
        service = node.services.end() - 1;
    } else {
        service->title = title;
        service->auth = auth;
    }
    auto published = *service;
    auto entry = auditOf(call, "service.publish");
    entry.targetType = "service";
    entry.targetId = published.id;
    entry.targetName = published.title;
    audit(orgOf(node), std::move(entry));
    return {{"service", serviceRecord(published, node.id)}};
}

// The id alone names the service, so the devices are searched until one has it. Devices the caller
// can't see are passed over, and a service there gives the same 404 as one that doesn't exist.
nlohmann::json Simulator::Impl::serviceDelete(const ToolCall& call) {
    auto serviceID = arguments::text(call.arguments, "service", nullptr);
    std::lock_guard lock(mutex);
    for (auto& [id, node] : nodes) {
        if (!canSee(node, call.user)) continue;
        auto it = std::find_if(node.services.begin(), node.services.end(),
                               [&](const NodeService& s) { return s.id == serviceID; });
        if (it == node.services.end()) continue;
        if (!canManage(node, call.user) && accessOf(node, call.user) != "control")
            throw ToolError(403, "forbidden", "You can’t remove services from " + node.name + ".");
        // Filled before the erase, which invalidates the iterator.
        auto entry = auditOf(call, "service.delete");
        entry.targetType = "service";
        entry.targetId = it->id;
        entry.targetName = it->title;
        entry.targetDeleted = true;
        node.services.erase(it);
        audit(orgOf(node), std::move(entry));
        return {{"deleted", true}};
    }
    throw ToolError(404, "not_found", "There’s no service " + serviceID + ".");
}

nlohmann::json Simulator::Impl::nodeDelete(const ToolCall& call) {
    auto nodeID = arguments::text(call.arguments, "node", nullptr);
    bool force = arguments::flag(call.arguments, "force");
    std::lock_guard lock(mutex);
    auto it = nodes.find(nodeID);
    if (it == nodes.end() || !canSee(it->second, call.user)) unknownNode(nodeID, "not_found");
    const auto& node = it->second;
    // The checks run from sight to rights to state: 404, then 403, then 409. The force flag lifts
    // just the last.
    if (!canManage(node, call.user)) throw ToolError(403, "forbidden", "You can’t remove " + node.name + ".");
    if (node.online && !force)
        throw ToolError(409, "node_online", node.name + " is online. Disconnect it first, or remove it with force.");
    // Recorded before dropNode(), because node refers to the record that it destroys.
    auto entry = auditOf(call, "node.delete");
    entry.targetType = "node";
    entry.targetId = node.id;
    entry.targetName = node.name;
    entry.targetDeleted = true;
    audit(orgOf(node), std::move(entry));
    dropNode(nodeID);
    return {{"deleted", true}};
}

nlohmann::json Simulator::Impl::nodeAccessList(const ToolCall& call) {
    auto nodeID = arguments::text(call.arguments, "node", nullptr);
    std::lock_guard lock(mutex);
    auto it = nodes.find(nodeID);
    if (it == nodes.end() || !canSee(it->second, call.user)) unknownNode(nodeID, "not_found");
    const auto& node = it->second;
    auto entryOf = [&](const std::string& user, const std::string& level) {
        nlohmann::json entry = {{"user_id", user}, {"level", level}};
        if (auto u = users.find(user); u != users.end()) {
            if (!u->second.email.empty()) entry["email"] = u->second.email;
            if (!u->second.name.empty()) entry["name"] = u->second.name;
        }
        return entry;
    };
    // The owner leads the list with "control" even though no entry has to say so, and the loop
    // skips an entry of their own so they aren't listed twice.
    auto entries = nlohmann::json::array({entryOf(node.owner, "control")});
    for (const auto& access : node.access)
        if (access.user != node.owner) entries.push_back(entryOf(access.user, access.level));
    nlohmann::json list = {{"entries", std::move(entries)}};
    if (nodeAccessNested) return {{"node_access", std::move(list)}};
    return list;
}

// --- Simulator

void Simulator::addUser(User user) {
    std::lock_guard lock(impl_->mutex);
    auto id = user.id;
    // Rejects an empty id and makes the personal organisation; the line after replaces the bare
    // user record with the full one. The id is a copy because user is moved from.
    impl_->ensureUser(id);
    impl_->users[id] = std::move(user);
}

void Simulator::addOrg(Org org) {
    if (org.id.empty()) throw std::invalid_argument("an organisation needs an id");
    std::lock_guard lock(impl_->mutex);
    // Replaces the description alone: members and audit entries of an existing organisation stay.
    auto& record = impl_->orgs[org.id];
    record.org = std::move(org);
}

void Simulator::addMember(const std::string& org, const std::string& user, const std::string& role) {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->orgs.find(org);
    if (it == impl_->orgs.end()) throw std::invalid_argument("no organisation " + org);
    impl_->ensureUser(user);
    auto& members = impl_->orgs.at(org).members;
    auto member = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == user; });
    // Keeps one entry for each user: roleIn() stops at the first match, so a second entry would
    // have no effect.
    if (member != members.end())
        member->second = role;
    else
        members.emplace_back(user, role);
}

void Simulator::addNetwork(const std::string& org, Network network) {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->orgs.find(org);
    if (it == impl_->orgs.end()) throw std::invalid_argument("no organisation " + org);
    auto& networks = it->second.org.networks;
    std::erase_if(networks, [&](const Network& n) { return n.id == network.id; });
    networks.push_back(std::move(network));
}

void Simulator::setNode(Node node) {
    std::lock_guard lock(impl_->mutex);
    impl_->putNode(std::move(node));
}

std::optional<Node> Simulator::node(const std::string& id) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->nodes.find(id);
    if (it == impl_->nodes.end()) return std::nullopt;
    return it->second;
}

std::vector<Node> Simulator::nodes() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<Node> out;
    for (const auto& [id, node] : impl_->nodes)
        out.push_back(node);
    return out;
}

void Simulator::removeNode(const std::string& id) {
    std::lock_guard lock(impl_->mutex);
    impl_->dropNode(id);
}

void Simulator::setNodeListCommon(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->nodeListCommon = on;
}

void Simulator::setNodeAccessNested(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->nodeAccessNested = on;
}

void Simulator::addAuditEntry(const std::string& org, AuditEntry entry) {
    std::lock_guard lock(impl_->mutex);
    impl_->audit(org, std::move(entry));
}

std::vector<AuditEntry> Simulator::auditEntries(const std::string& org) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->orgs.find(org);
    return it == impl_->orgs.end() ? std::vector<AuditEntry>{} : it->second.audit;
}

// Sends the event without touching the device, and kind goes out as given. Apart from "removed",
// the event's online still comes from the record.
void Simulator::emitPresence(const std::string& node, const std::string& kind) {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->nodes.find(node);
    if (it == impl_->nodes.end()) throw std::invalid_argument("no device with the id " + node);
    impl_->announce(it->second, kind);
}

} // namespace arvexsim
