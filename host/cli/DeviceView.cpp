/*
 * Reads one node at a time and builds a summary line or a JSON object from it, keeping no state of
 * its own. line() is put together from name(), kind(), presence() and featureList(), while json()
 * reads the node directly and has features() in common with it. Times appear in local form in the
 * line and as ISO 8601 in the JSON.
 */
#include "host/cli/DeviceView.hpp"

#include "host/cli/TerminalText.hpp"

#include "platform/Iso8601.hpp"

#include <ctime>

namespace zinth::cli {

namespace {

// Keeps the key in the JSON with a null value when the text is absent, so scripts can tell that
// from an empty string.
nlohmann::json orNull(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

} // namespace

std::vector<arvex::PhoneFeature> DeviceView::features(const arvex::Node& node) {
    std::vector<arvex::PhoneFeature> published;
    // Walking allCases() rather than the node's services fixes the order of the result and drops
    // services that match no feature.
    for (const auto& feature : arvex::PhoneFeature::allCases()) {
        if (node.service(feature)) published.push_back(feature);
    }
    return published;
}

std::string DeviceView::featureList(const arvex::Node& node) {
    std::string text;
    for (const auto& feature : features(node))
        text += (text.empty() ? "" : ", ") + feature.id();
    return text.empty() ? "no features" : text;
}

std::string DeviceView::name(const arvex::Node& node) {
    return TerminalText::clean(node.displayName());
}

std::string DeviceView::kind(const arvex::Node& node) {
    return node.isPhone() ? node.deviceWord() : "not a phone";
}

std::string DeviceView::localTime(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    // localtime_r fills the caller's struct instead of a shared one, and returns null if the year
    // can't be represented.
    if (!::localtime_r(&seconds, &local)) return platform::iso8601::format(time);
    char text[64];
    const auto length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M %Z", &local);
    // strftime returns 0 when the text doesn't fit, and the buffer must not be read then.
    return length ? std::string(text, length) : platform::iso8601::format(time);
}

std::string DeviceView::presence(const arvex::Node& node) {
    // Being online wins over a recorded time; json() reports both.
    if (node.isOnline()) return "online";
    if (const auto seen = node.lastSeen()) return "last seen " + localTime(*seen);
    return "offline";
}

nlohmann::json DeviceView::json(const arvex::Node& node) {
    const auto seen = node.lastSeen();
    auto features = nlohmann::json::array();
    for (const auto& feature : DeviceView::features(node))
        features.push_back(feature.id());
    auto services = nlohmann::json::array();
    // Absent services give an empty array, not null.
    for (const auto& service : node.services.value_or(std::vector<arvex::Node::Service>{})) {
        services.push_back({{"id", service.id}, {"url", orNull(service.url)}});
    }
    return {
        {"id", node.id},
        {"name", node.name},
        {"display_name", node.displayName()},
        {"online", node.isOnline()},
        {"last_seen", seen ? nlohmann::json(platform::iso8601::format(*seen)) : nlohmann::json(nullptr)},
        {"phone", node.isPhone()},
        {"device_word", node.deviceWord()},
        {"os", orNull(node.os)},
        {"model", orNull(node.model)},
        {"my_access", orNull(node.myAccess)},
        {"can_use_files", node.canUseFiles()},
        {"features", features},
        {"services", services},
    };
}

std::string DeviceView::line(const arvex::Node& node) {
    std::string text = name(node) + " (" + TerminalText::clean(node.id) + "): " + kind(node) + ", " + presence(node);
    const auto published = features(node);
    // A node that isn't a phone and has no features gets no ending, as kind() already says enough.
    if (!published.empty())
        text += ", publishes " + featureList(node);
    else if (node.isPhone())
        text += ", no features published";
    return text;
}

} // namespace zinth::cli
