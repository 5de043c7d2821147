#pragma once
// The signed-in user as the relay knows them: the reply of the "whoami" tool.

#include "ArvexKit/ReplyDecoder.hpp"

#include <optional>
#include <string>
#include <vector>

namespace arvex {

struct Whoami {
    // An organisation the user belongs to.
    struct Org {
        std::string id;
        std::optional<std::string> name{};
        std::optional<std::string> role{};

        bool operator==(const Org&) const = default;
        static Org decode(const ReplyDecoder& reply);
    };

    std::string userId;
    std::optional<std::string> email{};
    std::optional<std::vector<Org>> orgs{};

    bool operator==(const Whoami&) const = default;
    static Whoami decode(const ReplyDecoder& reply);
};

} // namespace arvex
