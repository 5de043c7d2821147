/*
 * Reads and writes the pin list as JSON; loading tolerates damage and gives a sorted list without
 * duplicates, while saving keeps the caller's order.
 */
#include "host/common/PinList.hpp"

#include "platform/Files.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace zinth::host {

std::filesystem::path PinList::defaultFile() {
    return platform::files::stateDirectory() / "pins.json";
}

std::vector<PinList::Pin> PinList::load(const std::filesystem::path& file) {
    const auto text = platform::files::readFile(file);
    if (!text) return {};
    // With exceptions off, bad JSON gives a discarded value, which fails the is_object test below.
    const auto parsed = nlohmann::json::parse(*text, nullptr, false);
    std::vector<Pin> pins;
    if (!parsed.is_object() || !parsed.contains("pins") || !parsed["pins"].is_array()) return pins;
    for (const auto& pin : parsed["pins"]) {
        // One malformed entry is skipped without losing the others.
        if (!pin.is_object() || !pin.contains("drive") || !pin["drive"].is_string() || !pin.contains("path") ||
            !pin["path"].is_string())
            continue;
        pins.push_back({pin["drive"], pin["path"]});
    }
    // Sorting must come first: unique drops only neighbouring equals.
    std::sort(pins.begin(), pins.end());
    pins.erase(std::unique(pins.begin(), pins.end()), pins.end());
    return pins;
}

void PinList::save(const std::vector<Pin>& pins, const std::filesystem::path& file) {
    auto list = nlohmann::json::array();
    for (const auto& pin : pins)
        list.push_back({{"drive", pin.drive}, {"path", pin.path}});
    platform::files::createDirectories(file.parent_path());
    platform::files::writeAtomically(file, nlohmann::json{{"pins", list}}.dump(2) + "\n");
}

} // namespace zinth::host
