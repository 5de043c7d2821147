/*
 * Keeps one JSON note per mount point under a name computed from the path, so another process can
 * find the daemon knowing only where it is mounted. save writes the note, load and all read notes
 * back, and remove deletes the note together with the state file beside it. A note on disk proves
 * nothing by itself: mounted asks the kernel's mount table, while daemonAlive probes the process.
 */
#include "host/fuse/MountRecord.hpp"

#include "host/fuse/MountTable.hpp"

#include "platform/Crypto.hpp"
#include "platform/Files.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>

namespace zinth::fuse {

namespace fs = std::filesystem;

fs::path MountRecord::folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    fs::path base = runtime && *runtime ? fs::path(runtime) / "zinth" : platform::files::stateDirectory();
    return base / "mounts";
}

fs::path MountRecord::fileFor(const fs::path& mountpoint) {
    // Hashing gives a flat, fixed-length file name whatever the path holds. The path is normalized
    // first, so /mnt/a/../b and /mnt/b lead to the same note.
    return folder() /
           (platform::crypto::hex(platform::crypto::sha256(mountpoint.lexically_normal().string())).substr(0, 24) +
            ".json");
}

fs::path MountRecord::stateFileFor(const fs::path& mountpoint) {
    auto file = fileFor(mountpoint);
    file.replace_extension(".state");
    return file;
}

void MountRecord::save() const {
    const nlohmann::json data = {{"mountpoint", mountpoint.string()},
                                 {"pid", pid},
                                 {"started", started},
                                 {"log", log.string()},
                                 {"cache", cache.string()}};
    std::error_code ignored;
    fs::create_directories(folder(), ignored);
    // Set separately because creation is subject to the umask and leaves an existing folder's mode
    // alone.
    fs::permissions(folder(), fs::perms::owner_all, ignored);
    platform::files::writeAtomically(fileFor(mountpoint), data.dump());
}

void MountRecord::remove(const fs::path& mountpoint) {
    std::error_code ignored;
    fs::remove(fileFor(mountpoint), ignored);
    fs::remove(stateFileFor(mountpoint), ignored);
}

namespace {

std::optional<MountRecord> read(const fs::path& file) {
    std::ifstream in(file);
    // With exceptions off, a missing or broken file parses to a discarded value, which is not an
    // object and so gives no record.
    auto data = nlohmann::json::parse(in, nullptr, false);
    if (!data.is_object()) return std::nullopt;
    try {
        MountRecord record;
        record.mountpoint = data.at("mountpoint").get<std::string>();
        // The mount point and pid are required; the fields below fall back to empty text when
        // absent.
        record.pid = data.at("pid").get<pid_t>();
        record.started = data.value("started", "");
        record.log = data.value("log", "");
        record.cache = data.value("cache", "");
        return record;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

} // namespace

std::optional<MountRecord> MountRecord::load(const fs::path& mountpoint) {
    return read(fileFor(mountpoint));
}

std::vector<MountRecord> MountRecord::all() {
    std::vector<MountRecord> records;
    std::error_code error;
    // A folder that doesn't exist sets the error and ends the loop at once, so the result is an
    // empty list.
    for (fs::directory_iterator it(folder(), error), end; !error && it != end; it.increment(error)) {
        if (it->path().extension() != ".json") continue;
        if (auto record = read(it->path())) records.push_back(std::move(*record));
    }
    std::sort(records.begin(), records.end(),
              [](const MountRecord& a, const MountRecord& b) { return a.mountpoint < b.mountpoint; });
    return records;
}

bool MountRecord::mounted() const {
    const auto type = MountTable::typeAt(mountpoint);
    return type && *type == MountTable::zinthType;
}

bool MountRecord::daemonAlive() const {
    // Signal 0 delivers nothing and only checks that the process exists; EPERM means it exists but
    // belongs to someone else. Zero and negative pids are ruled out first because kill would
    // address process groups.
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

} // namespace zinth::fuse
