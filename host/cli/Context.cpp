/*
 * Gives commands a blocking drive extension for a drive's domain, built by a factory passed to the
 * domain table, and the app group name or an error.
 */
#include "host/cli/Context.hpp"

#include "host/cli/CommandError.hpp"

#include "ArvexKit/PhoneDrives.hpp"
#include "extension/FileProviderExtension.hpp"

namespace zinth::cli {

Context::Context(Interrupts& interrupts)
    : interrupts_(interrupts), extensions_([](const fileprovider::Domain& domain) {
          auto extension = std::make_shared<FileProviderExtension>(domain);
          // The same object fills both roles, so file and thumbnail requests work on shared state.
          return host::DomainExtensions::Instance{extension, extension};
      }) {}

host::BlockingExtension Context::extension(const arvex::PhoneDrive& drive) {
    auto instance = extensions_.forDomain({drive.id, drive.name});
    return host::BlockingExtension(instance.extension, instance.thumbnails);
}

std::string Context::requireAppGroup(const std::string& what) {
    // Just an absent group leads to the throw; `what` becomes the subject of the message.
    if (auto group = arvex::PhoneDrives::appGroup()) return *group;
    throw CommandError(host::exitFailure, "There is no app group (ZINTH_APP_GROUP is set but empty), so " + what +
                                              " can't be kept. Unset ZINTH_APP_GROUP, or set it to a group name.");
}

} // namespace zinth::cli
