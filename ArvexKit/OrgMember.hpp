#pragma once
#include "ArvexKit/ReplyDecoder.hpp"

#include <optional>
#include <string>

namespace arvex {

// One member of an organisation.
struct OrgMember {
    std::string userId;
    std::optional<std::string> email{};
    std::optional<std::string> name{};
    std::optional<std::string> role{};

    // Owners and admins run the organisation; the role is compared exactly.
    bool runsOrg() const { return role == "owner" || role == "admin"; }

    bool operator==(const OrgMember&) const = default;
    static OrgMember decode(const ReplyDecoder& reply) {
        return {reply.required<std::string>("userId"), reply.optional<std::string>("email"),
                reply.optional<std::string>("name"), reply.optional<std::string>("role")};
    }
};

} // namespace arvex
