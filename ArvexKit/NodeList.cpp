/*
 * Turns the bytes of a node_list reply into nodes by parsing them, overlaying the shared values
 * and then decoding the typed records. The overlay must come before decoding, because a required
 * field may be sent only under "common". Parsing and decoding failures leave as one
 * malformed-reply error, while running out of memory passes through unchanged.
 */
#include "ArvexKit/NodeList.hpp"

#include "ArvexKit/Router.hpp"

#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace arvex {

namespace {

constexpr const char* tool = "node_list";

bool isArrayOfObjects(const nlohmann::json& value) {
    if (!value.is_array()) return false;
    for (const auto& element : value) {
        if (!element.is_object()) return false;
    }
    return true;
}

// A shared key fills a device only when the device has no key of its own for the same field:
// "my_access" in "common" must not win over a device's own "myAccess".
void mergeCommon(nlohmann::json& reply) {
    if (reply.empty()) return;
    auto common = reply.find("common");
    auto nodes = reply.find("nodes");
    // A reply of another shape is left untouched for the decoder to judge.
    if (common == reply.end() || nodes == reply.end() || !common->is_object() || !isArrayOfObjects(*nodes)) return;

    // The pointers refer into "common" and stay valid, since only the node array is replaced.
    std::vector<std::pair<std::string, const nlohmann::json*>> shared;
    for (const auto& [key, value] : common->items())
        shared.emplace_back(key, &value);

    nlohmann::json merged = nlohmann::json::array();
    for (const auto& node : *nodes) {
        std::set<std::string> own;
        for (const auto& [key, value] : node.items())
            own.insert(ReplyDecoder::convertFromSnakeCase(key));
        nlohmann::json element = node;
        for (const auto& [key, value] : shared) {
            // A device's key counts as its own even when its value is null.
            if (!own.contains(ReplyDecoder::convertFromSnakeCase(key))) element[key] = *value;
        }
        merged.push_back(std::move(element));
    }
    *nodes = std::move(merged);
}

} // namespace

NodeList NodeList::decode(const ReplyDecoder& reply) {
    return {reply.required<std::vector<Node>>("nodes")};
}

NodeList NodeList::decode(std::string_view bytes) {
    auto reply = ReplyDecoder::parse(bytes);
    if (!reply || !reply->is_object()) throw Router::malformedReply(tool);
    mergeCommon(*reply);
    try {
        return ReplyDecoder::fromJSON<NodeList>(*reply);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        throw Router::malformedReply(tool);
    }
}

} // namespace arvex
