#include "host/fuse/MetadataCache.hpp"

#include "fileprovider/Options.hpp"
#include "platform/ContentType.hpp"

#include <unordered_set>
#include <utility>

namespace zinth::fuse {

namespace {

std::string keyOf(const std::string& drive, const std::string& identifier) {
    return drive + '\0' + identifier;
}

std::string topOf(const std::string& identifier) {
    return identifier.substr(0, identifier.find('/'));
}

// Names the kernel cannot take as one path component.
bool usableName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

} // namespace

MetadataCache::MetadataCache(std::chrono::steady_clock::duration freshFor) : freshFor_(freshFor) {
    Node root;
    root.info.ino = rootIno;
    root.info.folder = true;
    root.info.modified = std::chrono::system_clock::now();
    nodes_.emplace(rootIno, std::move(root));
}

NodeInfo MetadataCache::infoFor(const fileprovider::Item& item) {
    NodeInfo info;
    const auto type = item.contentType();
    info.folder = type && *type == platform::ContentType::folder();
    info.writable = (item.capabilities() & fileprovider::allowsWriting) != 0;
    info.size = info.folder ? 0 : item.documentSize().value_or(0);
    if (auto modified = item.contentModificationDate()) {
        info.modified = *modified;
    } else if (auto created = item.creationDate()) {
        info.modified = *created;
    }
    info.contentVersion = item.itemVersion().contentVersion;
    return info;
}

bool MetadataCache::recent(std::chrono::steady_clock::time_point when) const {
    return freshFor_ == std::chrono::steady_clock::duration::zero() ||
           std::chrono::steady_clock::now() - when < freshFor_;
}

bool MetadataCache::freshLocked(const Node& node) const {
    return node.listedAt && recent(*node.listedAt);
}

uint64_t MetadataCache::inoFor(const std::string& drive, const std::string& identifier) {
    auto [it, added] = byKey_.try_emplace(keyOf(drive, identifier), 0);
    if (added) {
        it->second = next_++;
        Node node;
        node.place = {drive, identifier};
        node.info.ino = it->second;
        node.info.modified = nodes_.at(rootIno).info.modified;
        nodes_.emplace(it->second, std::move(node));
    }
    return it->second;
}

MetadataCache::Node& MetadataCache::nodeFor(const std::string& drive, const fileprovider::Item& item, uint64_t parent) {
    const auto ino = inoFor(drive, item.itemIdentifier());
    auto& node = nodes_.at(ino);
    const auto modified = node.info.modified;
    node.info = infoFor(item);
    node.info.ino = ino;
    if (!item.contentModificationDate() && !item.creationDate()) node.info.modified = modified;
    node.parent = parent;
    node.name = item.filename();
    return node;
}

std::string MetadataCache::pathOf(uint64_t ino) const {
    std::lock_guard lock(mutex_);
    std::string path;
    // Bounded by the table's size, should a parent link ever point back.
    for (std::size_t steps = 0; ino != rootIno && steps <= nodes_.size(); ++steps) {
        auto it = nodes_.find(ino);
        if (it == nodes_.end()) break;
        path = path.empty() ? it->second.name : it->second.name + "/" + path;
        ino = it->second.parent;
    }
    return path;
}

MetadataCache::Changed MetadataCache::setDrives(const std::vector<Drive>& drives) {
    std::lock_guard lock(mutex_);
    Changed changed;
    std::map<std::string, int> uses;
    std::vector<const Drive*> shown;
    std::set<std::string> ids;
    for (const auto& drive : drives) {
        if (!ids.insert(drive.id).second) continue;
        shown.push_back(&drive);
        ++uses[drive.name];
    }
    auto& root = nodes_.at(rootIno);
    const auto before = std::move(root.children);
    root.children.clear();
    for (const auto* drive : shown) {
        std::string name = drive->name;
        if (uses[name] > 1 || !usableName(name)) name = usableName(name) ? name + " (" + drive->id + ")" : drive->id;
        // An id can be unusable too ("a/b"); such a drive cannot be shown as a folder.
        if (!usableName(name) || root.children.count(name)) continue;
        const auto ino = inoFor(drive->id, fileprovider::rootContainer);
        auto& node = nodes_.at(ino);
        node.info.folder = true;
        node.parent = rootIno;
        node.name = name;
        root.children[name] = ino;
    }
    root.listedAt = std::chrono::steady_clock::now();
    for (const auto& [name, ino] : before) {
        auto now = root.children.find(name);
        if (now == root.children.end() || now->second != ino) changed.entries.emplace_back(rootIno, name);
    }
    for (const auto& [name, ino] : root.children) {
        if (!before.count(name)) changed.entries.emplace_back(rootIno, name);
    }
    return changed;
}

bool MetadataCache::drivesFresh() const {
    std::lock_guard lock(mutex_);
    return freshLocked(nodes_.at(rootIno));
}

std::vector<std::string> MetadataCache::driveIds() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    for (const auto& [name, ino] : nodes_.at(rootIno).children)
        ids.push_back(nodes_.at(ino).place.drive);
    return ids;
}

std::optional<MetadataCache::Entry> MetadataCache::entry(uint64_t ino) const {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(ino);
    if (it == nodes_.end()) return std::nullopt;
    const auto& node = it->second;
    return Entry{node.info, node.place, node.parent, node.name, node.local, node.item};
}

std::optional<MetadataCache::Place> MetadataCache::place(uint64_t ino) const {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(ino);
    if (it == nodes_.end()) return std::nullopt;
    return it->second.place;
}

std::optional<NodeInfo> MetadataCache::node(uint64_t ino) const {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(ino);
    if (it == nodes_.end()) return std::nullopt;
    return it->second.info;
}

std::shared_ptr<fileprovider::Item> MetadataCache::item(uint64_t ino) const {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(ino);
    return it == nodes_.end() ? nullptr : it->second.item;
}

uint64_t MetadataCache::driveRoot(const std::string& drive) const {
    return find(drive, fileprovider::rootContainer);
}

uint64_t MetadataCache::find(const std::string& drive, const std::string& identifier) const {
    std::lock_guard lock(mutex_);
    auto it = byKey_.find(keyOf(drive, identifier));
    return it == byKey_.end() ? 0 : it->second;
}

bool MetadataCache::fresh(uint64_t folder) const {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(folder);
    return it != nodes_.end() && freshLocked(it->second);
}

MetadataCache::Lookup MetadataCache::lookup(uint64_t folder, const std::string& name, NodeInfo& node,
                                            bool anyAge) const {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(folder);
    if (it == nodes_.end()) return Lookup::missing;
    if (anyAge ? !it->second.listedAt : !freshLocked(it->second)) {
        // A folder seen only in part knows some names for sure, and no missing ones.
        const auto& folderNode = it->second;
        auto child = folderNode.children.find(name);
        if (!folderNode.seenAt || !recent(*folderNode.seenAt) || child == folderNode.children.end())
            return Lookup::unknown;
        node = nodes_.at(child->second).info;
        return Lookup::found;
    }
    auto child = it->second.children.find(name);
    if (child == it->second.children.end()) return Lookup::missing;
    node = nodes_.at(child->second).info;
    return Lookup::found;
}

std::optional<std::vector<DirEntry>> MetadataCache::listing(uint64_t folder, bool anyAge) const {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(folder);
    if (it == nodes_.end() || (anyAge ? !it->second.listedAt : !freshLocked(it->second))) return std::nullopt;
    std::vector<DirEntry> entries;
    entries.reserve(it->second.children.size());
    for (const auto& [name, ino] : it->second.children)
        entries.push_back({name, nodes_.at(ino).info});
    return entries;
}

void MetadataCache::fillFolder(uint64_t folder, const std::vector<std::shared_ptr<fileprovider::Item>>& items) {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(folder);
    if (it == nodes_.end()) return;
    const auto drive = it->second.place.drive;
    std::map<std::string, uint64_t> children;
    for (const auto& item : items) {
        if (!item || !usableName(item->filename())) continue;
        auto& node = nodeFor(drive, *item, folder);
        node.item = item;
        children[node.name] = node.info.ino;
    }
    auto& listed = nodes_.at(folder);
    keepLocal(listed, children);
    std::vector<uint64_t> left;
    for (const auto& [name, ino] : listed.children) {
        auto now = children.find(name);
        if (now == children.end() || now->second != ino) left.push_back(ino);
    }
    listed.children = std::move(children);
    for (const auto ino : left)
        dropIfUnheldLocked(ino);
    listed.listedAt = std::chrono::steady_clock::now();
}

namespace {

bool sameForKernel(const NodeInfo& a, const NodeInfo& b) {
    return a.folder == b.folder && a.writable == b.writable && a.size == b.size && a.modified == b.modified &&
           a.contentVersion == b.contentVersion;
}

} // namespace

uint64_t MetadataCache::refreshLocked(const std::string& drive, const std::shared_ptr<fileprovider::Item>& item,
                                      Changed& changed) {
    const auto ino = inoFor(drive, item->itemIdentifier());
    auto& node = nodes_.at(ino);
    const auto before = node.info;
    const bool known = node.item != nullptr;
    node.info = infoFor(*item);
    node.info.ino = ino;
    if (!item->contentModificationDate() && !item->creationDate()) node.info.modified = before.modified;
    node.name = item->filename();
    node.item = item;
    if (known && !sameForKernel(before, node.info)) {
        changed.inodes.push_back(ino);
        if (!before.contentVersion.empty() && before.contentVersion != node.info.contentVersion)
            changed.contents.push_back({drive, node.place.identifier, before.contentVersion});
    }
    return ino;
}

void MetadataCache::replaceChildrenLocked(uint64_t folder, std::map<std::string, uint64_t> children, Changed& changed,
                                          std::vector<uint64_t>& left) {
    auto& node = nodes_.at(folder);
    keepLocal(node, children);
    for (const auto& [name, ino] : node.children) {
        auto now = children.find(name);
        if (now == children.end() || now->second != ino) {
            changed.entries.emplace_back(folder, name);
            left.push_back(ino);
            changed.left.push_back({folder, name, ino});
        }
    }
    for (const auto& [name, ino] : children) {
        if (!node.children.count(name)) changed.entries.emplace_back(folder, name);
    }
    node.children = std::move(children);
}

void MetadataCache::dropIfUnheldLocked(uint64_t ino) {
    auto it = nodes_.find(ino);
    if (ino == rootIno || it == nodes_.end()) return;
    const auto& node = it->second;
    if (node.lookups > 0 || !node.children.empty()) return;
    if (auto parent = nodes_.find(node.parent); parent != nodes_.end()) {
        auto listed = parent->second.children.find(node.name);
        if (listed != parent->second.children.end() && listed->second == ino) return;
    }
    if (auto key = byKey_.find(keyOf(node.place.drive, node.place.identifier));
        key != byKey_.end() && key->second == ino)
        byKey_.erase(key);
    nodes_.erase(it);
}

void MetadataCache::remember(uint64_t ino) {
    std::lock_guard lock(mutex_);
    if (auto it = nodes_.find(ino); it != nodes_.end()) ++it->second.lookups;
}

void MetadataCache::forget(uint64_t ino, uint64_t count) {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(ino);
    if (it == nodes_.end()) return;
    it->second.lookups -= std::min(count, it->second.lookups);
    dropIfUnheldLocked(ino);
}

MetadataCache::Changed MetadataCache::fillWorkingSet(const std::string& drive,
                                                     const std::vector<std::shared_ptr<fileprovider::Item>>& items,
                                                     const std::set<std::string>& partialTops) {
    std::lock_guard lock(mutex_);
    Changed changed;
    const auto now = std::chrono::steady_clock::now();
    const auto rootIt = byKey_.find(keyOf(drive, fileprovider::rootContainer));
    if (rootIt == byKey_.end()) return changed;

    // Every folder of the drive the working set shows, with the children it gives it.
    std::map<uint64_t, std::map<std::string, uint64_t>> folders;
    folders[rootIt->second];
    std::vector<uint64_t> inos(items.size(), 0);
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!items[i]) continue;
        inos[i] = refreshLocked(drive, items[i], changed);
        if (nodes_.at(inos[i]).info.folder) folders[inos[i]];
    }
    // Listings come folder by folder: the last parent looked up is usually the next one too.
    std::string lastParent;
    std::map<uint64_t, std::map<std::string, uint64_t>>::iterator parent = folders.end();
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& item = items[i];
        if (!item || !usableName(item->filename())) continue;
        if (parent == folders.end() || item->parentItemIdentifier() != lastParent) {
            lastParent = item->parentItemIdentifier();
            auto key = byKey_.find(keyOf(drive, lastParent));
            parent = key == byKey_.end() ? folders.end() : folders.find(key->second);
        }
        // A parent the listing did not reach: the item is found again when its folder is listed.
        if (parent == folders.end()) continue;
        nodes_.at(inos[i]).parent = parent->first;
        parent->second[item->filename()] = inos[i];
    }
    // Dropped only once every folder has its new children: an item may have moved between two.
    std::vector<uint64_t> left;
    for (auto& [folder, children] : folders) {
        auto& node = nodes_.at(folder);
        const auto& identifier = node.place.identifier;
        const bool partial = identifier != fileprovider::rootContainer && partialTops.count(topOf(identifier));
        if (partial) {
            // What was seen is there; what was not seen may be too.
            for (auto& [name, ino] : children) {
                auto& slot = node.children[name];
                if (slot != ino) {
                    changed.entries.emplace_back(folder, name);
                    if (slot) left.push_back(slot);
                    if (slot) changed.left.push_back({folder, name, slot});
                }
                slot = ino;
            }
            node.seenAt = now;
            continue;
        }
        replaceChildrenLocked(folder, std::move(children), changed, left);
        node.listedAt = now;
    }
    for (const auto ino : left)
        dropIfUnheldLocked(ino);
    return changed;
}

MetadataCache::Changed MetadataCache::applyChanges(const std::string& drive,
                                                   const std::vector<std::shared_ptr<fileprovider::Item>>& updated,
                                                   const std::vector<fileprovider::ItemIdentifier>& deleted) {
    std::lock_guard lock(mutex_);
    Changed changed;
    std::vector<uint64_t> left; // dropped at the end, when every name is where it now belongs
    for (const auto& identifier : deleted) {
        auto key = byKey_.find(keyOf(drive, identifier));
        if (key == byKey_.end()) continue;
        const auto& node = nodes_.at(key->second);
        auto parent = nodes_.find(node.parent);
        if (parent == nodes_.end()) continue;
        auto child = parent->second.children.find(node.name);
        if (child == parent->second.children.end() || child->second != key->second) continue;
        left.push_back(key->second);
        parent->second.children.erase(child);
        changed.entries.emplace_back(parent->first, node.name);
        changed.left.push_back({parent->first, node.name, key->second});
    }
    for (const auto& item : updated) {
        if (!item) continue;
        const auto ino = refreshLocked(drive, item, changed);
        if (!usableName(item->filename())) continue;
        auto parentKey = byKey_.find(keyOf(drive, item->parentItemIdentifier()));
        if (parentKey == byKey_.end()) continue;
        auto& parent = nodes_.at(parentKey->second);
        // A folder nobody listed yet learns its names when it is listed.
        if (!parent.info.folder || (!parent.listedAt && !parent.seenAt)) continue;
        nodes_.at(ino).parent = parentKey->second;
        auto& slot = parent.children[item->filename()];
        if (slot != ino) {
            changed.entries.emplace_back(parentKey->second, item->filename());
            if (slot) left.push_back(slot);
            if (slot) changed.left.push_back({parentKey->second, item->filename(), slot});
        }
        slot = ino;
    }
    for (const auto ino : left)
        dropIfUnheldLocked(ino);
    return changed;
}

std::vector<uint64_t> MetadataCache::unlistedFolders(const std::string& drive,
                                                     const std::set<std::string>& tops) const {
    std::lock_guard lock(mutex_);
    std::vector<uint64_t> folders;
    std::vector<uint64_t> pending; // depth first, each folder's children by name
    std::unordered_set<uint64_t> seen;
    for (auto top = tops.rbegin(); top != tops.rend(); ++top) {
        if (auto it = byKey_.find(keyOf(drive, *top)); it != byKey_.end()) pending.push_back(it->second);
    }
    while (!pending.empty()) {
        const auto ino = pending.back();
        pending.pop_back();
        const auto& node = nodes_.at(ino);
        if (!node.info.folder || !seen.insert(ino).second) continue;
        if (!node.listedAt) folders.push_back(ino);
        for (auto child = node.children.rbegin(); child != node.children.rend(); ++child)
            pending.push_back(child->second);
    }
    return folders;
}

void MetadataCache::expireBelow(const std::string& drive, const std::string& top) {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    for (auto& [ino, node] : nodes_) {
        if (node.place.drive != drive || !node.listedAt || topOf(node.place.identifier) != top) continue;
        node.listedAt.reset();
        node.seenAt = now;
    }
}

void MetadataCache::update(uint64_t ino, const fileprovider::Item& item) {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(ino);
    if (it == nodes_.end()) return;
    const auto modified = it->second.info.modified;
    it->second.info = infoFor(item);
    it->second.info.ino = ino;
    if (!item.contentModificationDate() && !item.creationDate()) it->second.info.modified = modified;
}

void MetadataCache::keepLocal(const Node& folder, std::map<std::string, uint64_t>& children) const {
    for (const auto& [name, ino] : folder.children) {
        if (nodes_.at(ino).local) children.try_emplace(name, ino);
    }
}

uint64_t MetadataCache::addLocal(uint64_t folder, const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(folder);
    if (it == nodes_.end()) return 0;
    const auto drive = it->second.place.drive;
    // No identifier of the extension starts with a NUL, so this key names nothing on the phone.
    const auto ino = inoFor(drive, std::string(1, '\0') + std::to_string(nextLocal_++));
    auto& node = nodes_.at(ino);
    node.local = true;
    node.info.folder = false;
    node.info.writable = true;
    node.info.modified = std::chrono::system_clock::now();
    node.parent = folder;
    node.name = name;
    nodes_.at(folder).children[name] = ino;
    return ino;
}

void MetadataCache::bind(uint64_t ino, const std::shared_ptr<fileprovider::Item>& item) {
    uint64_t parent;
    {
        std::lock_guard lock(mutex_);
        auto it = nodes_.find(ino);
        if (it == nodes_.end()) return;
        parent = it->second.parent;
    }
    moveTo(ino, parent, item);
}

void MetadataCache::moveTo(uint64_t ino, uint64_t folder, const std::shared_ptr<fileprovider::Item>& item) {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(ino);
    if (it == nodes_.end() || !item || !nodes_.count(folder)) return;
    auto& node = it->second;
    auto parent = nodes_.find(node.parent);
    if (parent != nodes_.end()) {
        auto old = parent->second.children.find(node.name);
        if (old != parent->second.children.end() && old->second == ino) parent->second.children.erase(old);
    }
    const auto oldKey = keyOf(node.place.drive, node.place.identifier);
    if (auto key = byKey_.find(oldKey); key != byKey_.end() && key->second == ino) byKey_.erase(key);
    node.place.identifier = item->itemIdentifier();
    byKey_[keyOf(node.place.drive, node.place.identifier)] = ino;
    node.local = false;
    const auto modified = node.info.modified;
    node.info = infoFor(*item);
    node.info.ino = ino;
    if (!item->contentModificationDate() && !item->creationDate()) node.info.modified = modified;
    node.item = item;
    node.parent = folder;
    node.name = item->filename();
    if (usableName(node.name)) nodes_.at(folder).children[node.name] = ino;
}

NodeInfo MetadataCache::add(uint64_t folder, const std::shared_ptr<fileprovider::Item>& item) {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(folder);
    if (it == nodes_.end() || !item) return {};
    const auto drive = it->second.place.drive;
    auto& node = nodeFor(drive, *item, folder);
    node.item = item;
    node.local = false;
    if (usableName(node.name)) nodes_.at(folder).children[node.name] = node.info.ino;
    return node.info;
}

void MetadataCache::remove(uint64_t folder, const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(folder);
    if (it == nodes_.end()) return;
    auto child = it->second.children.find(name);
    if (child == it->second.children.end()) return;
    const auto ino = child->second;
    it->second.children.erase(child);
    dropIfUnheldLocked(ino);
}

std::optional<MetadataCache::Child> MetadataCache::child(uint64_t ino) const {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(ino);
    if (it == nodes_.end()) return std::nullopt;
    return Child{it->second.parent, it->second.name, it->second.local};
}

void MetadataCache::setDriveRootItem(const std::string& drive, const std::shared_ptr<fileprovider::Item>& item) {
    std::lock_guard lock(mutex_);
    auto it = byKey_.find(keyOf(drive, fileprovider::rootContainer));
    if (it == byKey_.end() || !item) return;
    auto& node = nodes_.at(it->second);
    node.info.writable = (item->capabilities() & fileprovider::allowsWriting) != 0;
    node.item = item;
}

std::string MetadataCache::exchangeKernelVersion(uint64_t ino, const std::string& version) {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(ino);
    if (it == nodes_.end()) return {};
    return std::exchange(it->second.kernelVersion, version);
}

std::size_t MetadataCache::size() const {
    std::lock_guard lock(mutex_);
    return nodes_.size();
}

std::vector<std::shared_ptr<fileprovider::Item>> MetadataCache::items(const std::string& drive) const {
    std::vector<std::shared_ptr<fileprovider::Item>> items;
    std::lock_guard lock(mutex_);
    for (const auto& [ino, node] : nodes_) {
        if (node.place.drive == drive && !node.local && node.item &&
            node.place.identifier != fileprovider::rootContainer)
            items.push_back(node.item);
    }
    return items;
}

} // namespace zinth::fuse
