#include "host/common/PinList.hpp"

#include "platform/Files.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace zinth::host {

bool PinList::Pin::covers(const std::string& onDrive, const std::string& itemPath) const {
    if (onDrive != drive) return false;
    if (path.empty() || itemPath == path) return true;
    return itemPath.size() > path.size() && itemPath.starts_with(path) && itemPath[path.size()] == '/';
}

std::filesystem::path PinList::defaultFile() {
    return platform::files::stateDirectory() / "pins.json";
}

std::vector<PinList::Pin> PinList::load(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return {};
    std::stringstream text;
    text << in.rdbuf();
    const auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
    std::vector<Pin> pins;
    if (!parsed.is_object() || !parsed.contains("pins") || !parsed["pins"].is_array()) return pins;
    for (const auto& pin : parsed["pins"]) {
        if (!pin.is_object() || !pin.contains("drive") || !pin["drive"].is_string() || !pin.contains("path") ||
            !pin["path"].is_string())
            continue;
        pins.push_back({pin["drive"], pin["path"]});
    }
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
