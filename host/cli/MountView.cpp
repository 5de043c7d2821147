#include "host/cli/MountView.hpp"

#include "host/fuse/MountRecord.hpp"

#include "platform/Iso8601.hpp"

#include <algorithm>
#include <chrono>

namespace zinth::cli {

std::vector<MountView::Mount> MountView::mounts() {
    std::vector<Mount> mounts;
    for (const auto& record : fuse::MountRecord::all()) {
        if (!record.mounted()) {
            fuse::MountRecord::remove(record.mountpoint);
            continue;
        }
        const bool alive = record.daemonAlive();
        mounts.push_back({record.mountpoint.string(), static_cast<int>(record.pid), alive, record.log.string(),
                          alive ? fuse::DriveStatus::load(record.mountpoint) : std::vector<fuse::DriveStatus>()});
    }
    return mounts;
}

nlohmann::json MountView::json(const std::vector<Mount>& mounts) {
    auto list = nlohmann::json::array();
    for (const auto& mount : mounts) {
        auto drives = nlohmann::json::array();
        for (const auto& drive : mount.drives) {
            drives.push_back(
                {{"id", drive.id},
                 {"name", drive.name},
                 {"reachable", drive.reachable},
                 {"refreshed",
                  drive.refreshed ? nlohmann::json(platform::iso8601::format(*drive.refreshed)) : nlohmann::json()}});
        }
        list.push_back({{"mountpoint", mount.mountpoint},
                        {"pid", mount.pid},
                        {"daemon_running", mount.daemonRunning},
                        {"log", mount.log},
                        {"drives", drives}});
    }
    return list;
}

std::string MountView::line(const Mount& mount) {
    if (!mount.daemonRunning)
        return mount.mountpoint + "  (its program is gone: run `zinth unmount " + mount.mountpoint + "`)";
    std::string text = mount.mountpoint + "  (pid " + std::to_string(mount.pid) + ", log " + mount.log + ")";
    for (const auto& drive : mount.drives) {
        text += "\n    " +
                (drive.name.empty() || drive.name == drive.id ? drive.id : drive.name + " (" + drive.id + ")") + ": " +
                (drive.reachable ? "reachable" : "can't be reached");
        if (drive.refreshed) {
            const auto age =
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - *drive.refreshed);
            text += ", refreshed " + std::to_string(std::max<long long>(age.count(), 0)) + " s ago";
        } else {
            text += ", not listed yet";
        }
    }
    return text;
}

} // namespace zinth::cli
