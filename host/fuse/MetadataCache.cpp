/*
 * Keeps a tree of files and folders in memory, one node per inode number, and answers lookups and
 * listings from it while they are recent enough. Provider items are first read into Incoming
 * values, then put into nodes under mutex_, found again by drive and identifier through byKey_,
 * and named in the child table of their folder. Listings come in whole through fillFolder(), in
 * parts through the working set calls, or as differences through applyChanges(). A Reading made
 * before a listing begins lets these tell which identifiers the mount itself changed meanwhile, so
 * that older answers do not undo newer work. Methods ending in Locked expect mutex_ to be held,
 * and a node goes once neither the kernel, a child nor its folder's table needs it.
 */
#include "host/fuse/MetadataCache.hpp"

#include "host/fuse/CachedItem.hpp"

#include "fileprovider/Options.hpp"
#include "platform/ContentType.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <utility>

namespace zinth::fuse {

namespace {

// Gives the first path segment: "x/y/z" gives "x". Without a slash, find() returns npos and the
// whole identifier comes back.
std::string_view topOf(std::string_view identifier) {
    return identifier.substr(0, identifier.find('/'));
}

// Names the kernel cannot take as one path component.
bool usableName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

} // namespace

// Stores the text in one allocation with its length in front. Up to 254 bytes take a single length
// byte, so "abc" takes 4 bytes. From 255 on, that byte is the marker 255 and a std::size_t follows
// it: 300 bytes take 1 + 8 + 300 = 309 where size_t has 8 bytes.
MetadataCache::Text& MetadataCache::Text::operator=(std::string_view text) {
    // An equal text leaves the buffer as it is, so views of it taken earlier stay valid.
    if (text == view()) return *this;
    if (text.empty()) {
        // Empty text is stored as no buffer at all, which view() turns back into an empty view.
        data_.reset();
        return *this;
    }
    constexpr unsigned char longer = 255;
    const std::size_t head = text.size() < longer ? 1 : 1 + sizeof(std::size_t);
    auto data = std::make_unique_for_overwrite<char[]>(head + text.size());
    if (text.size() < longer) {
        data[0] = static_cast<char>(text.size());
    } else {
        data[0] = static_cast<char>(longer);
        const std::size_t size = text.size();
        // Copied bytewise because the size sits at offset 1, where a std::size_t is not aligned.
        std::memcpy(data.get() + 1, &size, sizeof size);
    }
    std::memcpy(data.get() + head, text.data(), text.size());
    data_ = std::move(data); // after the copy: `text` may be this one's own
    return *this;
}

std::string_view MetadataCache::Text::view() const {
    if (!data_) return {};
    // Read as unsigned: where char is signed, lengths from 128 up and the marker 255 would come
    // out negative.
    const auto first = static_cast<unsigned char>(data_[0]);
    if (first < 255) return {data_.get() + 1, first};
    std::size_t size;
    std::memcpy(&size, data_.get() + 1, sizeof size);
    return {data_.get() + 1 + sizeof size, size};
}

const std::string MetadataCache::noDrive;
const MetadataCache::FolderPart MetadataCache::noPart;

// The root is made here and dropIfUnheldLocked() refuses to drop it, which is why other methods
// may use nodes_.at(rootIno) without a check.
MetadataCache::MetadataCache(std::chrono::steady_clock::duration freshFor) : freshFor_(freshFor) {
    Node root;
    root.folder = true;
    // inoFor() copies this time into new nodes, so an item that reports no date shows the time the
    // cache was made.
    root.modified = std::chrono::system_clock::now();
    nodes_.emplace(rootIno, std::move(root));
}

// Notes the change count at which a listing begins. If it begins at 5 and a rename then becomes
// change 6, newerLocked() sees 6 > 5 and the listing's word on that item is passed over. It must
// therefore be made before the provider is asked, and must not outlive the cache.
MetadataCache::Reading::Reading(MetadataCache& cache) : cache_(cache) {
    std::lock_guard lock(cache_.mutex_);
    since_ = cache_.changesHere_;
    cache_.readings_.insert(since_);
}

MetadataCache::Reading::~Reading() {
    std::lock_guard lock(cache_.mutex_);
    // Erased by iterator, so that one entry goes: two listings can begin at the same count, and
    // erasing by value would take out both.
    cache_.readings_.erase(cache_.readings_.find(since_));
    if (cache_.readings_.empty()) {
        cache_.changedHere_.clear();
        return;
    }
    // What every listing still under way began after says nothing to them.
    const auto oldest = *cache_.readings_.begin();
    // With readings from 3 and 7 still open, changes 1 to 3 can go, since newerLocked() asks for a
    // number greater than the reading's own.
    std::erase_if(cache_.changedHere_, [oldest](const auto& change) { return change.second <= oldest; });
}

// The NUL between the parts keeps pairs apart that would otherwise join to the same text, such as
// "ab" with "c" and "a" with "bc".
std::string MetadataCache::changeKey(std::string_view drive, std::string_view identifier) {
    std::string key;
    key.reserve(drive.size() + 1 + identifier.size());
    key.append(drive).push_back('\0');
    key.append(identifier);
    return key;
}

void MetadataCache::changedHereLocked(std::string_view drive, std::string_view identifier) {
    ++changesHere_;
    // With no reading open the change needs no record: a reading begun later starts from a count
    // that already includes it.
    if (!readings_.empty()) changedHere_[changeKey(drive, identifier)] = changesHere_;
}

// Tells whether the mount changed this item after the reading began. Without a reading nothing
// counts as newer, so the incoming data is taken.
bool MetadataCache::newerLocked(const Reading* reading, std::string_view drive, std::string_view identifier) const {
    if (!reading || changedHere_.empty()) return false;
    auto it = changedHere_.find(changeKey(drive, identifier));
    return it != changedHere_.end() && it->second > reading->since_;
}

// The child table is allocated when first needed, so nodes that get no children do not pay for
// one.
MetadataCache::FolderPart& MetadataCache::makePart(Node& node) {
    if (!node.part) node.part = std::make_unique<FolderPart>();
    return *node.part;
}

// With `version` false, contentVersion stays empty, which spares a string copy per entry in large
// listings.
NodeInfo MetadataCache::infoOf(uint64_t ino, const Node& node, bool version) {
    NodeInfo info;
    info.ino = ino;
    info.folder = node.folder;
    info.writable = node.writable;
    info.size = node.size;
    info.modified = node.modified;
    if (version) info.contentVersion = node.contentVersion.str();
    return info;
}

// Copies out what the cache needs from an item, so that callers can question the provider's object
// before they take the lock. Folders and items without a size get 0. The date falls back to the
// creation date and may stay unset, which take() handles.
MetadataCache::Incoming::Incoming(const fileprovider::Item& item)
    : identifier(item.itemIdentifier()), parent(item.parentItemIdentifier()), name(item.filename()) {
    const auto type = item.contentType();
    folder = type && *type == platform::ContentType::folder();
    capabilities = item.capabilities();
    writable = (capabilities & fileprovider::allowsWriting) != 0;
    size = folder ? 0 : item.documentSize().value_or(0);
    modified = item.contentModificationDate();
    if (!modified) modified = item.creationDate();
    contentVersion = item.itemVersion().contentVersion;
}

std::vector<MetadataCache::Incoming>
MetadataCache::incoming(const std::vector<std::shared_ptr<fileprovider::Item>>& items) {
    std::vector<Incoming> read;
    read.reserve(items.size());
    for (const auto& item : items) {
        // Null items are skipped, so the result can be shorter than the input and its positions
        // need not match.
        if (item) read.emplace_back(*item);
    }
    return read;
}

// Overwrites the node's attributes and tells whether a visible one changed. Capabilities are
// stored but not compared, so a change there that leaves `writable` alone is not reported. Name,
// parent and identifier are left to the caller.
bool MetadataCache::take(Node& node, const Incoming& item) {
    // An item without a date keeps the one the node has, so a missing date does not count as a
    // change.
    const auto modified = item.modified.value_or(node.modified);
    const bool same = node.folder == item.folder && node.writable == item.writable && node.size == item.size &&
                      node.modified == modified && node.contentVersion.view() == item.contentVersion;
    node.folder = item.folder;
    node.writable = item.writable;
    node.size = item.size;
    node.modified = modified;
    node.contentVersion = item.contentVersion;
    node.capabilities = item.capabilities;
    // Tells a described node from one that inoFor() made from a bare identifier; itemLocked()
    // gives no item until this is set.
    node.known = true;
    return !same;
}

// Rebuilds a provider item from the node. Null for a node that has not been described yet and for
// one addLocal() made that still has no real identifier. The parent identifier comes from the tree
// and stays unset if the parent's node is gone.
std::shared_ptr<fileprovider::Item> MetadataCache::itemLocked(const Node& node) const {
    if (!node.known || node.local) return nullptr;
    CachedItem::Values values;
    values.identifier = node.identifier.str();
    if (auto parent = nodes_.find(node.parent); parent != nodes_.end()) values.parent = parent->second.identifier.str();
    values.filename = node.name;
    values.folder = node.folder;
    if (!node.folder) values.size = node.size;
    values.modified = node.modified;
    // The metadata version is not kept: nothing the mount hands these to reads it.
    values.version.contentVersion = node.contentVersion.str();
    values.capabilities = node.capabilities;
    return std::make_shared<CachedItem>(std::move(values));
}

// Returns 0 when there is no such node. Inode 0 stands for "none" throughout, so callers test the
// result directly.
uint64_t MetadataCache::findLocked(const std::string& drive, const std::string& identifier) const {
    auto index = byKey_.find(drive);
    if (index == byKey_.end()) return 0;
    return index->second.find(identifier, identifierOf());
}

void MetadataCache::unindexLocked(const Node& node, uint64_t ino) {
    auto index = byKey_.find(*node.drive);
    if (index == byKey_.end()) return;
    const auto identifier = node.identifier.view();
    // The identifier may belong to another node by now: if node 7 was renamed over node 5, the
    // index gives 7, and dropping 5 must leave that entry alone.
    if (index->second.find(identifier, identifierOf()) == ino) index->second.erase(identifier, identifierOf());
}

bool MetadataCache::recent(std::chrono::steady_clock::time_point when) const {
    // A freshFor_ of zero means that listings do not age at all, rather than that they expire at
    // once.
    return freshFor_ == std::chrono::steady_clock::duration::zero() ||
           std::chrono::steady_clock::now() - when < freshFor_;
}

// A folder that has not been listed in full has no listedAt and so is not fresh, even if some of
// its names are known.
bool MetadataCache::freshLocked(const Node& node) const {
    const auto& part = partOf(node);
    return part.listedAt && recent(*part.listedAt);
}

// Finds or makes the drive's index. Nodes point at the key stored in this entry, so the entry must
// stay in place for as long as any node of the drive exists.
std::pair<const std::string, MetadataCache::Index>& MetadataCache::indexLocked(const std::string& drive) {
    return *byKey_.try_emplace(drive).first;
}

// Returns the node's number, making a bare node if the identifier is new. Expects mutex_ to be
// held despite its name. The new node has no name or parent until the caller sets them.
uint64_t MetadataCache::inoFor(const std::string& drive, const std::string& identifier) {
    auto& [key, index] = indexLocked(drive);
    if (const auto ino = index.find(identifier, identifierOf())) return ino;
    // The counter just goes up, so the number of a dropped node is not given to another one.
    const auto ino = next_++;
    Node node;
    node.drive = &key;
    node.identifier = identifier;
    node.modified = nodes_.at(rootIno).modified;
    const auto& stored = nodes_.emplace(ino, std::move(node)).first->second;
    // Indexed after the node is stored, because the view must be of the identifier the node keeps
    // and not of the local that was moved from.
    index.insert(stored.identifier.view(), ino);
    return ino;
}

// Takes an item in and places it under `parent`, but does not enter it in the parent's child
// table; the caller does that. Expects mutex_ to be held.
uint64_t MetadataCache::nodeFor(const std::string& drive, const Incoming& item, uint64_t parent) {
    const auto ino = inoFor(drive, item.identifier);
    auto& node = nodes_.at(ino);
    take(node, item);
    node.parent = parent;
    node.name = item.name;
    return ino;
}

// Walks the parent links up and puts each name in front, giving "drive/folder/file" without a
// leading slash. The root gives an empty path, and a missing node on the way ends the walk with
// what was gathered so far.
std::string MetadataCache::pathOf(uint64_t ino) const {
    std::lock_guard lock(mutex_);
    std::string path;
    // Bounded by the table's size, should a parent link ever point back.
    for (std::size_t steps = 0; ino != rootIno && steps <= nodes_.size(); ++steps) {
        auto it = nodes_.find(ino);
        if (it == nodes_.end()) break;
        path = path.empty() ? it->second.name.str() : it->second.name.str() + "/" + path;
        ino = it->second.parent;
    }
    return path;
}

// Replaces the root's children with the given drives and returns the names that appeared, went or
// now lead elsewhere. A drive no longer given loses its name here, but its nodes are not dropped
// by this call.
MetadataCache::Changed MetadataCache::setDrives(const std::vector<Drive>& drives) {
    std::lock_guard lock(mutex_);
    Changed changed;
    std::map<std::string, int> uses;
    std::vector<const Drive*> shown;
    std::set<std::string> ids;
    for (const auto& drive : drives) {
        // The first drive of an id wins. Repeats are skipped before names are counted, so that a
        // repeated drive does not seem to share its name with another.
        if (!ids.insert(drive.id).second) continue;
        shown.push_back(&drive);
        ++uses[drive.name];
    }
    auto& root = makePart(nodes_.at(rootIno));
    const auto before = std::move(root.children);
    // A moved-from container may still hold something, so it is emptied explicitly before it is
    // filled again.
    root.children.clear();
    for (const auto* drive : shown) {
        std::string name = drive->name;
        // Two drives "Docs" with ids "a" and "b" become "Docs (a)" and "Docs (b)", both changed,
        // so that neither depends on the order. A name that cannot be a path component gives way
        // to the bare id.
        if (uses[name] > 1 || !usableName(name)) name = usableName(name) ? name + " (" + drive->id + ")" : drive->id;
        // An id can be unusable too ("a/b"); such a drive cannot be shown as a folder.
        if (!usableName(name) || root.children.count(name)) continue;
        const auto ino = inoFor(drive->id, fileprovider::rootContainer);
        auto& node = nodes_.at(ino);
        node.folder = true;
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
        // A name that now leads to another inode was already reported by the loop above, so just
        // the new names are added here.
        if (!before.count(name)) changed.entries.emplace_back(rootIno, name.str());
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
    for (const auto& [name, ino] : partOf(nodes_.at(rootIno)).children)
        ids.push_back(*nodes_.at(ino).drive);
    return ids;
}

std::optional<MetadataCache::Entry> MetadataCache::entry(uint64_t ino) const {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(ino);
    if (it == nodes_.end()) return std::nullopt;
    const auto& node = it->second;
    return Entry{infoOf(ino, node), placeOf(node), node.parent, node.name.str(), node.local};
}

std::optional<MetadataCache::Place> MetadataCache::place(uint64_t ino) const {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(ino);
    if (it == nodes_.end()) return std::nullopt;
    return placeOf(it->second);
}

std::optional<NodeInfo> MetadataCache::node(uint64_t ino) const {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(ino);
    if (it == nodes_.end()) return std::nullopt;
    return infoOf(ino, it->second);
}

std::shared_ptr<fileprovider::Item> MetadataCache::item(uint64_t ino) const {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(ino);
    return it == nodes_.end() ? nullptr : itemLocked(it->second);
}

uint64_t MetadataCache::driveRoot(const std::string& drive) const {
    return find(drive, fileprovider::rootContainer);
}

uint64_t MetadataCache::find(const std::string& drive, const std::string& identifier) const {
    std::lock_guard lock(mutex_);
    return findLocked(drive, identifier);
}

bool MetadataCache::fresh(uint64_t folder) const {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(folder);
    return it != nodes_.end() && freshLocked(it->second);
}

// Answers found, missing or unknown, where unknown means the provider has to be asked. `node` is
// written on found alone. If a folder was seen in part with "a.txt" in it, "a.txt" is found and
// "b.txt" is unknown; after a full listing without it, "b.txt" is missing. With `anyAge`, a full
// listing of any age will do.
MetadataCache::Lookup MetadataCache::lookup(uint64_t folder, const std::string& name, NodeInfo& node,
                                            bool anyAge) const {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(folder);
    if (it == nodes_.end()) return Lookup::missing;
    const auto& part = partOf(it->second);
    if (anyAge ? !part.listedAt : !freshLocked(it->second)) {
        // A folder seen only in part knows some names for sure, and no missing ones.
        auto child = part.children.find(name);
        if (!part.seenAt || !recent(*part.seenAt) || child == part.children.end()) return Lookup::unknown;
        node = infoOf(child->second, nodes_.at(child->second));
        return Lookup::found;
    }
    auto child = part.children.find(name);
    if (child == part.children.end()) return Lookup::missing;
    node = infoOf(child->second, nodes_.at(child->second));
    return Lookup::found;
}

// No value means there is no usable full listing, while an empty vector means the folder is empty.
// A folder seen in part gives no value, since names could be lacking.
std::optional<std::vector<DirEntry>> MetadataCache::listing(uint64_t folder, bool anyAge, bool versions) const {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(folder);
    if (it == nodes_.end()) return std::nullopt;
    const auto& part = partOf(it->second);
    if (anyAge ? !part.listedAt : !freshLocked(it->second)) return std::nullopt;
    std::vector<DirEntry> entries;
    entries.reserve(part.children.size());
    for (const auto& [name, ino] : part.children)
        entries.push_back({name.str(), infoOf(ino, nodes_.at(ino), versions)});
    return entries;
}

// Takes in a full listing of one folder in three steps: read and store the items by pieces, sort
// out names without the lock, then put the new child table in place under one last lock. Since the
// lock is let go in between, what the first step stored is checked again in the last.
void MetadataCache::fillFolder(uint64_t folder, const std::vector<std::shared_ptr<fileprovider::Item>>& items,
                               const Reading* reading) {
    // A piece at a time, each read before the lock is taken: a big folder's thousands of items in
    // one go held the lock for tens of milliseconds, and every lookup and listing of a program
    // walking the drive waited for them.
    constexpr std::size_t piece = 256;
    std::string drive;
    {
        std::lock_guard lock(mutex_);
        auto it = nodes_.find(folder);
        if (it == nodes_.end()) return;
        drive = *it->second.drive;
    }
    struct Child {
        ShortName name;
        uint64_t ino;
        // The position in `items`, so that the last step can read the item again if its node was
        // changed meanwhile.
        std::size_t item;
    };
    std::vector<Child> children;
    children.reserve(items.size());
    std::vector<Incoming> read;
    std::vector<std::size_t> readFrom;
    for (std::size_t at = 0; at < items.size(); at += piece) {
        read.clear();
        readFrom.clear();
        // 600 items go in pieces of 256, 256 and 88.
        for (std::size_t i = at; i < std::min(items.size(), at + piece); ++i) {
            if (!items[i]) continue;
            read.emplace_back(*items[i]);
            readFrom.push_back(i);
        }
        std::lock_guard lock(mutex_);
        // Gone meanwhile: the nodes taken so far stay, to be placed by the next listing that
        // shows them (another folder of the same identifier may list them already).
        if (!nodes_.count(folder)) return;
        for (std::size_t i = 0; i < read.size(); ++i) {
            // An item the mount changed after the reading began is left out here; if the folder
            // names it at the end, keepLocal() carries that entry over.
            if (usableName(read[i].name) && !newerLocked(reading, drive, read[i].identifier))
                children.push_back({ShortName(read[i].name), nodeFor(drive, read[i], folder), readFrom[i]});
        }
    }
    // In name order, the last item of a name holding it.
    std::stable_sort(children.begin(), children.end(),
                     [](const Child& a, const Child& b) { return a.name.view() < b.name.view(); });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < children.size(); ++i) {
        // Moves the last item of each run of equal names to the front: a(1), a(2), b(3) becomes
        // a(2), b(3). The sort is stable, so the last of a run is the one the provider gave last.
        if (i + 1 < children.size() && children[i + 1].name.view() == children[i].name.view()) continue;
        if (kept != i) children[kept] = std::move(children[i]);
        ++kept;
    }
    children.resize(kept);

    std::lock_guard lock(mutex_);
    auto it = nodes_.find(folder);
    if (it == nodes_.end()) return;
    std::vector<ChildNames::value_type> named;
    named.reserve(children.size());
    for (auto& child : children) {
        // Changed here since its piece was taken in: left as the mount made it.
        if (!changedHere_.empty() && newerLocked(reading, drive, items[child.item]->itemIdentifier())) continue;
        // Dropped or moved meanwhile (by a working set that did not show it, a rename): taken in again.
        auto node = nodes_.find(child.ino);
        if (node == nodes_.end() || node->second.parent != folder || node->second.name.view() != child.name.view())
            child.ino = nodeFor(drive, Incoming(*items[child.item]), folder);
        named.emplace_back(std::move(child.name), child.ino);
    }
    auto& node = it->second;
    // ofSorted() takes the order as given, which is why the names were sorted and made unique
    // above.
    auto listed = ChildNames::ofSorted(std::move(named));
    keepLocal(node, listed, reading);
    auto& part = makePart(node);
    std::vector<uint64_t> left;
    for (const auto& [name, ino] : part.children) {
        auto now = listed.find(name.view());
        if (now == listed.end() || now->second != ino) left.push_back(ino);
    }
    // The new table must be in place before anything is dropped: dropIfUnheldLocked() keeps a node
    // that its folder still names, so with the old table no node would go.
    part.children = std::move(listed);
    for (const auto ino : left)
        dropIfUnheldLocked(ino);
    part.listedAt = std::chrono::steady_clock::now();
}

// Updates a node from an item and records what changed for nodes already described. Contents are
// reported with the old version, and so before take() overwrites it. The parent is left to the
// caller.
uint64_t MetadataCache::refreshLocked(const std::string& drive, const Incoming& item, Changed& changed) {
    const auto ino = inoFor(drive, item.identifier);
    auto& node = nodes_.at(ino);
    if (node.known && !node.contentVersion.empty() && node.contentVersion.view() != item.contentVersion)
        changed.contents.push_back({drive, item.identifier, node.contentVersion.str()});
    // Read before take(), which sets it. A node described for the first time is not reported as
    // changed.
    const bool known = node.known;
    if (take(node, item) && known) changed.inodes.push_back(ino);
    node.name = item.name;
    return ino;
}

// Makes `children` the folder's full table and reports the differences. Old {a:5, b:6} and new
// {a:7, c:8} report a, b and c, and put 5 and 6 into `left`. The caller drops those once all
// folders are done, as an item may turn up again in another one.
void MetadataCache::replaceChildrenLocked(uint64_t folder, std::map<std::string, uint64_t> children,
                                          const Reading* reading, Changed& changed, std::vector<uint64_t>& left) {
    auto& node = nodes_.at(folder);
    keepLocal(node, children, reading);
    auto& listed = makePart(node);
    for (const auto& [name, ino] : listed.children) {
        auto now = children.find(name.str());
        if (now == children.end() || now->second != ino) {
            changed.entries.emplace_back(folder, name.str());
            left.push_back(ino);
            changed.left.push_back({folder, name.str(), ino});
        }
    }
    for (const auto& [name, ino] : children) {
        if (!listed.children.count(name)) changed.entries.emplace_back(folder, name);
    }
    listed.children = std::move(children);
}

// Drops a node unless the kernel still holds lookups on it, it has children, or its parent's table
// names it. A number that is 0 or already gone does nothing, so callers may pass the same one
// twice. The parent is not reconsidered when its last child goes.
void MetadataCache::dropIfUnheldLocked(uint64_t ino) {
    auto it = nodes_.find(ino);
    if (ino == rootIno || it == nodes_.end()) return;
    const auto& node = it->second;
    if (node.lookups > 0 || !partOf(node).children.empty()) return;
    if (auto parent = nodes_.find(node.parent); parent != nodes_.end()) {
        const auto& children = partOf(parent->second).children;
        auto listed = children.find(node.name);
        if (listed != children.end() && listed->second == ino) return;
    }
    unindexLocked(node, ino);
    kernelVersions_.erase(ino);
    nodes_.erase(it);
}

void MetadataCache::remember(uint64_t ino) {
    std::lock_guard lock(mutex_);
    if (auto it = nodes_.find(ino); it != nodes_.end()) ++it->second.lookups;
}

// Counts one lookup per element, so a number that occurs twice is counted twice. One lock serves
// the whole batch.
void MetadataCache::remember(const std::vector<uint64_t>& inos) {
    std::lock_guard lock(mutex_);
    for (const auto ino : inos) {
        if (auto it = nodes_.find(ino); it != nodes_.end()) ++it->second.lookups;
    }
}

void MetadataCache::forget(uint64_t ino, uint64_t count) {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(ino);
    if (it == nodes_.end()) return;
    // The count is unsigned, so it is capped: forgetting 5 of 2 lookups leaves 0 instead of
    // wrapping to a huge number that would hold the node for good.
    it->second.lookups -= std::min(count, it->second.lookups);
    dropIfUnheldLocked(ino);
}

// Does a whole working set in one go. Callers that get it in pieces use the three steps
// themselves, and must end with finishWorkingSet() or abandonWorkingSet().
MetadataCache::Changed MetadataCache::fillWorkingSet(const std::string& drive,
                                                     const std::vector<std::shared_ptr<fileprovider::Item>>& items,
                                                     const std::set<std::string>& partialTops) {
    auto fill = startWorkingSet(drive);
    fillWorkingSet(fill, items);
    return finishWorkingSet(std::move(fill), partialTops);
}

// Stores the items and notes in `fill` which folder each belongs to, but leaves the child tables
// alone until finishWorkingSet(). Lookups in between therefore still see the old names.
void MetadataCache::fillWorkingSet(WorkingSetFill& fill,
                                   const std::vector<std::shared_ptr<fileprovider::Item>>& items) {
    const auto read = incoming(items);
    std::lock_guard lock(mutex_);
    // Listings come folder by folder: the last parent looked up is usually the next one too.
    std::string lastParent;
    uint64_t parent = 0;
    for (const auto& item : read) {
        if (newerLocked(fill.reading, fill.drive, item.identifier)) continue;
        const auto ino = refreshLocked(fill.drive, item, fill.changed);
        if (nodes_.at(ino).folder) fill.folders.push_back(ino);
        if (!usableName(item.name)) continue;
        // A parent that was not found is looked up again even for the same identifier, because the
        // loop may have just taken that folder in.
        if (!parent || item.parent != lastParent) {
            lastParent = item.parent;
            parent = findLocked(fill.drive, lastParent);
        }
        if (parent) {
            nodes_.at(ino).parent = parent;
            fill.placed.emplace_back(parent, ino);
        } else
            fill.unplaced.emplace_back(lastParent, ino); // its folder may come later
    }
}

// Turns the gathered (folder, child) pairs into child tables, one folder at a time. Folders wholly
// covered have their table replaced, while those under one of `partialTops` have the seen names
// merged in.
MetadataCache::Changed MetadataCache::finishWorkingSet(WorkingSetFill fill, const std::set<std::string>& partialTops) {
    std::lock_guard lock(mutex_);
    auto changed = std::move(fill.changed);
    const auto root = findLocked(fill.drive, fileprovider::rootContainer);
    if (!root) return changed;
    const auto now = std::chrono::steady_clock::now();
    for (auto& [identifier, ino] : fill.unplaced) {
        // A parent the listing did not reach: the item is found again when its folder is listed.
        if (const auto parent = findLocked(fill.drive, identifier)) fill.placed.emplace_back(parent, ino);
    }
    fill.unplaced = {};
    // Every folder the working set shows gets the children it gives it, none for an empty one.
    // Nodes a listing of their own dropped meanwhile are skipped.
    fill.folders.push_back(root);
    const std::unordered_set<uint64_t> shown(fill.folders.begin(), fill.folders.end());
    for (const auto folder : fill.folders)
        fill.placed.emplace_back(folder, 0);
    std::stable_sort(fill.placed.begin(), fill.placed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Dropped only once every folder has its new children: an item may have moved between two.
    std::vector<uint64_t> left;
    for (auto at = fill.placed.begin(); at != fill.placed.end();) {
        const auto folder = at->first;
        std::map<std::string, uint64_t> children;
        // A parent that the cache knows but this set did not show keeps its table. The loop below
        // still has to run through its pairs to reach the next folder.
        const bool taken = shown.count(folder) > 0;
        for (; at != fill.placed.end() && at->first == folder; ++at) {
            auto child = nodes_.find(at->second);
            if (!taken || !at->second || child == nodes_.end() ||
                newerLocked(fill.reading, fill.drive, child->second.identifier.view()))
                continue;
            child->second.parent = folder;
            children[child->second.name.str()] = at->second;
        }
        auto it = nodes_.find(folder);
        if (!taken || it == nodes_.end() || !it->second.folder) continue;
        auto& node = it->second;
        const auto identifier = node.identifier.view();
        // With "x" in `partialTops`, both "x" and "x/y" are partial. The drive's root container is
        // exempt and has its table replaced.
        const bool partial =
            identifier != fileprovider::rootContainer && partialTops.count(std::string(topOf(identifier)));
        if (partial) {
            // What was seen is there; what was not seen may be too.
            auto& part = makePart(node);
            for (auto& [name, ino] : children) {
                // A new name starts at 0, so a slot that is not 0 and differs holds the node being
                // displaced.
                auto& slot = part.children[name];
                if (slot != ino) {
                    changed.entries.emplace_back(folder, name);
                    if (slot) left.push_back(slot);
                    if (slot) changed.left.push_back({folder, name, slot});
                }
                slot = ino;
            }
            // Sets seenAt and not listedAt, so that lookup() can answer found for these names but
            // does not call other names missing.
            part.seenAt = now;
            continue;
        }
        replaceChildrenLocked(folder, std::move(children), fill.reading, changed, left);
        makePart(node).listedAt = now;
    }
    for (const auto ino : left)
        dropIfUnheldLocked(ino);
    return changed;
}

// Gives up a fill that will not be finished. Nodes that were just made for it are named by no
// folder and go, while those already listed or held by the kernel stay.
void MetadataCache::abandonWorkingSet(const WorkingSetFill& fill) {
    std::lock_guard lock(mutex_);
    for (const auto& [folder, ino] : fill.placed)
        dropIfUnheldLocked(ino);
    for (const auto& [identifier, ino] : fill.unplaced)
        dropIfUnheldLocked(ino);
}

// Applies a list of differences. Deletions come first, so that a name freed by one can be taken by
// an updated item without the new entry being removed.
MetadataCache::Changed MetadataCache::applyChanges(const std::string& drive,
                                                   const std::vector<std::shared_ptr<fileprovider::Item>>& updated,
                                                   const std::vector<fileprovider::ItemIdentifier>& deleted,
                                                   const Reading* reading) {
    const auto read = incoming(updated);
    std::lock_guard lock(mutex_);
    Changed changed;
    std::vector<uint64_t> left; // dropped at the end, when every name is where it now belongs
    for (const auto& identifier : deleted) {
        const auto ino = findLocked(drive, identifier);
        if (!ino || newerLocked(reading, drive, identifier)) continue;
        const auto& node = nodes_.at(ino);
        auto parent = nodes_.find(node.parent);
        if (parent == nodes_.end() || !parent->second.part) continue;
        auto& children = parent->second.part->children;
        auto child = children.find(node.name);
        // The name may lead to another node by now; then the entry is not the deleted item's and
        // stays.
        if (child == children.end() || child->second != ino) continue;
        left.push_back(ino);
        children.erase(child);
        changed.entries.emplace_back(parent->first, node.name);
        changed.left.push_back({parent->first, node.name.str(), ino});
    }
    for (const auto& item : read) {
        if (newerLocked(reading, drive, item.identifier)) continue;
        const auto ino = refreshLocked(drive, item, changed);
        if (!usableName(item.name)) continue;
        const auto parentIno = findLocked(drive, item.parent);
        if (!parentIno) continue;
        auto& parent = nodes_.at(parentIno);
        // A folder nobody listed yet learns its names when it is listed.
        if (!parent.folder || (!partOf(parent).listedAt && !partOf(parent).seenAt)) continue;
        nodes_.at(ino).parent = parentIno;
        auto& slot = makePart(parent).children[item.name];
        if (slot != ino) {
            changed.entries.emplace_back(parentIno, item.name);
            if (slot) left.push_back(slot);
            if (slot) changed.left.push_back({parentIno, item.name, slot});
        }
        slot = ino;
    }
    for (const auto ino : left)
        dropIfUnheldLocked(ino);
    return changed;
}

// Gives the folders at and below `tops` that still need a full listing, with a parent before its
// children. Folders already listed are walked through too, and one seen in part counts as
// unlisted.
std::vector<uint64_t> MetadataCache::unlistedFolders(const std::string& drive,
                                                     const std::set<std::string>& tops) const {
    std::lock_guard lock(mutex_);
    std::vector<uint64_t> folders;
    std::vector<uint64_t> pending; // depth first, each folder's children by name
    std::unordered_set<uint64_t> seen;
    // Pushed in reverse because the stack gives back the last one first, so the tops come out in
    // their own order.
    for (auto top = tops.rbegin(); top != tops.rend(); ++top) {
        if (const auto ino = findLocked(drive, *top)) pending.push_back(ino);
    }
    while (!pending.empty()) {
        const auto ino = pending.back();
        pending.pop_back();
        const auto& node = nodes_.at(ino);
        // `seen` keeps a folder reached twice from being reported twice, and ends the walk should
        // the links form a loop.
        if (!node.folder || !seen.insert(ino).second) continue;
        const auto& part = partOf(node);
        if (!part.listedAt) folders.push_back(ino);
        for (auto child = part.children.rbegin(); child != part.children.rend(); ++child)
            pending.push_back(child->second);
    }
    return folders;
}

// Turns full listings at and below `top` into partial ones. Names already known are still found
// for another freshFor_, but a name that is not there gives unknown instead of missing. With top
// "x" this covers "x" and "x/y", but not "xy". It walks the nodes of all drives.
void MetadataCache::expireBelow(const std::string& drive, const std::string& top) {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    for (auto& [ino, node] : nodes_) {
        if (!node.part || *node.drive != drive || !node.part->listedAt || topOf(node.identifier.view()) != top)
            continue;
        node.part->listedAt.reset();
        node.part->seenAt = now;
    }
}

// Takes new attributes for a node but not its name or place. Does nothing if the node is gone or
// the mount changed the item after the reading began.
void MetadataCache::update(uint64_t ino, const fileprovider::Item& item, const Reading* reading) {
    const Incoming read(item);
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(ino);
    if (it == nodes_.end() || newerLocked(reading, *it->second.drive, it->second.identifier.view())) return;
    take(it->second, read);
}

// Tells whether a listing may not remove this child: it is either not yet known to the provider,
// or was changed here after the listing began.
bool MetadataCache::keptLocked(uint64_t ino, const Reading* reading) const {
    const auto& node = nodes_.at(ino);
    return node.local || newerLocked(reading, *node.drive, node.identifier.view());
}

// Carries such children from the current table into the new one, so it has to run before the table
// is replaced. try_emplace() leaves a name the listing already has to the listing.
void MetadataCache::keepLocal(const Node& folder, std::map<std::string, uint64_t>& children,
                              const Reading* reading) const {
    for (const auto& [name, ino] : partOf(folder).children) {
        if (keptLocked(ino, reading)) children.try_emplace(name.str(), ino);
    }
}

void MetadataCache::keepLocal(const Node& folder, ChildNames& children, const Reading* reading) const {
    for (const auto& [name, ino] : partOf(folder).children) {
        if (keptLocked(ino, reading) && !children.count(name.view())) children[name.view()] = ino;
    }
}

// Makes a file that exists in the mount alone until bind() gives it the provider's item. Until
// then item() returns null for it, and listings keep its name because it is local. Returns 0 if
// the folder is unknown.
uint64_t MetadataCache::addLocal(uint64_t folder, const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(folder);
    if (it == nodes_.end()) return 0;
    const auto drive = *it->second.drive;
    // No identifier of the extension starts with a NUL, so this key names nothing on the phone.
    const auto ino = inoFor(drive, std::string(1, '\0') + std::to_string(nextLocal_++));
    auto& node = nodes_.at(ino);
    node.local = true;
    node.folder = false;
    node.writable = true;
    node.modified = std::chrono::system_clock::now();
    node.parent = folder;
    node.name = name;
    makePart(nodes_.at(folder)).children[name] = ino;
    return ino;
}

// Ties a local file to the item it became, as a move to the folder it is already in.
void MetadataCache::bind(uint64_t ino, const std::shared_ptr<fileprovider::Item>& item) {
    uint64_t parent;
    {
        // The lock ends with this block because moveTo() takes it itself. The node may go in
        // between, so moveTo() looks it up again.
        std::lock_guard lock(mutex_);
        auto it = nodes_.find(ino);
        if (it == nodes_.end()) return;
        parent = it->second.parent;
    }
    moveTo(ino, parent, item);
}

// Gives an existing node a new identifier, folder and name while its inode number stays, so the
// kernel's references remain good across a rename or a finished upload. A null item, or a node or
// folder that is gone, leaves all as it was.
void MetadataCache::moveTo(uint64_t ino, uint64_t folder, const std::shared_ptr<fileprovider::Item>& item) {
    if (!item) return;
    const Incoming read(*item);
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(ino);
    if (it == nodes_.end() || !nodes_.count(folder)) return;
    auto& node = it->second;
    if (auto parent = nodes_.find(node.parent); parent != nodes_.end() && parent->second.part) {
        auto& children = parent->second.part->children;
        auto old = children.find(node.name);
        // Removed just if the old name still leads here, as another node may have taken it over.
        if (old != children.end() && old->second == ino) children.erase(old);
    }
    // Must come before the identifier is overwritten, since the index entry is found by the old
    // one.
    unindexLocked(node, ino);
    // Both identifiers are marked: a listing still under way could otherwise bring the old one
    // back or undo what is set for the new one.
    changedHereLocked(*node.drive, node.identifier.view());
    changedHereLocked(*node.drive, read.identifier);
    auto& index = indexLocked(*node.drive).second;
    node.identifier = read.identifier;
    // Another node may still hold the identifier (an item renamed over): this one is it now.
    index.erase(node.identifier.view(), identifierOf());
    index.insert(node.identifier.view(), ino);
    node.local = false;
    take(node, read);
    node.parent = folder;
    node.name = read.name;
    if (usableName(node.name)) makePart(nodes_.at(folder)).children[node.name] = ino;
}

// Enters an item the mount just created. If its identifier is already known, that node and its
// number are used again. Returns a default NodeInfo for a null item or an unknown folder.
NodeInfo MetadataCache::add(uint64_t folder, const std::shared_ptr<fileprovider::Item>& item) {
    if (!item) return {};
    const Incoming read(*item);
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(folder);
    if (it == nodes_.end()) return {};
    const auto drive = *it->second.drive;
    // Marked as changed so that a listing begun before the item existed does not take it out of
    // the folder again.
    changedHereLocked(drive, read.identifier);
    const auto ino = nodeFor(drive, read, folder);
    auto& node = nodes_.at(ino);
    node.local = false;
    if (usableName(node.name)) makePart(nodes_.at(folder)).children[node.name] = ino;
    return infoOf(ino, node);
}

// Takes a name out of its folder. The node itself stays while the kernel holds lookups on it, so
// calls by inode number still work until forget() releases it.
void MetadataCache::remove(uint64_t folder, const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(folder);
    if (it == nodes_.end() || !it->second.part) return;
    auto& children = it->second.part->children;
    auto child = children.find(name);
    if (child == children.end()) return;
    const auto ino = child->second;
    const auto& node = nodes_.at(ino);
    // Marked before the drop, which may destroy `node`. A listing begun earlier then cannot bring
    // the name back.
    changedHereLocked(*node.drive, node.identifier.view());
    children.erase(child);
    dropIfUnheldLocked(ino);
}

std::optional<MetadataCache::Child> MetadataCache::child(uint64_t ino) const {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(ino);
    if (it == nodes_.end()) return std::nullopt;
    return Child{it->second.parent, it->second.name.str(), it->second.local};
}

// Takes over just the rights of the drive's root item; name and place stay as setDrives() made
// them.
void MetadataCache::setDriveRootItem(const std::string& drive, const std::shared_ptr<fileprovider::Item>& item) {
    std::lock_guard lock(mutex_);
    const auto ino = findLocked(drive, fileprovider::rootContainer);
    if (!ino || !item) return;
    auto& node = nodes_.at(ino);
    node.writable = (item->capabilities() & fileprovider::allowsWriting) != 0;
    node.capabilities = item->capabilities();
}

// Stores the version and returns the one stored before, which is empty the first time. An unknown
// inode gets no entry, since entries are removed along with their node.
std::string MetadataCache::exchangeKernelVersion(uint64_t ino, const std::string& version) {
    std::lock_guard lock(mutex_);
    if (!nodes_.count(ino)) return {};
    return std::exchange(kernelVersions_[ino], version);
}

// Makes room for `items` more nodes on top of those there, so that a large fill does not have to
// grow the tables step by step.
void MetadataCache::reserve(const std::string& drive, std::size_t items) {
    std::lock_guard lock(mutex_);
    nodes_.reserve(nodes_.size() + items);
    auto& index = indexLocked(drive).second;
    index.reserve(index.size() + items);
}

std::size_t MetadataCache::size() const {
    std::lock_guard lock(mutex_);
    return nodes_.size();
}

// Hands the drive's items to `take` in batches, calling it without the lock so that it may be slow
// or use the cache. 2500 nodes give batches from 1000, 1000 and 500 numbers, some perhaps shorter
// or empty. Nodes added after the numbers were gathered are not included.
void MetadataCache::items(const std::string& drive, const TakeItems& take) const {
    constexpr std::size_t batch = 1000;
    std::vector<uint64_t> inos;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [ino, node] : nodes_) {
            if (*node.drive == drive) inos.push_back(ino);
        }
    }
    for (std::size_t at = 0; at < inos.size(); at += batch) {
        std::vector<std::shared_ptr<fileprovider::Item>> items;
        {
            std::lock_guard lock(mutex_);
            for (std::size_t i = at; i < std::min(inos.size(), at + batch); ++i) {
                auto it = nodes_.find(inos[i]);
                if (it == nodes_.end()) continue;
                const auto& node = it->second;
                // Leaves out the drive's root and nodes without a parent, which have no place in
                // the tree yet.
                if (*node.drive == drive && node.identifier.view() != fileprovider::rootContainer && node.parent)
                    if (auto item = itemLocked(node)) items.push_back(std::move(item));
            }
        }
        take(std::move(items));
    }
}

} // namespace zinth::fuse
