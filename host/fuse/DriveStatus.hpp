#pragma once
// How each drive of a running mount is doing, for `zinth status`: whether its phone answered the
// last time it was asked, and when its listings were last brought up to date. The daemon keeps
// one small JSON file beside the mount's note (same name, ".drives"), rewritten when something
// changed and removed with the note.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zinth::fuse {

struct DriveStatus {
    std::string id;
    std::string name;
    bool reachable = true;
    std::optional<std::chrono::system_clock::time_point> refreshed;

    bool operator==(const DriveStatus&) const = default;

    static std::filesystem::path fileFor(const std::filesystem::path& mountpoint);
    // Never throws: a status that cannot be written is only out of date.
    static void save(const std::filesystem::path& mountpoint, const std::vector<DriveStatus>& drives);
    // Nothing when there is no file (or it does not read).
    static std::vector<DriveStatus> load(const std::filesystem::path& mountpoint);
    static void remove(const std::filesystem::path& mountpoint);
};

} // namespace zinth::fuse
