/*
 * Reads one person's access to a device from a reply, demanding only the user id.
 */
#pragma once
#include "ArvexKit/ReplyDecoder.hpp"

#include <optional>
#include <string>

namespace arvex {

// One person who may use a device, and how.
struct NodeAccessEntry {
    std::string userId;
    std::optional<std::string> email{};
    std::optional<std::string> name{};
    std::optional<std::string> level{};

    bool operator==(const NodeAccessEntry&) const = default;
    static NodeAccessEntry decode(const ReplyDecoder& reply) {
        // The values fill the fields by position, so this order must match the declarations above.
        return {reply.required<std::string>("userId"), reply.optional<std::string>("email"),
                reply.optional<std::string>("name"), reply.optional<std::string>("level")};
    }
};

} // namespace arvex
