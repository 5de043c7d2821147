/*
 * Brings the content cache in line with the pin list. sync resolves each pin to an inode, collect
 * expands folders into files, and fetchAndKeep downloads what is not held whole yet. The core
 * answers through callbacks, which are turned into blocking waits here, so a pass runs one step
 * after another.
 */
#include "host/fuse/Pinner.hpp"

#include "host/common/PinList.hpp"

#include <future>

namespace zinth::fuse {

namespace {
// Applies to each folder listing by itself, not to a whole pass.
constexpr auto listingLimit = std::chrono::seconds(120);
}

Pinner::Pinner(MountCore& core, std::filesystem::path file) : core_(core), file_(std::move(file)) {}

bool Pinner::listed(uint64_t folder) {
    // Shared with the callback, which may come after the wait below has given up and this function
    // has returned.
    auto done = std::make_shared<std::promise<bool>>();
    auto future = done->get_future();
    core_.list(folder, [done](const std::vector<DirEntry>&, int error) { done->set_value(error == 0); });
    return future.wait_for(listingLimit) == std::future_status::ready && future.get();
}

void Pinner::collect(uint64_t ino, std::vector<uint64_t>& files, std::stop_token stop) {
    const auto node = core_.metadata().node(ino);
    if (!node || stop.stop_requested()) return;
    if (!node->folder) return files.push_back(ino);
    auto entries = core_.metadata().listing(ino, true);
    // Asks the core for a listing only when the cache has none, then reads the cache again. A
    // folder that still has none adds no files, and its siblings go on.
    if (!entries && listed(ino)) entries = core_.metadata().listing(ino, true);
    if (!entries) return;
    for (const auto& entry : *entries)
        collect(entry.node.ino, files, stop);
}

bool Pinner::fetchAndKeep(uint64_t ino, const std::string& key, std::stop_token stop) {
    auto opened = std::make_shared<std::promise<std::pair<MountCore::OpenFile, int>>>();
    auto future = opened->get_future();
    core_.open(ino, stop, [opened](MountCore::OpenFile file, int error) {
        opened->set_value({std::move(file), error});
    });
    auto [file, error] = future.get();
    if (error || !file.pin) return false;
    auto whole = std::make_shared<std::promise<int>>();
    auto held = whole->get_future();
    core_.read(file.pin, 0, file.pin->size(), stop, [whole](int error) { whole->set_value(error); });
    if (held.get() != 0) return false;
    // Marked only after the read to the end succeeded, so a failed download is not marked as kept.
    core_.content().keep(key, true);
    return true;
}

void Pinner::sync(std::stop_token stop) {
    auto& metadata = core_.metadata();
    std::set<std::string> keys;
    uint64_t files = 0, bytes = 0;
    for (const auto& pin : host::PinList::load(file_)) {
        if (stop.stop_requested()) return;
        const auto root = metadata.driveRoot(pin.drive);
        if (root == 0 || !listed(root)) continue;
        // An empty path pins the whole drive.
        const auto ino = pin.path.empty() ? root : metadata.find(pin.drive, pin.path);
        if (ino == 0) continue;
        std::vector<uint64_t> found;
        collect(ino, found, stop);
        for (const auto file : found) {
            const auto node = metadata.node(file);
            const auto place = metadata.place(file);
            if (!node || !place) continue;
            // The version is part of the key: when a file's contentVersion changes, the new key is
            // fetched and the old one, now absent from keys, is released below.
            const auto key = ContentCache::key(place->drive, place->identifier, node->contentVersion);
            // A file reached through two pins, say its folder and itself, is handled and counted
            // once.
            if (!keys.insert(key).second) continue;
            if (core_.content().holdsWhole(key)) {
                core_.content().keep(key, true);
            } else if (!fetchAndKeep(file, key, stop)) {
                continue;
            }
            ++files;
            // A negative size counts as 0; cast directly, -1 would add 18446744073709551615.
            bytes += static_cast<uint64_t>(std::max<int64_t>(node->size, 0));
        }
    }
    // A stopped pass has seen only some of the pins; going on would release files it had not
    // reached yet.
    if (stop.stop_requested()) return;
    for (const auto& key : kept_)
        if (!keys.contains(key)) core_.content().keep(key, false);
    kept_ = std::move(keys);
    core_.state().setPinned(files, bytes);
}

} // namespace zinth::fuse
