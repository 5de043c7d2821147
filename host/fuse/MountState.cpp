#include "host/fuse/MountState.hpp"

#include "platform/Files.hpp"
#include "platform/Iso8601.hpp"

#include <algorithm>

namespace zinth::fuse {

MountState::MountState(std::filesystem::path file) : file_(std::move(file)) {
    if (file_.empty()) return;
    changed();
    thread_ = std::jthread([this](std::stop_token stop) { writer(stop); });
}

MountState::~MountState() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
    flush();
}

void MountState::setDrives(const std::vector<std::pair<std::string, std::string>>& idsAndNames) {
    std::lock_guard lock(mutex_);
    std::map<std::string, Drive> drives;
    std::vector<std::string> order;
    for (const auto& [id, name] : idsAndNames) {
        if (drives.count(id)) continue;
        auto& drive = drives[id];
        if (auto it = drives_.find(id); it != drives_.end()) drive = it->second;
        drive.name = name;
        order.push_back(id);
    }
    const bool same = order == order_ && std::all_of(order.begin(), order.end(), [&](const std::string& id) {
                          return drives_.at(id).name == drives.at(id).name;
                      });
    if (same) return;
    drives_ = std::move(drives);
    order_ = std::move(order);
    changed();
}

void MountState::setDriveReachable(const std::string& drive, bool reachable) {
    std::lock_guard lock(mutex_);
    auto it = drives_.find(drive);
    if (it == drives_.end() || it->second.reachable == reachable) return;
    it->second.reachable = reachable;
    changed();
}

void MountState::setRefreshed(const std::string& drive, std::chrono::system_clock::time_point when) {
    std::lock_guard lock(mutex_);
    auto it = drives_.find(drive);
    if (it == drives_.end()) return;
    it->second.refreshed = when;
    changed();
}

void MountState::uploadPending(uint64_t ino, const std::string& path) {
    std::lock_guard lock(mutex_);
    auto& upload = uploads_[ino];
    upload = {path, false, "", std::chrono::system_clock::now()};
    changed();
}

void MountState::uploadFailed(uint64_t ino, const std::string& path, const std::string& error) {
    std::lock_guard lock(mutex_);
    auto& upload = uploads_[ino];
    upload = {path, true, error, std::chrono::system_clock::now()};
    changed();
}

void MountState::uploadGone(uint64_t ino) {
    std::lock_guard lock(mutex_);
    if (uploads_.erase(ino)) changed();
}

uint64_t MountState::askRetry() {
    uint64_t asked;
    {
        std::lock_guard lock(mutex_);
        asked = ++asked_;
        changed();
    }
    // A client compares with what it read before asking: it must see this at once.
    flush();
    return asked;
}

void MountState::retried(uint64_t asked) {
    {
        std::lock_guard lock(mutex_);
        if (asked <= done_) return;
        done_ = asked;
        changed();
    }
    flush();
}

nlohmann::json MountState::json() const {
    std::lock_guard lock(mutex_);
    return jsonLocked();
}

nlohmann::json MountState::jsonLocked() const {
    auto drives = nlohmann::json::array();
    for (const auto& id : order_) {
        const auto& drive = drives_.at(id);
        drives.push_back({{"id", id},
                          {"name", drive.name},
                          {"reachable", drive.reachable ? nlohmann::json(*drive.reachable) : nlohmann::json(nullptr)},
                          {"refreshed", drive.refreshed ? nlohmann::json(platform::iso8601::format(*drive.refreshed))
                                                        : nlohmann::json(nullptr)}});
    }
    auto uploads = nlohmann::json::array();
    for (const auto& [ino, upload] : uploads_) {
        uploads.push_back({{"path", upload.path},
                           {"state", upload.failed ? "failed" : "pending"},
                           {"error", upload.failed ? nlohmann::json(upload.error) : nlohmann::json(nullptr)},
                           {"since", platform::iso8601::format(upload.since)}});
    }
    return {{"drives", drives}, {"uploads", uploads}, {"retry", {{"asked", asked_}, {"done", done_}}}};
}

void MountState::changed() {
    ++version_;
    wake_.notify_all();
}

void MountState::flush() {
    if (file_.empty()) return;
    std::lock_guard serial(writeMutex_);
    std::string bytes;
    uint64_t version;
    {
        std::lock_guard lock(mutex_);
        if (version_ == written_) return;
        version = version_;
        // Paths are the user's file names, which need not be UTF-8.
        bytes = jsonLocked().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    try {
        platform::files::createDirectories(file_.parent_path(), 0700);
        platform::files::writeAtomically(file_, bytes, 0600);
    } catch (const std::exception&) {
        // The status shows older news; the next change writes again.
    }
    std::lock_guard lock(mutex_);
    written_ = std::max(written_, version);
}

void MountState::writer(std::stop_token stop) {
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, stop, [this] { return version_ != written_; });
            if (stop.stop_requested()) return;
        }
        flush();
        // Changes arriving meanwhile wait for the next write.
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, stop, interval, [] { return false; });
    }
}

std::optional<nlohmann::json> MountState::load(const std::filesystem::path& file) {
    auto bytes = platform::files::readFile(file);
    if (!bytes) return std::nullopt;
    auto data = nlohmann::json::parse(*bytes, nullptr, false);
    if (!data.is_object()) return std::nullopt;
    return data;
}

} // namespace zinth::fuse
