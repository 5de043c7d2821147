// The user's devices: `zinth whoami`, `zinth devices`, `zinth features`, `zinth photo`.

#include "host/cli/Context.hpp"

namespace zinth::cli {

void addDeviceCommands(CLI::App&, Context&) {}

} // namespace zinth::cli
