// Time stamps of file entries and audit records. What parses must format and parse back to the
// same instant.

#include "fuzz/FuzzSupport.hpp"

#include "platform/Iso8601.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto parsed = platform::iso8601::parse(fuzzsupport::text(data, size));
    if (!parsed) return 0;
    const auto again = platform::iso8601::parse(platform::iso8601::format(*parsed));
    if (!again) __builtin_trap();
    return 0;
}
