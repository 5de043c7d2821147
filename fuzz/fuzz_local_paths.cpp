// Drive paths given to the local-folder backend: whatever the path, what it locates stays inside
// the drive's folder, or the path is refused.

#include "fuzz/FuzzSupport.hpp"

#include "extension/LocalBackend.hpp"

#include <filesystem>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto root = [] {
        const auto folder = fuzzsupport::scratch() / "drive";
        std::filesystem::create_directories(folder / "Inbox" / "sub");
        std::filesystem::create_directories(fuzzsupport::scratch() / "outside");
        std::error_code ignored;
        // Seen from drive/Inbox, the link leads to the outside folder next to drive, so
        // "Inbox/out/x" is a path that looks inside and leads out.
        std::filesystem::create_directory_symlink("../../outside", folder / "Inbox" / "out", ignored);
        // Canonical, so that it matches the start of resolved paths even when the temporary folder
        // is itself reached through a link.
        return std::filesystem::canonical(folder);
    }();
    static const zinth::LocalBackend backend(root);
    try {
        const auto location = backend.locate(std::string(fuzzsupport::text(data, size)));
        const auto local = location.local.lexically_normal().string();
        const auto base = root.string();
        // The added "/" keeps a neighbour such as "drive2" from passing as part of "drive".
        if (local != base && local.rfind(base + "/", 0) != 0) __builtin_trap();
        std::error_code error;
        const auto resolved = std::filesystem::weakly_canonical(location.local, error).string();
        if (!error && resolved != base && resolved.rfind(base + "/", 0) != 0) __builtin_trap();
    } catch (const std::filesystem::filesystem_error&) {
    }
    return 0;
}
