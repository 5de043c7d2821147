/*
 * Gives the organisation replies small records whose decode functions pick out the fields of
 * interest and ignore the rest. Member, access and audit lists are required, so their absence is
 * not read as an empty list, while subscriptions and events may be missing.
 */
#pragma once
// The reply records of the organisation tools, read only inside the Router's operations.

#include "ArvexKit/AuditEntry.hpp"
#include "ArvexKit/NodeAccessEntry.hpp"
#include "ArvexKit/OrgMember.hpp"
#include "ArvexKit/ReplyDecoder.hpp"

#include <optional>
#include <string>
#include <vector>

namespace arvex::replies {

struct OrgMemberList {
    std::vector<OrgMember> members;
    static OrgMemberList decode(const ReplyDecoder& reply) {
        return {reply.required<std::vector<OrgMember>>("members")};
    }
};

struct NodeAccess {
    std::vector<NodeAccessEntry> entries;
    static NodeAccess decode(const ReplyDecoder& reply) {
        return {reply.required<std::vector<NodeAccessEntry>>("entries")};
    }
};

// Here the entries sit one level deeper, as in {"nodeAccess": {"entries": []}}, so the record
// wraps NodeAccess.
struct NodeAccessReply {
    NodeAccess nodeAccess;
    static NodeAccessReply decode(const ReplyDecoder& reply) { return {reply.required<NodeAccess>("nodeAccess")}; }
};

struct AuditList {
    std::vector<AuditEntry> entries;
    static AuditList decode(const ReplyDecoder& reply) { return {reply.required<std::vector<AuditEntry>>("entries")}; }
};

struct Subscribed {
    struct Subscription {
        std::optional<std::string> id;
        static Subscription decode(const ReplyDecoder& reply) { return {reply.optional<std::string>("id")}; }
    };
    // Both the subscription and its id may be absent, so a reader has to test both levels.
    std::optional<Subscription> subscription;
    static Subscribed decode(const ReplyDecoder& reply) { return {reply.optional<Subscription>("subscription")}; }
};

struct Tail {
    // Any object is an event; what it says is not read.
    struct Event {
        static Event decode(const ReplyDecoder&) { return {}; }
    };
    // The number of events survives decoding although their content does not, and an absent list
    // stays distinct from an empty one.
    std::optional<std::vector<Event>> events;
    static Tail decode(const ReplyDecoder& reply) { return {reply.optional<std::vector<Event>>("events")}; }
};

// The answer to a pairing-code claim.
struct Claimed {
    std::string session;
    static Claimed decode(const ReplyDecoder& reply) { return {reply.required<std::string>("session")}; }
};

} // namespace arvex::replies
