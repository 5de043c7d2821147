#include "host/cli/UserServices.hpp"

#include "host/cli/Spawn.hpp"

using namespace std::chrono_literals;

namespace zinth::cli {

bool UserServices::reachable() {
    if (!Spawn::find("systemctl")) return false;
    // Asks the manager something harmless: it fails at once when there is none to ask.
    const auto status = Spawn::run({"systemctl", "--user", "show-environment"}, 10s);
    return status && *status == 0;
}

bool UserServices::enableNow(const std::string& unit, bool restart) {
    const auto reloaded = Spawn::run({"systemctl", "--user", "daemon-reload"}, 30s);
    if (!reloaded || *reloaded != 0) return false;
    const auto enabled = Spawn::run({"systemctl", "--user", "enable", unit}, 30s);
    if (!enabled || *enabled != 0) return false;
    // A Type=notify unit: this returns once the mount said it answers, or failed.
    const auto started = Spawn::run({"systemctl", "--user", restart ? "restart" : "start", unit}, 90s);
    return started && *started == 0;
}

} // namespace zinth::cli
