// A snapshot file left by a crashed or older run: any bytes load as some snapshots or none, and
// the store keeps working on top of them.

#include "fuzz/FuzzSupport.hpp"

#include "extension/Snapshots.hpp"
#include "platform/Files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::scratch();
    const auto file = platform::files::applicationSupportDirectory() / "snapshot-fuzz.json";
    fuzzsupport::writeFile(file, fuzzsupport::text(data, size));
    zinth::Snapshots snapshots("fuzz");
    if (snapshots.anchors().size() > zinth::Snapshots::capacity) __builtin_trap();
    for (const auto& anchor : snapshots.anchors())
        (void)snapshots.versions(anchor);
    const auto anchor = snapshots.record(zinth::Snapshots::Pairs{{"Inbox/a", "v1"}});
    if (!snapshots.versions(anchor)) __builtin_trap();
    return 0;
}
