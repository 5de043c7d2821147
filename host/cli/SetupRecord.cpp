/*
 * Keeps a JSON list of paths under "created" and later deletes those that hold nothing. missing()
 * must be asked before the writes and add() given its result after them, since by then nothing
 * tells new paths from old ones. removeEmpty() ends the cycle and drops the list.
 */
#include "host/cli/SetupRecord.hpp"

#include "platform/Files.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <sstream>

namespace zinth::cli {

namespace fs = std::filesystem;

namespace {

// Leans towards false, which keeps the path: a link, a special file or something unreadable is not
// empty. A file holding "[Group]" and a blank line is empty; one with "# note" or "key=value" is
// not.
bool isEmpty(const fs::path& path) {
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    if (error) return false;
    if (fs::is_directory(status)) return fs::is_empty(path, error) && !error;
    if (!fs::is_regular_file(status)) return false;
    const auto text = platform::files::readFile(path);
    if (!text) return false;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos) continue;
        if (line[first] != '[') return false;
    }
    return true;
}

} // namespace

SetupRecord::SetupRecord() : SetupRecord(platform::files::stateDirectory() / "setup.json") {}

SetupRecord::SetupRecord(fs::path file) : file_(std::move(file)) {}

std::vector<fs::path> SetupRecord::missing(const std::vector<fs::path>& paths) {
    std::vector<fs::path> result;
    for (const auto& path : paths) {
        std::error_code error;
        if (!fs::exists(fs::symlink_status(path, error))) result.push_back(path);
    }
    return result;
}

std::vector<fs::path> SetupRecord::recorded() const {
    // Parsing without exceptions turns a missing or damaged record into a discarded value, which
    // is no object and so reads as an empty list.
    const auto record = nlohmann::json::parse(platform::files::readFile(file_).value_or(""), nullptr, false);
    std::vector<fs::path> paths;
    if (!record.is_object() || !record.contains("created") || !record["created"].is_array()) return paths;
    for (const auto& path : record["created"])
        if (path.is_string() && fs::path(path.get<std::string>()).is_absolute())
            paths.emplace_back(path.get<std::string>());
    return paths;
}

// Merges with what is recorded already; the set drops duplicates, and earlier paths stay listed
// even if they are gone now.
void SetupRecord::add(const std::vector<fs::path>& paths) const {
    std::set<std::string> created;
    for (const auto& path : recorded())
        created.insert(path.string());
    for (const auto& path : paths) {
        std::error_code error;
        if (fs::exists(fs::symlink_status(path, error))) created.insert(path.string());
    }
    if (created.empty()) return;
    const nlohmann::json record = {{"created", created}};
    platform::files::createDirectories(file_.parent_path(), 0700);
    platform::files::writeAtomically(file_, record.dump(2) + "\n", 0600);
}

std::vector<fs::path> SetupRecord::removeEmpty() const {
    auto paths = recorded();
    // A path below another is longer than it: children go first.
    std::sort(paths.begin(), paths.end(),
              [](const fs::path& a, const fs::path& b) { return a.string().size() > b.string().size(); });
    std::vector<fs::path> removed;
    for (const auto& path : paths) {
        std::error_code error;
        if (isEmpty(path) && fs::remove(path, error)) removed.push_back(path);
    }
    std::error_code error;
    // The record goes even if some paths were kept, so a second call finds nothing to do.
    fs::remove(file_, error);
    return removed;
}

} // namespace zinth::cli
