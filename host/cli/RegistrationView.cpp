/*
 * Turns a registration into JSON, a text block or a list of network choices, and answers which
 * network and name may be used. Nearly all its fields are optional, so each method settles for
 * itself what an absent value means; a missing organisation list counts as an empty one
 * throughout. Text meant for a terminal passes through TerminalText::clean, while the JSON and the
 * comparison of network IDs use the values unchanged.
 */
#include "host/cli/RegistrationView.hpp"

#include "host/cli/CommandSupport.hpp"
#include "host/cli/TerminalText.hpp"

namespace zinth::cli {

namespace {

std::string clean(const std::optional<std::string>& value) {
    return TerminalText::clean(value.value_or(""));
}

// The name is added only when it tells more than the ID: "net-a (Office)", but plain "net-a" when
// the name is missing or the same.
std::string network(const arvex::Node::Network& network) {
    std::string text = TerminalText::clean(network.id);
    if (network.name && *network.name != network.id) text += " (" + TerminalText::clean(*network.name) + ")";
    return text;
}

} // namespace

nlohmann::json RegistrationView::json(const arvex::Registration& registration) {
    // Starting from an explicit array makes an empty list print as [] and not as null.
    auto orgs = nlohmann::json::array();
    // value_or() returns a copy, which the loop keeps alive until it ends; `org` must not be
    // referred to afterwards.
    for (const auto& org : registration.orgs.value_or(std::vector<arvex::Registration::Org>{})) {
        auto networks = nlohmann::json::array();
        for (const auto& n : org.networks)
            networks.push_back({{"id", n.id}, {"name", optional(n.name)}});
        orgs.push_back({{"id", org.id}, {"name", org.name}, {"networks", networks}});
    }
    return {{"hostname", optional(registration.hostname)},
            {"platform", optional(registration.platform)},
            {"city", optional(registration.city)},
            {"country", optional(registration.country)},
            {"suggested_name", optional(registration.suggestedName)},
            {"choice_required", registration.choiceRequired.value_or(false)},
            {"status", optional(registration.status)},
            {"node_id", optional(registration.registeredNode())},
            {"orgs", orgs}};
}

std::string RegistrationView::text(const arvex::Registration& registration) {
    std::string out;
    std::string device = registration.hostname ? clean(registration.hostname) : "a device without a host name";
    if (registration.platform) device += " (" + clean(registration.platform) + ")";
    out += "Device:          " + device + "\n";
    std::string place = clean(registration.city);
    // The comma appears only between two parts: city and country give "Oslo, Norway", a country
    // alone gives "Norway", and with neither the whole line is dropped.
    if (registration.country) place += (place.empty() ? "" : ", ") + clean(registration.country);
    if (!place.empty()) out += "Asking from:     " + place + "\n";
    if (registration.suggestedName) out += "Suggested name:  " + clean(registration.suggestedName) + "\n";
    std::string state = registration.status ? clean(registration.status) : "unknown";
    // The device ID follows the state only once there is a registered node, as in "done, as device
    // abc".
    if (auto node = registration.registeredNode()) state += ", as device " + TerminalText::clean(*node);
    out += "State:           " + state + "\n";

    const auto orgs = registration.orgs.value_or(std::vector<arvex::Registration::Org>{});
    // Ends the text early, so the heading for the choices never stands above an empty list.
    if (orgs.empty()) {
        out += "It can't be added to any of your organisations.\n";
        return out;
    }
    out += registration.choiceRequired.value_or(false) ? "Can be added to (choose a network):\n" : "Can be added to:\n";
    for (const auto& org : orgs) {
        out += "  " + TerminalText::clean(org.name) + "  (" + TerminalText::clean(org.id) + ")";
        if (org.networks.empty()) {
            out += "  no networks\n";
            continue;
        }
        out += "  networks: ";
        // The separator goes before each network but the first, so no comma is left at the end of
        // the line.
        for (std::size_t i = 0; i < org.networks.size(); ++i)
            out += (i ? ", " : "") + network(org.networks[i]);
        out += "\n";
    }
    return out;
}

// Follows the order of the organisations and their networks. A network without a name of its own
// reads "net-a (in Home)". These strings are for display; a chosen ID is checked with
// offersNetwork().
std::vector<std::string> RegistrationView::networkChoices(const arvex::Registration& registration) {
    std::vector<std::string> choices;
    for (const auto& org : registration.orgs.value_or(std::vector<arvex::Registration::Org>{})) {
        for (const auto& n : org.networks) {
            std::string text = TerminalText::clean(n.id) + " (";
            if (n.name && *n.name != n.id) text += TerminalText::clean(*n.name) + ", ";
            choices.push_back(text + "in " + TerminalText::clean(org.name) + ")");
        }
    }
    return choices;
}

// Needs an exact match of the ID. Names are not accepted, and with no organisations the answer is
// false.
bool RegistrationView::offersNetwork(const arvex::Registration& registration, const std::string& network) {
    for (const auto& org : registration.orgs.value_or(std::vector<arvex::Registration::Org>{}))
        for (const auto& n : org.networks)
            if (n.id == network) return true;
    return false;
}

// The suggested name wins whenever it is present, then the host name; with neither the result is
// empty and the caller has to cope with that.
std::optional<std::string> RegistrationView::defaultName(const arvex::Registration& registration) {
    return registration.suggestedName ? registration.suggestedName : registration.hostname;
}

} // namespace zinth::cli
