#pragma once
// The reply of "node_list". The relay may send values that all devices share once, under
// "common"; each device is read as those values overlaid with its own.

#include "ArvexKit/Node.hpp"
#include "ArvexKit/ReplyDecoder.hpp"

#include <string_view>
#include <vector>

namespace arvex {

struct NodeList {
    std::vector<Node> nodes;

    bool operator==(const NodeList&) const = default;
    static NodeList decode(const ReplyDecoder& reply);

    // The reply's bytes (envelope already removed) read as a list, "common" merged under every
    // device. Anything unreadable, one bad device included, fails the whole list with the
    // malformed RouterError for node_list.
    static NodeList decode(std::string_view bytes);
};

} // namespace arvex
