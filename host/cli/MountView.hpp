#pragma once
// The mounts that are up, as `zinth status` shows them, with what each one's program says of
// its drives and uploads. Notes left by mounts that are gone are removed on the way.

#include "host/fuse/MountState.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace zinth::cli {

class MountView {
  public:
    struct Upload {
        std::string path; // absolute, in the mount
        bool failed = false;
        bool retrying = false; // failed, and the mount sends it again by itself
        std::string error;
    };
    struct Mount {
        std::string mountpoint;
        int pid = 0;
        bool daemonRunning = false;
        std::string log;
        std::vector<fuse::MountState::Drive> drives; // as the daemon last said
        std::vector<Upload> uploads;
        std::vector<std::pair<std::string, std::string>> conflicts; // absolute path, the name kept beside it
        uint64_t retriesAsked = 0, retriesDone = 0;
        std::vector<fuse::MountState::Download> downloads;   // paths absolute, in the mount
        std::optional<std::pair<uint64_t, uint64_t>> cache;  // bytes held, limit
        std::optional<std::pair<uint64_t, uint64_t>> pinned; // files, bytes
    };

    static std::vector<Mount> mounts();
    static nlohmann::json json(const std::vector<Mount>& mounts);
    // "/home/ann/Phones  (pid 4242)", or with "daemon gone: run `zinth unmount …`"; then a line
    // per drive: whether its phone answers and when it was last refreshed.
    static std::string line(const Mount& mount);
    // The uploads the mount's program has under way or failed, a line each.
    static std::vector<std::string> details(const Mount& mount);

    // Asks the mount's program to retry its failed uploads and waits until it has (or `limit`
    // passed, or `stop`); the mount as it is then. False when it did not answer in time.
    static bool retry(Mount& mount, std::chrono::seconds limit, std::stop_token stop);

  private:
    static void readState(Mount& mount);
    // Files the journal holds that the state does not list yet (a mount still starting).
    static void addJournal(Mount& mount);
};

} // namespace zinth::cli
