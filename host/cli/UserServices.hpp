#pragma once
// The user's service manager, through `systemctl --user`: whether one answers, and starting the
// mount's unit with it. Every call is bounded in time; systemctl's own words go to /dev/null
// (Spawn), so what failed is said by the caller with the command to look further.

#include <chrono>
#include <string>

namespace zinth::cli {

class UserServices {
  public:
    // Whether systemctl is installed and a user service manager answers it (a desktop session
    // has one; a container or an ssh login without lingering often has none).
    static bool reachable();
    // Reloads the units, then enables `unit` and starts it now (`restart`: restarts it, so a
    // changed unit takes effect); false when systemctl said no.
    static bool enableNow(const std::string& unit, bool restart);
};

} // namespace zinth::cli
