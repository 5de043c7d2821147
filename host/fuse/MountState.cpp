/*
 * Collects what a mount reports about itself and turns it into JSON for a status file. The setters
 * change the fields under mutex_ and call changed, which raises version_; flush takes a snapshot,
 * writes it and stores the snapshot's version in written_. The writer thread sleeps until the two
 * numbers differ. The static functions at the end go the other way, from a file back to values,
 * and touch no object.
 */
#include "host/fuse/MountState.hpp"

#include "platform/Files.hpp"
#include "platform/Iso8601.hpp"

#include <algorithm>
#include <exception>

namespace zinth::fuse {

MountState::MountState(std::filesystem::path file) : file_(std::move(file)) {
    if (file_.empty()) return;
    // Raises version_ to 1 while written_ is 0, so the thread writes a first file even if nothing
    // is ever set. No lock is needed before the thread starts.
    changed();
    thread_ = std::jthread([this](std::stop_token stop) { writer(stop); });
}

MountState::~MountState() {
    // The writer is joined first because a stop can end its pause with changes still unwritten;
    // the flush below picks those up. Without a file there is no thread to join.
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
    flush();
}

void MountState::setDrives(std::vector<Drive> drives) {
    std::lock_guard lock(mutex_);
    // Order counts: the same drives in another order are a change.
    if (drives == drives_) return;
    drives_ = std::move(drives);
    changed();
}

void MountState::setDownloads(std::vector<Download> downloads, uint64_t cacheBytes, uint64_t cacheLimit) {
    std::lock_guard lock(mutex_);
    if (downloads == downloads_ && cacheBytes == cacheBytes_ && cacheLimit == cacheLimit_) return;
    downloads_ = std::move(downloads);
    cacheBytes_ = cacheBytes;
    cacheLimit_ = cacheLimit;
    changed();
}

void MountState::setPinned(uint64_t files, uint64_t bytes) {
    std::lock_guard lock(mutex_);
    if (files == pinnedFiles_ && bytes == pinnedBytes_) return;
    pinnedFiles_ = files;
    pinnedBytes_ = bytes;
    changed();
}

void MountState::uploadPending(uint64_t ino, const std::string& path) {
    std::lock_guard lock(mutex_);
    auto& upload = uploads_[ino];
    // Replaces the whole entry, so a failure noted earlier for this inode disappears and "since"
    // starts anew.
    upload = {path, false, false, "", std::chrono::system_clock::now()};
    changed();
}

void MountState::uploadFailed(uint64_t ino, const std::string& path, const std::string& error, bool retrying) {
    std::lock_guard lock(mutex_);
    auto& upload = uploads_[ino];
    upload = {path, true, retrying, error, std::chrono::system_clock::now()};
    changed();
}

void MountState::uploadGone(uint64_t ino) {
    std::lock_guard lock(mutex_);
    // An inode that is not in the list causes no write.
    if (uploads_.erase(ino)) changed();
}

void MountState::conflict(const std::string& path, const std::string& keptAs) {
    std::lock_guard lock(mutex_);
    conflicts_.emplace_back(path, keptAs);
    // The 21st conflict pushes out the oldest.
    if (conflicts_.size() > 20) conflicts_.pop_front();
    changed();
}

// The lock must end before flush, which takes writeMutex_ and then mutex_ itself; calling it with
// mutex_ held would deadlock.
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
        // The answer only moves forward: with done_ at 3, a late call with 2 changes nothing,
        // while a call with 5 answers requests 4 and 5 together.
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

// Caller holds mutex_. flush needs this form to take the data and version_ under one lock.
nlohmann::json MountState::jsonLocked() const {
    // Starting from array() makes an empty list come out as [] and not as null.
    auto drives = nlohmann::json::array();
    for (const auto& drive : drives_) {
        drives.push_back({{"id", drive.id},
                          {"name", drive.name},
                          {"reachable", drive.reachable},
                          {"refreshed", drive.refreshed ? nlohmann::json(platform::iso8601::format(*drive.refreshed))
                                                        : nlohmann::json(nullptr)}});
    }
    auto uploads = nlohmann::json::array();
    for (const auto& [ino, upload] : uploads_) {
        uploads.push_back({{"path", upload.path},
                           {"state", upload.failed ? "failed" : "pending"},
                           {"error", upload.failed ? nlohmann::json(upload.error) : nlohmann::json(nullptr)},
                           {"since", platform::iso8601::format(upload.since)},
                           {"retrying", upload.retrying}});
    }
    auto conflicts = nlohmann::json::array();
    for (const auto& [path, keptAs] : conflicts_)
        conflicts.push_back({{"path", path}, {"kept_as", keptAs}});
    auto downloads = nlohmann::json::array();
    for (const auto& download : downloads_)
        downloads.push_back({{"path", download.path}, {"bytes", download.bytes}, {"size", download.size}});
    return {{"drives", drives},
            {"uploads", uploads},
            {"conflicts", conflicts},
            {"downloads", downloads},
            {"cache", {{"bytes", cacheBytes_}, {"limit", cacheLimit_}}},
            {"pinned", {{"files", pinnedFiles_}, {"bytes", pinnedBytes_}}},
            {"retry", {{"asked", asked_}, {"done", done_}}}};
}

// With both numbers at 5, the first change makes version_ 6 and wakes the writer; the next one
// finds 6 against 5 and stays quiet. The writer compares the numbers before it sleeps, so a change
// made while it is busy is not lost.
void MountState::changed() {
    // The writer waits for the first change only; waking it for every change costs a switch each.
    const bool first = version_++ == written_;
    if (first) wake_.notify_all();
}

void MountState::flush() {
    if (file_.empty()) return;
    // Held from snapshot to finished write, so an older snapshot cannot land on top of a newer
    // one.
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
    // Stores the snapshot's version, not the current one: if version_ went from 7 to 8 during the
    // write, written_ becomes 7 and the writer still has 8 to do.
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
        // The predicate stays false, so notifications of changes do not cut the pause short; only
        // its end or a stop does.
        wake_.wait_for(lock, stop, interval, [] { return false; });
    }
}

std::optional<nlohmann::json> MountState::load(const std::filesystem::path& file) {
    auto bytes = platform::files::readFile(file);
    if (!bytes) return std::nullopt;
    auto data = nlohmann::json::parse(*bytes, nullptr, false);
    // With exceptions off, broken text parses to a discarded value, which is not an object either,
    // so one check covers both cases.
    if (!data.is_object()) return std::nullopt;
    return data;
}

std::vector<MountState::Drive> MountState::drivesIn(const nlohmann::json& state) {
    std::vector<Drive> drives;
    const auto list = state.find("drives");
    if (list == state.end() || !list->is_array()) return drives;
    for (const auto& entry : *list) {
        try {
            Drive drive;
            // The id is required: at throws without it. The other fields may be absent, but a name
            // or reachable of the wrong type also throws and drops the entry.
            drive.id = entry.at("id").get<std::string>();
            drive.name = entry.value("name", "");
            drive.reachable = entry.value("reachable", true);
            if (entry.contains("refreshed") && entry["refreshed"].is_string())
                drive.refreshed = platform::iso8601::parse(entry["refreshed"].get<std::string>());
            drives.push_back(std::move(drive));
        } catch (const std::exception&) {
            // A damaged entry (or one from another version) is skipped.
        }
    }
    return drives;
}

} // namespace zinth::fuse
