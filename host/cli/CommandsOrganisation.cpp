// Enrollment and the organisation: `zinth enroll`, `members`, `access`, `audit`, `presence`,
// `remove`.

#include "host/cli/Context.hpp"

namespace zinth::cli {

void addOrganisationCommands(CLI::App&, Context&) {}

} // namespace zinth::cli
