#include "host/cli/CommandSupport.hpp"

#include "host/cli/CommandError.hpp"
#include "host/cli/TerminalText.hpp"

#include "ArvexKit/PhoneDrives.hpp"
#include "extension/FileProviderExtension.hpp"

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

} // namespace zinth::cli
