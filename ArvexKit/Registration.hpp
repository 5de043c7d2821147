#pragma once
// The state of a registration session: facts about the device asking to be added, and where it
// may be added. Every field is optional; the kit interprets only `status` "registered".

#include "ArvexKit/Node.hpp"
#include "ArvexKit/ReplyDecoder.hpp"

#include <optional>
#include <string>
#include <vector>

namespace arvex {

struct Registration {
    struct Org {
        std::string id;
        std::string name;
        std::vector<Node::Network> networks;

        bool operator==(const Org&) const = default;
        static Org decode(const ReplyDecoder& reply);
    };

    std::optional<std::string> hostname{};
    std::optional<std::string> platform{};
    std::optional<std::string> city{};
    std::optional<std::string> country{};
    std::optional<std::string> suggestedName{};
    std::optional<bool> choiceRequired{};
    std::optional<std::vector<Org>> orgs{};
    std::optional<std::string> status{};
    std::optional<std::string> nodeId{};

    // The new device's id once the session has added it.
    std::optional<std::string> registeredNode() const;

    bool operator==(const Registration&) const = default;
    static Registration decode(const ReplyDecoder& reply);
};

} // namespace arvex
