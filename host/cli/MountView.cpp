#include "host/cli/MountView.hpp"

#include "host/fuse/MountRecord.hpp"

namespace zinth::cli {

std::vector<MountView::Mount> MountView::mounts() {
    std::vector<Mount> mounts;
    for (const auto& record : fuse::MountRecord::all()) {
        if (!record.mounted()) {
            fuse::MountRecord::remove(record.mountpoint);
            continue;
        }
        mounts.push_back(
            {record.mountpoint.string(), static_cast<int>(record.pid), record.daemonAlive(), record.log.string()});
    }
    return mounts;
}

nlohmann::json MountView::json(const std::vector<Mount>& mounts) {
    auto list = nlohmann::json::array();
    for (const auto& mount : mounts) {
        list.push_back({{"mountpoint", mount.mountpoint},
                        {"pid", mount.pid},
                        {"daemon_running", mount.daemonRunning},
                        {"log", mount.log}});
    }
    return list;
}

std::string MountView::line(const Mount& mount) {
    if (!mount.daemonRunning)
        return mount.mountpoint + "  (its program is gone: run `zinth unmount " + mount.mountpoint + "`)";
    return mount.mountpoint + "  (pid " + std::to_string(mount.pid) + ", log " + mount.log + ")";
}

} // namespace zinth::cli
