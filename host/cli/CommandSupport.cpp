/*
 * Gives the commands one shared router, a guard that throws in demonstration mode, quoting of
 * cleaned text, and the settings to hand to processes started later.
 */
#include "host/cli/CommandSupport.hpp"

#include "host/cli/CommandError.hpp"
#include "host/cli/TerminalText.hpp"

#include "ArvexKit/PhoneDrives.hpp"
#include "extension/FileProviderExtension.hpp"

#include <cstdlib>

namespace zinth::cli {

std::shared_ptr<arvex::Router> router() {
    return FileProviderExtension::sharedRouter();
}

void refuseInDemonstration(const std::string& what) {
    if (!arvex::PhoneDrives::fixture()) return;
    throw CommandError(host::exitRefused, "Demonstration mode is on, so nothing is sent to Arvex, and " + what +
                                              " needs Arvex. Turn it off with `zinth demo off`.");
}

std::string inQuotes(const std::string& text) {
    return "\"" + TerminalText::clean(text) + "\"";
}

std::vector<std::string> forwardedSettings() {
    std::vector<std::string> settings;
    for (const char* name : {"ARVEX_BASE_URL", "ZINTH_APP_GROUP", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
                             "XDG_CONFIG_HOME", "TMPDIR"}) {
        // An unset variable is left out, but one set to an empty text goes along as "NAME=", so
        // the later process can tell the two apart.
        if (const char* value = std::getenv(name)) settings.push_back(std::string(name) + "=" + value);
    }
    return settings;
}

} // namespace zinth::cli
