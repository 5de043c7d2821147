/*
 * Collects what is known about the mounts on this computer and turns it into JSON or text.
 * `mounts()` walks the mount records, drops those no longer mounted, and for each running daemon
 * fills a `Mount` first from the daemon's state file and then from the upload journal. `json()`,
 * `line()` and `details()` only format a `Mount` already filled, so they show one moment and read
 * no files. `retry()` signals the daemon and rereads the state file until its counters show the
 * request was served.
 */
#include "host/cli/MountView.hpp"

#include "host/cli/TerminalText.hpp"

#include "host/fuse/MountRecord.hpp"
#include "host/fuse/MountState.hpp"
#include "host/fuse/WriteBack.hpp"

#include <csignal>
#include <thread>

#include "platform/Iso8601.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>

namespace zinth::cli {

namespace {

// Missing keys, negative numbers, fractions and strings all give 0, so a damaged field in the
// state file shows as zero instead of throwing.
uint64_t number(const nlohmann::json& object, const char* key) {
    const auto value = object.find(key);
    return value != object.end() && value->is_number_unsigned() ? value->get<uint64_t>() : 0;
}

// "12.5 MiB", "812 KiB", "300 bytes"
std::string amount(uint64_t bytes) {
    char text[32];
    // Whole KiB are cut, not rounded: 1536 bytes gives "1 KiB" and 1048575 gives "1023 KiB". From
    // 1048576 on it is MiB with one decimal, so 13107200 gives "12.5 MiB".
    if (bytes >= (1ull << 20))
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    else if (bytes >= 1024)
        std::snprintf(text, sizeof text, "%llu KiB", static_cast<unsigned long long>(bytes / 1024));
    else
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    return text;
}

// Reads one counter from the nested "retry" object. A state without that object counts as 0, the
// same as a daemon that was never asked.
uint64_t count(const nlohmann::json& state, const char* key) {
    const auto retry = state.find("retry");
    if (retry == state.end() || !retry->is_object()) return 0;
    const auto value = retry->find(key);
    return value != retry->end() && value->is_number_unsigned() ? value->get<uint64_t>() : 0;
}

} // namespace

// Refills the lists from the daemon's state file. Everything that is appended to is cleared first,
// because `retry()` calls this repeatedly on the same mount and entries would otherwise pile up.
// The mountpoint must be set already: it locates the state file and prefixes the paths.
void MountView::readState(Mount& mount) {
    mount.drives.clear();
    mount.uploads.clear();
    mount.conflicts.clear();
    mount.downloads.clear();
    mount.cache.reset();
    mount.pinned.reset();
    const auto state = fuse::MountState::load(fuse::MountRecord::stateFileFor(mount.mountpoint));
    // Without a readable state the lists stay empty, while the two retry counters keep the values
    // they had.
    if (!state) return;
    mount.drives = fuse::MountState::drivesIn(*state);
    if (auto uploads = state->find("uploads"); uploads != state->end() && uploads->is_array()) {
        for (const auto& upload : *uploads) {
            // An upload without a usable path can't be shown, so it is skipped and the rest of the
            // list still counts.
            if (!upload.is_object() || !upload.contains("path") || !upload["path"].is_string()) continue;
            Upload shown;
            // The state holds paths relative to the mount: "Inbox/a.txt" under "/home/ann/Phones"
            // becomes "/home/ann/Phones/Inbox/a.txt". `addJournal()` builds its paths the same
            // way, which is what lets it recognise duplicates.
            shown.path = mount.mountpoint + "/" + upload["path"].get<std::string>();
            shown.failed = upload.value("state", "") == "failed";
            shown.retrying = upload.value("retrying", false);
            if (upload.contains("error") && upload["error"].is_string()) shown.error = upload["error"];
            mount.uploads.push_back(std::move(shown));
        }
    }
    if (auto conflicts = state->find("conflicts"); conflicts != state->end() && conflicts->is_array()) {
        for (const auto& conflict : *conflicts) {
            if (!conflict.is_object()) continue;
            mount.conflicts.emplace_back(mount.mountpoint + "/" + conflict.value("path", std::string()),
                                         conflict.value("kept_as", std::string()));
        }
    }
    if (auto downloads = state->find("downloads"); downloads != state->end() && downloads->is_array()) {
        for (const auto& download : *downloads) {
            if (!download.is_object() || !download.contains("path") || !download["path"].is_string()) continue;
            mount.downloads.push_back({mount.mountpoint + "/" + download["path"].get<std::string>(),
                                       number(download, "bytes"), number(download, "size")});
        }
    }
    // Left empty when the state has no cache object, so that "not reported" stays distinct from a
    // cache holding 0 bytes.
    if (auto cache = state->find("cache"); cache != state->end() && cache->is_object())
        mount.cache.emplace(number(*cache, "bytes"), number(*cache, "limit"));
    if (auto pinned = state->find("pinned"); pinned != state->end() && pinned->is_object())
        mount.pinned.emplace(number(*pinned, "files"), number(*pinned, "bytes"));
    mount.retriesAsked = count(*state, "asked");
    mount.retriesDone = count(*state, "done");
}

// Must run after `readState()`, which clears the upload list and supplies the entries to compare
// with.
void MountView::addJournal(Mount& mount) {
    // A mount just started sends what an earlier run left only once its drives are listed; until
    // it says so, the journal is what tells that these files are still to go.
    std::set<std::string> shown;
    for (const auto& upload : mount.uploads)
        shown.insert(upload.path);
    const auto folder = fuse::WriteBack::folderFor(mount.mountpoint);
    for (const auto& record : fuse::WriteBack::records(folder)) {
        Upload waiting;
        waiting.path = mount.mountpoint + "/" + record.value("shown_as", record.value("name", std::string()));
        // The insert fails for a path the state already listed, so the daemon's entry wins with
        // its failure and error text. It also drops a second journal record for the same path.
        if (!shown.insert(waiting.path).second) continue;
        // Neither failed nor retrying is set, so a journal entry appears as "pending" in the JSON
        // and as "uploading" in the details.
        mount.uploads.push_back(std::move(waiting));
    }
}

std::vector<MountView::Mount> MountView::mounts() {
    std::vector<Mount> mounts;
    for (const auto& record : fuse::MountRecord::all()) {
        // A record whose mountpoint is no longer mounted is a leftover, so it is deleted and not
        // listed.
        if (!record.mounted()) {
            fuse::MountRecord::remove(record.mountpoint);
            continue;
        }
        Mount mount;
        mount.mountpoint = record.mountpoint.string();
        mount.pid = static_cast<int>(record.pid);
        mount.daemonRunning = record.daemonAlive();
        mount.log = record.log.string();
        // Still mounted but with a dead daemon: the mount is listed, with empty lists, because a
        // state file left behind would describe work nobody is doing. `line()` then tells the user
        // to unmount.
        if (mount.daemonRunning) {
            readState(mount);
            addJournal(mount);
        }
        mounts.push_back(std::move(mount));
    }
    return mounts;
}

// Fields with nothing to report are written as null, not left out, so a script finds the same keys
// on every mount. Text goes out unchanged here, unlike in `details()`.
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
        auto uploads = nlohmann::json::array();
        for (const auto& upload : mount.uploads) {
            // The error is null unless the upload failed, even if the state carried an error text
            // for it.
            uploads.push_back({{"path", upload.path},
                               {"state", upload.failed ? "failed" : "pending"},
                               {"retrying", upload.retrying},
                               {"error", upload.failed ? nlohmann::json(upload.error) : nlohmann::json(nullptr)}});
        }
        auto conflicts = nlohmann::json::array();
        for (const auto& [path, keptAs] : mount.conflicts)
            conflicts.push_back({{"path", path}, {"kept_as", keptAs}});
        auto downloads = nlohmann::json::array();
        for (const auto& download : mount.downloads)
            downloads.push_back({{"path", download.path}, {"bytes", download.bytes}, {"size", download.size}});
        list.push_back(
            {{"mountpoint", mount.mountpoint},
             {"pid", mount.pid},
             {"daemon_running", mount.daemonRunning},
             {"log", mount.log},
             {"drives", drives},
             {"uploads", uploads},
             {"conflicts", conflicts},
             {"downloads", downloads},
             {"cache", mount.cache ? nlohmann::json{{"bytes", mount.cache->first}, {"limit", mount.cache->second}}
                                   : nlohmann::json(nullptr)},
             {"pinned", mount.pinned ? nlohmann::json{{"files", mount.pinned->first}, {"bytes", mount.pinned->second}}
                                     : nlohmann::json(nullptr)}});
    }
    return list;
}

std::string MountView::line(const Mount& mount) {
    if (!mount.daemonRunning)
        return mount.mountpoint + "  (its program is gone: run `zinth unmount " + mount.mountpoint + "`)";
    std::string text = mount.mountpoint + "  (pid " + std::to_string(mount.pid) + ", log " + mount.log + ")";
    for (const auto& drive : mount.drives) {
        // The id stands alone when the name is empty or equal to it; otherwise both appear, as in
        // "Pixel (node-1)".
        text += "\n    " +
                (drive.name.empty() || drive.name == drive.id ? drive.id : drive.name + " (" + drive.id + ")") + ": " +
                (drive.reachable ? "reachable" : "can't be reached");
        if (drive.refreshed) {
            const auto age =
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - *drive.refreshed);
            // The wall clock can be set back after a refresh, which would make the age negative;
            // it is shown as 0 s then.
            text += ", refreshed " + std::to_string(std::max<long long>(age.count(), 0)) + " s ago";
        } else {
            text += ", not listed yet";
        }
    }
    if (mount.cache)
        text += "\n    cache: " + amount(mount.cache->first) + " of " + amount(mount.cache->second) + " kept";
    // Zero pinned files print no line here, though `json()` still reports them.
    if (mount.pinned && mount.pinned->first > 0)
        text += "\n    pinned: " + std::to_string(mount.pinned->first) + " files, " + amount(mount.pinned->second);
    return text;
}

// Paths and error texts pass through `TerminalText::clean`, since file names may hold control
// characters that would act on the terminal.
std::vector<std::string> MountView::details(const Mount& mount) {
    std::vector<std::string> lines;
    for (const auto& upload : mount.uploads) {
        if (upload.failed)
            lines.push_back("upload failed: " + TerminalText::clean(upload.path) + ": " +
                            TerminalText::clean(upload.error));
        else
            lines.push_back("uploading: " + TerminalText::clean(upload.path));
    }
    for (const auto& download : mount.downloads)
        lines.push_back("downloading: " + TerminalText::clean(download.path) + " (" + amount(download.bytes) + " of " +
                        amount(download.size) + ")");
    for (const auto& [path, keptAs] : mount.conflicts)
        lines.push_back("both kept: " + TerminalText::clean(path) +
                        " changed on the phone meanwhile; this computer's copy is \"" + TerminalText::clean(keptAs) +
                        "\"");
    return lines;
}

// Sends SIGUSR1 to the daemon, then polls its state file for the answer. `daemonRunning` and `pid`
// must be filled in by the caller, as `readState()` doesn't set them.
bool MountView::retry(Mount& mount, std::chrono::seconds limit, std::stop_token stop) {
    using namespace std::chrono_literals;
    readState(mount);
    // Taken before the signal, so that only a retry asked for afterwards can satisfy the wait.
    // With 3 asked and 2 done, reaching 3 only finishes the earlier request; the loop waits for 4.
    const auto before = mount.retriesAsked;
    if (!mount.daemonRunning || ::kill(mount.pid, SIGUSR1) != 0) return false;
    // The steady clock keeps the limit right even if the system time is changed during the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        readState(mount);
        if (mount.retriesDone > before) return true;
        // The record is loaded afresh because `daemonRunning` dates from before the signal. If the
        // daemon has ended, no answer will come, so the wait stops before the limit.
        const auto record = fuse::MountRecord::load(mount.mountpoint);
        if (!record || !record->daemonAlive()) return false;
    }
    return false;
}

} // namespace zinth::cli
