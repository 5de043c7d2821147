/*
 * Edits the bookmarks file by reading it whole, changing its list of lines and writing it back,
 * and only when something changed. Adding compares just the URI, while removing compares the whole
 * line with its label. A bookmark the user made for the same folder therefore stops an add and
 * survives a removal.
 */
#include "host/cli/FileManagerBookmarks.hpp"

#include "platform/Files.hpp"

#include <glib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace zinth::cli {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

// The URI ends at the first space, because spaces inside it are escaped as %20. A line without a
// label has no space, so find gives npos and the whole line is the URI.
std::string uriOf(const std::string& line) {
    return line.substr(0, line.find(' '));
}

// The file's own mode is kept; a new file gets the usual one.
mode_t modeOf(const fs::path& file) {
    // The mask drops the file type bits from st_mode and leaves the permission bits.
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0644;
}

void save(const fs::path& file, const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    const auto mode = modeOf(file);
    platform::files::createDirectories(file.parent_path(), 0700);
    platform::files::writeAtomically(file, text, mode);
}

} // namespace

fs::path FileManagerBookmarks::file() {
    return platform::files::configHome() / "gtk-3.0" / "bookmarks";
}

std::string FileManagerBookmarks::uriFor(const fs::path& folder) {
    // GLib allocates the result, so it is copied and then released with g_free. Null means
    // failure, for example for a path that isn't absolute.
    gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
    if (!uri) throw std::invalid_argument(folder.string() + " can't be written as a file address.");
    std::string text(uri);
    g_free(uri);
    return text;
}

bool FileManagerBookmarks::add(const fs::path& folder) {
    const auto uri = uriFor(folder);
    // A bookmarks file that can't be read counts as empty, and save() then creates the folder and
    // the file.
    auto lines = linesOf(platform::files::readFile(file()).value_or(""));
    for (const auto& line : lines) {
        if (uriOf(line) == uri) return false;
    }
    lines.push_back(uri + " " + label);
    save(file(), lines);
    return true;
}

bool FileManagerBookmarks::remove(const fs::path& folder) {
    const auto ours = uriFor(folder) + " " + label;
    const auto text = platform::files::readFile(file());
    if (!text) return false;
    auto lines = linesOf(*text);
    std::vector<std::string> kept;
    for (auto& line : lines) {
        if (line != ours) kept.push_back(std::move(line));
    }
    // Equal counts mean no line matched. The strings were moved out of the old list, but its size
    // is unchanged, so the comparison still holds.
    if (kept.size() == lines.size()) return false;
    save(file(), kept);
    return true;
}

} // namespace zinth::cli
