// Organisation, access, audit and presence: one tool call each.

#include "ArvexKit/OrganisationReplies.hpp"
#include "ArvexKit/Router.hpp"

namespace arvex {

std::vector<OrgMember> Router::members(const std::string& org) {
    return call<replies::OrgMemberList>("org_members_list", {{"org_id", org}}).members;
}

std::vector<NodeAccessEntry> Router::accessList(const std::string& node) {
    // The raw body is kept so that both decodings below work on one answer; falling back costs no
    // second request.
    const auto body = rawCall("node_access_list", {{"node", node}});
    // The relay answers with either shape; the second failure is the one reported.
    try {
        return decodeReply<replies::NodeAccess>(body, "node_access_list").entries;
    } catch (const RouterError&) {
        return decodeReply<replies::NodeAccessReply>(body, "node_access_list").nodeAccess.entries;
    }
}

std::vector<AuditEntry> Router::auditLog(const std::string& org) {
    // Asks for at most 200 entries in a single call; no further page is requested.
    return call<replies::AuditList>("org_audit_list", {{"org_id", org}, {"limit", 200}}).entries;
}

std::string Router::watchPresence(const std::string& org) {
    const auto reply = call<replies::Subscribed>("presence_subscribe",
                                                 {{"org", org}, {"select", JSONValue::object({{"owner", "any"}})}});
    // Both the subscription and its id are optional in the decoded reply, so each is checked
    // before the dereference below; a watch without an id could be neither polled nor stopped.
    if (!reply.subscription || !reply.subscription->id)
        throw RouterError(RouterError::Kind::malformed, "", "Arvex didn’t start watching.");
    return *reply.subscription->id;
}

int64_t Router::presenceEvents(const std::string& subscription, int64_t wait) {
    // The call's timeout is 15 s longer than the wait the relay is given, so a quiet wait can end
    // with an answer instead of a timeout: a wait of 30 allows 45. A reply without events counts
    // as zero.
    const auto tail = call<replies::Tail>("event_tail", {{"subscription", subscription}, {"wait", wait}},
                                          static_cast<double>(wait + 15));
    return tail.events ? static_cast<int64_t>(tail.events->size()) : 0;
}

void Router::stopWatching(const std::string& subscription) {
    try {
        // Must stay ahead of the catch-all, which would otherwise swallow a cancellation.
        rawCall("event_unsubscribe", {{"subscription", subscription}});
    } catch (const platform::CancellationError&) {
        throw;
    } catch (...) {
        // Ending a watch is best effort: the relay drops idle subscriptions on its own.
    }
}

void Router::remove(const std::string& node, bool force) {
    rawCall("node_delete", {{"node", node}, {"force", force}});
}

} // namespace arvex
