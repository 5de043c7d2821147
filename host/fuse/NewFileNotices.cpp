/*
 * Turns the changes of one drive refresh into at most one announcement. refreshed filters the
 * changed entries down to new files in the watched top folders, then hands summary, body and a
 * folder to open to the callback.
 */
#include "host/fuse/NewFileNotices.hpp"

#include <set>

namespace zinth::fuse {

namespace {

// Tops of a drive the phone adds to by itself: its outbox and its photos.
bool newsIn(const std::string& identifier) {
    // Compares the whole first part: "Photos/a.jpg" counts, "PhotosOld/a.jpg" does not. Without a
    // slash find gives npos, and the whole identifier is the top.
    const auto top = identifier.substr(0, identifier.find('/'));
    return top == "Outbox" || top == "Photos";
}

} // namespace

NewFileNotices::NewFileNotices(MetadataCache& metadata, std::filesystem::path mountpoint, Announce announce)
    : metadata_(metadata), mountpoint_(std::move(mountpoint)), announce_(std::move(announce)) {}

std::string NewFileNotices::summary(std::size_t count, const std::string& drive) {
    return std::to_string(count) + (count == 1 ? " new file from " : " new files from ") + drive;
}

// Five names a to e give "a, b, c and 2 more"; three or fewer are listed in full.
std::string NewFileNotices::body(const std::vector<std::string>& names) {
    constexpr std::size_t shown = 3;
    std::string text;
    for (std::size_t i = 0; i < names.size() && i < shown; ++i)
        text += (i ? ", " : "") + names[i];
    if (names.size() > shown) text += " and " + std::to_string(names.size() - shown) + " more";
    return text;
}

void NewFileNotices::refreshed(const std::string& drive, const MetadataCache::Changed& changed) {
    // A moved item keeps its inode and shows up both as left and as an entry, so inodes that left
    // somewhere are not counted as new.
    std::set<uint64_t> moved;
    for (const auto& left : changed.left)
        moved.insert(left.ino);
    std::vector<std::string> names;
    std::set<uint64_t> folders;
    for (const auto& [folder, name] : changed.entries) {
        NodeInfo node;
        if (metadata_.lookup(folder, name, node, true) != MetadataCache::Lookup::found || node.folder ||
            moved.count(node.ino))
            continue;
        const auto place = metadata_.place(node.ino);
        if (!place || place->drive != drive || !newsIn(place->identifier)) continue;
        names.push_back(name);
        folders.insert(folder);
    }
    if (names.empty()) return;
    const auto root = metadata_.driveRoot(drive);
    if (!root) return;
    const auto driveName = metadata_.pathOf(root);
    // Files from two or more folders have no single place to open, so the drive's root is used.
    const auto folder = folders.size() == 1 ? *folders.begin() : root;
    announce_(summary(names.size(), driveName), body(names), mountpoint_ / metadata_.pathOf(folder));
}

} // namespace zinth::fuse
