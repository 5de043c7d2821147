/*
 * Builds the user and organisation records from a reply by position, so the reads must keep the
 * order of the declared fields.
 */
#include "ArvexKit/Whoami.hpp"

namespace arvex {

Whoami::Org Whoami::Org::decode(const ReplyDecoder& reply) {
    return {reply.required<std::string>("id"), reply.optional<std::string>("name"),
            reply.optional<std::string>("role")};
}

Whoami Whoami::decode(const ReplyDecoder& reply) {
    return {reply.required<std::string>("userId"), reply.optional<std::string>("email"),
            reply.optional<std::vector<Org>>("orgs")};
}

} // namespace arvex
