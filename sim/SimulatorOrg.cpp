// Organisation tools: members, the audit log, and presence. A presence subscription queues the
// events of its organisation's devices; event_tail is a long poll that answers as soon as the
// queue holds something, when its wait ends, or when the simulator stops.

#include "sim/Arguments.hpp"
#include "sim/Crypto.hpp"
#include "sim/SimulatorImpl.hpp"

namespace arvexsim {

namespace {

// An audit request without a limit gets 100 entries and one asking for 5000 gets 1000. The waits
// are in seconds and work the same way: 30 by default, 300 at most.
constexpr std::int64_t defaultAuditLimit = 100;
constexpr std::int64_t maxAuditLimit = 1000;
constexpr std::int64_t defaultWait = 30;
constexpr std::int64_t maxWait = 300;

// Fields without a value are left out of the record instead of being sent as empty text or null,
// so a client has to test for their presence.
nlohmann::json auditRecord(const AuditEntry& entry) {
    nlohmann::json record = {{"id", entry.id}, {"action", entry.action}, {"created_at", entry.createdAt}};
    auto text = [&](const char* key, const std::string& value) {
        if (!value.empty()) record[key] = value;
    };
    text("actor_id", entry.actorId);
    text("target_type", entry.targetType);
    text("target_id", entry.targetId);
    text("target_name", entry.targetName);
    text("code", entry.code);
    // These two are tested for being set and then dereferenced, so a value of false is still sent;
    // only an unset one is left out.
    if (entry.targetDeleted) record["target_deleted"] = *entry.targetDeleted;
    if (entry.ok) record["ok"] = *entry.ok;
    if (!entry.metadata.empty()) record["metadata"] = entry.metadata;
    return record;
}

// Used both for an id that doesn't exist and for one that belongs to another user, so the two
// answers look the same. Being noreturn, it lets callers use the subscription straight after their
// check.
[[noreturn]] void unknownSubscription(const std::string& id) {
    throw ToolError(404, "not_found", "There’s no subscription " + id + ".");
}

} // namespace

nlohmann::json Simulator::Impl::orgMembersList(const ToolCall& call) {
    auto org = arguments::text(call.arguments, "org_id", nullptr);
    std::lock_guard lock(mutex);
    auto it = orgs.find(org);
    if (it == orgs.end()) throw ToolError(404, "not_found", "There’s no organisation " + org + ".");
    // An empty role is how roleIn reports a non-member. It expects the mutex held, so this check
    // has to stay below the lock.
    if (roleIn(org, call.user).empty())
        throw ToolError(403, "forbidden", "You aren’t a member of " + it->second.org.name + ".");
    auto members = nlohmann::json::array();
    for (const auto& [user, role] : it->second.members) {
        nlohmann::json member = {{"user_id", user}};
        // Looked up with find, not operator[], so a member without a user record is listed by
        // user_id and role alone and no empty user is created on the way.
        if (auto u = users.find(user); u != users.end()) {
            if (!u->second.email.empty()) member["email"] = u->second.email;
            if (!u->second.name.empty()) member["name"] = u->second.name;
        }
        if (!role.empty()) member["role"] = role;
        members.push_back(std::move(member));
    }
    return {{"members", std::move(members)}};
}

nlohmann::json Simulator::Impl::orgAuditList(const ToolCall& call) {
    auto org = arguments::text(call.arguments, "org_id", nullptr);
    auto limit = std::min(arguments::count(call.arguments, "limit", defaultAuditLimit), maxAuditLimit);
    std::lock_guard lock(mutex);
    auto it = orgs.find(org);
    if (it == orgs.end()) throw ToolError(404, "not_found", "There’s no organisation " + org + ".");
    if (roleIn(org, call.user).empty())
        throw ToolError(403, "forbidden", "You aren’t a member of " + it->second.org.name + ".");
    // Newest first: the order entries were recorded in, reversed.
    auto entries = nlohmann::json::array();
    const auto& log = it->second.audit;
    // The size is cast because the limit is signed. With entries a, b, c recorded in that order
    // and a limit of 2, the answer holds c, then b.
    for (auto entry = log.rbegin(); entry != log.rend() && static_cast<std::int64_t>(entries.size()) < limit; ++entry)
        entries.push_back(auditRecord(*entry));
    return {{"entries", std::move(entries)}};
}

nlohmann::json Simulator::Impl::presenceSubscribe(const ToolCall& call) {
    auto org = arguments::text(call.arguments, "org", nullptr);
    std::string owner = "any";
    // Without a select, or with one that names no owner, the subscription keeps "any".
    if (auto select = call.arguments.find("select"); select != call.arguments.end()) {
        if (!select->is_object()) arguments::bad("select", "an object");
        owner = arguments::text(*select, "owner", "any");
    }
    std::lock_guard lock(mutex);
    auto it = orgs.find(org);
    if (it == orgs.end()) throw ToolError(404, "not_found", "There’s no organisation " + org + ".");
    if (roleIn(org, call.user).empty())
        throw ToolError(403, "forbidden", "You aren’t a member of " + it->second.org.name + ".");
    auto id = "sub-" + crypto::randomID(8);
    // The queue starts empty, so a new subscription holds nothing from before it was made. The
    // caller is stored as its user, and eventTail and eventUnsubscribe compare against that.
    subscriptions[id] = Subscription{call.user, org, owner, {}};
    return {{"subscription", {{"id", id}, {"org", org}}}};
}

nlohmann::json Simulator::Impl::eventTail(const ToolCall& call) {
    auto id = arguments::text(call.arguments, "subscription", nullptr);
    auto wait = std::min(arguments::count(call.arguments, "wait", defaultWait), maxWait);
    // Real elapsed time on the steady clock, not the simulator's own clock. It is fixed before
    // locking, so time spent waiting for the mutex counts towards the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait);

    std::unique_lock lock(mutex);
    // Looks the subscription up afresh on each call, with the mutex held. The wait below releases
    // the mutex, so eventUnsubscribe may erase the entry meanwhile and a pointer kept from before
    // would dangle.
    auto mine = [&] {
        auto it = subscriptions.find(id);
        return it != subscriptions.end() && it->second.user == call.user ? &it->second : nullptr;
    };
    if (!mine()) unknownSubscription(id);
    // Returns at once when events are already queued. The signal is shared by the subscriptions,
    // so a wake-up meant for another one finds the condition false and goes back to waiting. The
    // result is ignored: a timeout simply falls through to an empty events array.
    presenceSignal.wait_until(lock, deadline, [&] {
        auto* subscription = mine();
        return stopping || !subscription || !subscription->events.empty();
    });
    // Tested ahead of the queue, so a shutdown is answered with 503 even if events are waiting.
    if (stopping) throw ToolError(503, "unavailable", "The relay is shutting down.");
    auto* subscription = mine();
    if (!subscription) unknownSubscription(id); // ended while we waited
    auto events = nlohmann::json::array();
    // Moving the events out and clearing the queue happen under one lock, so two tails on the same
    // subscription can't both deliver an event.
    for (auto& event : subscription->events)
        events.push_back(std::move(event));
    subscription->events.clear();
    return {{"events", std::move(events)}};
}

nlohmann::json Simulator::Impl::eventUnsubscribe(const ToolCall& call) {
    auto id = arguments::text(call.arguments, "subscription", nullptr);
    {
        // The lock ends with this block, before the notify, so that woken tails don't run straight
        // into a mutex that is still held.
        std::lock_guard lock(mutex);
        auto it = subscriptions.find(id);
        if (it == subscriptions.end() || it->second.user != call.user) unknownSubscription(id);
        subscriptions.erase(it);
    }
    // A tail waiting on the erased subscription wakes, finds it gone and answers 404 instead of
    // sitting out its wait.
    presenceSignal.notify_all();
    return {{"unsubscribed", true}};
}

} // namespace arvexsim
