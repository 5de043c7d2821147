#pragma once
// The mounts that are up, as `zinth status` shows them. Notes left by mounts that are gone are
// removed on the way.

#include "host/fuse/DriveStatus.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace zinth::cli {

class MountView {
  public:
    struct Mount {
        std::string mountpoint;
        int pid = 0;
        bool daemonRunning = false;
        std::string log;
        std::vector<fuse::DriveStatus> drives; // as the daemon last said
    };

    static std::vector<Mount> mounts();
    static nlohmann::json json(const std::vector<Mount>& mounts);
    // "/home/ann/Phones  (pid 4242)", or with "daemon gone: run `zinth unmount …`"; then a line
    // per drive: whether its phone answers and when it was last refreshed.
    static std::string line(const Mount& mount);
};

} // namespace zinth::cli
