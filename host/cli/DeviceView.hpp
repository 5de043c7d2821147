#pragma once
// How a device is shown: as JSON for scripts and as one line for people. Names come from the
// service and may hold anything: text for people goes through TerminalText, JSON carries them
// unchanged.

#include "ArvexKit/Node.hpp"
#include "ArvexKit/PhoneFeature.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace zinth::cli {

class DeviceView {
  public:
    static nlohmann::json json(const arvex::Node& node);
    // "Anns Pixel (pixel): Phone, online, publishes camera, photos"
    static std::string line(const arvex::Node& node);
    // The display name, safe to print to a terminal.
    static std::string name(const arvex::Node& node);
    // "online", "last seen 2024-05-01 12:00 CEST" or "offline".
    static std::string presence(const arvex::Node& node);
    // "Phone", "iPhone", "iPad", or "not a phone".
    static std::string kind(const arvex::Node& node);
    // The phone features published on the device, in their usual order.
    static std::vector<arvex::PhoneFeature> features(const arvex::Node& node);
    // "camera, photos", or "no features".
    static std::string featureList(const arvex::Node& node);
    // A local time for people: "2024-05-01 12:00 CEST".
    static std::string localTime(std::chrono::system_clock::time_point time);
};

} // namespace zinth::cli
