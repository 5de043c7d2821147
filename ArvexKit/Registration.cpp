/*
 * Builds the registration records from a reply: absent session facts stay empty, but an org
 * lacking one of its fields fails the whole reply.
 */
#include "ArvexKit/Registration.hpp"

namespace arvex {

Registration::Org Registration::Org::decode(const ReplyDecoder& reply) {
    return {reply.required<std::string>("id"), reply.required<std::string>("name"),
            reply.required<std::vector<Node::Network>>("networks")};
}

Registration Registration::decode(const ReplyDecoder& reply) {
    // Values fill the members by position, so this order must follow the struct's declaration.
    return {reply.optional<std::string>("hostname"),      reply.optional<std::string>("platform"),
            reply.optional<std::string>("city"),          reply.optional<std::string>("country"),
            reply.optional<std::string>("suggestedName"), reply.optional<bool>("choiceRequired"),
            reply.optional<std::vector<Org>>("orgs"),     reply.optional<std::string>("status"),
            reply.optional<std::string>("nodeId")};
}

std::optional<std::string> Registration::registeredNode() const {
    // A nodeId sent with another status is withheld.
    if (status == "registered") return nodeId;
    return std::nullopt;
}

} // namespace arvex
