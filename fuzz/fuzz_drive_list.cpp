// The shared drive list that the companion writes into the app group's preferences: any bytes
// give a list of well-formed drives (or none).

#include "fuzz/FuzzSupport.hpp"

#include "ArvexKit/PhoneDrives.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::scratch();
    const auto group = arvex::PhoneDrives::appGroup();
    if (!group) __builtin_trap();
    const auto file = fuzzsupport::scratch() / "data" / "zinth" / "groups" / *group / "preferences.json";
    fuzzsupport::writeFile(file, fuzzsupport::text(data, size));
    for (const auto& drive : arvex::PhoneDrives::load()) {
        if (drive.id.empty()) __builtin_trap();
    }
    (void)arvex::PhoneDrives::fixture();
    return 0;
}
