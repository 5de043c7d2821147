/*
 * Holds times in a map and mirrors each change to a journal file, so that the next start can
 * rebuild the map. The constructor loads and, where needed, shortens the journal before it opens
 * it for appending. From then on find reads the map alone, while set updates the map and appends a
 * line, both under the one mutex.
 */
#include "host/fuse/KeptTimes.hpp"

#include "platform/Crypto.hpp"
#include "platform/Files.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace zinth::fuse {

namespace fs = std::filesystem;

namespace {

nlohmann::json lineOf(const std::string& drive, const std::string& identifier, const std::string& version,
                      KeptTimes::Time time) {
    const auto since = time.time_since_epoch();
    // Rounds down, not towards zero, so the nanoseconds are never negative: 1.5 seconds before the
    // epoch becomes -2 and 500000000, which load adds up again.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    return nlohmann::json::array({drive, identifier, version, seconds.count(),
                                  std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count()});
}

} // namespace

fs::path KeptTimes::fileFor(const fs::path& mountpoint) {
    return platform::files::stateDirectory() / "times" /
           (platform::crypto::hex(platform::crypto::sha256(mountpoint.lexically_normal().string())).substr(0, 16) +
            ".jsonl");
}

KeptTimes::KeptTimes(fs::path file) : file_(std::move(file)) {
    if (file_.empty()) return;
    // Must come before the open: load may write the journal anew, and a descriptor opened earlier
    // could be left on the replaced file.
    load();
    fd_ = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

KeptTimes::~KeptTimes() {
    if (fd_ >= 0) ::close(fd_);
}

// The zero byte keeps pairs apart that would otherwise join alike, such as "a" with "bc" and "ab"
// with "c"; load splits the key at the first one.
std::string KeptTimes::keyOf(const std::string& drive, const std::string& identifier) {
    return drive + '\0' + identifier;
}

void KeptTimes::load() {
    std::error_code ignored;
    fs::create_directories(file_.parent_path(), ignored);
    std::ifstream in(file_);
    std::string line;
    std::size_t lines = 0;
    while (std::getline(in, line)) {
        ++lines;
        // Without exceptions a damaged line parses to a discarded value, which is not an array and
        // so is skipped below.
        auto entry = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
        if (!entry.is_array() || entry.size() != 5 || !entry[0].is_string() || !entry[1].is_string() ||
            !entry[2].is_string() || !entry[3].is_number_integer() || !entry[4].is_number_integer())
            continue;
        const Time time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(entry[3].get<int64_t>()) +
                                                                   std::chrono::nanoseconds(entry[4].get<int64_t>())));
        // Lines run from oldest to newest, so a later one overwrites both version and time.
        kept_[keyOf(entry[0], entry[1])] = {entry[2], time};
    }
    // Equal counts mean that every line gave its own key and nothing can be dropped. Five lines
    // for three items are rewritten as three; a missing file gives 0 and 0.
    if (lines == kept_.size()) return;
    // Lines that later ones replaced (or damaged ones) are left out of the next file.
    std::ostringstream text;
    for (const auto& [key, kept] : kept_) {
        const auto split = key.find('\0');
        text << lineOf(key.substr(0, split), key.substr(split + 1), kept.version, kept.time).dump() << '\n';
    }
    try {
        platform::files::writeAtomically(file_, text.str());
    } catch (...) {
        // The longer file still reads the same.
    }
}

std::optional<KeptTimes::Time> KeptTimes::find(const std::string& drive, const std::string& identifier,
                                               const std::string& version) const {
    std::lock_guard lock(mutex_);
    auto it = kept_.find(keyOf(drive, identifier));
    // A time set for another content version counts as none, though its entry stays until set
    // replaces it.
    if (it == kept_.end() || it->second.version != version) return std::nullopt;
    return it->second.time;
}

void KeptTimes::set(const std::string& drive, const std::string& identifier, const std::string& version, Time time) {
    const auto line = lineOf(drive, identifier, version, time).dump() + '\n';
    std::lock_guard lock(mutex_);
    kept_[keyOf(drive, identifier)] = {version, time};
    // One write of a short line: appends from threads never interleave.
    if (fd_ >= 0 && ::write(fd_, line.data(), line.size()) < 0) {
        ::close(fd_);
        // Later calls then keep times in memory only, and the destructor does not close a
        // descriptor number that may by then belong to something else.
        fd_ = -1;
    }
}

bool KeptTimes::empty() const {
    std::lock_guard lock(mutex_);
    return kept_.empty();
}

} // namespace zinth::fuse
