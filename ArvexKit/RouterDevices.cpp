// The device tools: who the user is, their devices, and the services phones publish.

#include "ArvexKit/NodeList.hpp"
#include "ArvexKit/PhoneFeature.hpp"
#include "ArvexKit/Router.hpp"
#include "ArvexKit/Whoami.hpp"

namespace arvex {

Whoami Router::whoami() {
    return call<Whoami>("whoami", {});
}

std::vector<Node> Router::nodes() {
    return NodeList::decode(rawCall("node_list", {{"view", "full"}})).nodes;
}

void Router::publish(const PhoneFeature& feature, const std::string& node) {
    rawCall("service_publish",
            {{"node", node}, {"title", feature.serviceTitle()}, {"url", feature.target()}, {"auth", true}});
}

void Router::unpublish(const std::string& service) {
    try {
        rawCall("service_delete", {{"service", service}});
    } catch (const RouterError& error) {
        if (error.code != "not_found") throw;
    }
}

} // namespace arvex
