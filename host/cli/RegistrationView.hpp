#pragma once
// How a registration session (a device asking to be added) is shown: JSON for scripts, a few
// lines for people, and the networks it may be added to, to check a chosen --network against.

#include "ArvexKit/Registration.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace zinth::cli {

class RegistrationView {
  public:
    static nlohmann::json json(const arvex::Registration& registration);
    // Device, place, suggested name, state, and where it may go; each line ends in "\n".
    static std::string text(const arvex::Registration& registration);

    // Every network offered, with its organisation: "net-home (Home, in You)".
    static std::vector<std::string> networkChoices(const arvex::Registration& registration);
    static bool offersNetwork(const arvex::Registration& registration, const std::string& network);
    // The name the device gets when none is chosen.
    static std::optional<std::string> defaultName(const arvex::Registration& registration);
};

} // namespace zinth::cli
