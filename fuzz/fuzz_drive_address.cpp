// DRIVE:PATH as typed on the command line: either a drive path the drive shows, with no empty,
// "." or ".." part, or a usage error.

#include "fuzz/FuzzSupport.hpp"

#include "host/cli/CommandError.hpp"
#include "host/cli/DriveAddress.hpp"
#include "host/common/HostError.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built once, since the inputs only read them. One text holds a colon, the sign that also
    // parts DRIVE from PATH.
    static const std::vector<arvex::PhoneDrive> drives = {
        arvex::PhoneDrive("pixel", "Pixel", "Pixel", "Zinth", true, true),
        arvex::PhoneDrive("tab", "Tab:let", "Tablet", "", true, false),
    };
    try {
        const auto address = zinth::cli::DriveAddress::parse(fuzzsupport::text(data, size), drives);
        const auto& path = address.path();
        // Looked at here because the loop below would miss a trailing slash: for "a/" it reads
        // "a", is left with an empty rest and stops.
        if (!path.empty() && (path.front() == '/' || path.back() == '/')) __builtin_trap();
        std::string_view rest = path;
        while (!rest.empty()) {
            const auto slash = rest.find('/');
            const auto part = rest.substr(0, slash);
            // For "a//b" the parts are "a", "" and "b", so the second one traps.
            if (part.empty() || part == "." || part == "..") __builtin_trap();
            rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        }
        (void)address.describe();
    } catch (const zinth::host::UsageError&) {
    } catch (const zinth::cli::CommandError&) {
    }
    return 0;
}
