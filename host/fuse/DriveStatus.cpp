/*
 * Stores the state of a mount's drives as a JSON array in one file per mountpoint, and reads it
 * back. save() replaces the whole file, load() accepts whatever entries it can read, and both find
 * the file through fileFor(), as does remove(). Failing to write or delete it is not reported to
 * the caller.
 */
#include "host/fuse/DriveStatus.hpp"

#include "host/fuse/MountRecord.hpp"

#include "platform/Files.hpp"
#include "platform/Iso8601.hpp"

#include <nlohmann/json.hpp>

#include <exception>

namespace zinth::fuse {

namespace fs = std::filesystem;

fs::path DriveStatus::fileFor(const fs::path& mountpoint) {
    // Not ".json": the folder's .json files are the mounts' notes.
    return fs::path(MountRecord::fileFor(mountpoint)).replace_extension(".drives");
}

void DriveStatus::save(const fs::path& mountpoint, const std::vector<DriveStatus>& drives) {
    auto list = nlohmann::json::array();
    for (const auto& drive : drives) {
        // A drive without a refresh time gets a null here, which load() reads back as no time.
        list.push_back({{"id", drive.id},
                        {"name", drive.name},
                        {"reachable", drive.reachable},
                        {"refreshed", drive.refreshed ? nlohmann::json(platform::iso8601::format(*drive.refreshed))
                                                      : nlohmann::json()}});
    }
    std::error_code ignored;
    // If the folder cannot be made, the write below fails and is caught there.
    fs::create_directories(MountRecord::folder(), ignored);
    try {
        // dump() belongs inside the try as well: it throws when a string, such as a drive's name,
        // is not valid UTF-8.
        platform::files::writeAtomically(fileFor(mountpoint), list.dump());
    } catch (const std::exception&) {
        // `zinth status` then shows what was written before; serving goes on.
    }
}

std::vector<DriveStatus> DriveStatus::load(const fs::path& mountpoint) {
    std::vector<DriveStatus> drives;
    const auto text = platform::files::readFile(fileFor(mountpoint));
    if (!text) return drives;
    // With exceptions turned off, broken JSON gives a discarded value, which is not an array.
    const auto list = nlohmann::json::parse(*text, nullptr, false);
    if (!list.is_array()) return drives;
    for (const auto& entry : list) {
        try {
            DriveStatus drive;
            // The id is required: at() throws without it. The name and reachable fall back to
            // defaults when missing, but a wrong type throws too.
            drive.id = entry.at("id").get<std::string>();
            drive.name = entry.value("name", "");
            drive.reachable = entry.value("reachable", true);
            if (entry.contains("refreshed") && entry["refreshed"].is_string())
                drive.refreshed = platform::iso8601::parse(entry["refreshed"].get<std::string>());
            drives.push_back(std::move(drive));
        } catch (const nlohmann::json::exception&) {
            // Someone else's file, or a damaged one: that entry is skipped.
        }
    }
    return drives;
}

void DriveStatus::remove(const fs::path& mountpoint) {
    std::error_code ignored;
    fs::remove(fileFor(mountpoint), ignored);
}

} // namespace zinth::fuse
