#pragma once
// Everything the mount knows about names and attributes: one table of inodes and, per folder,
// the names it held when it was last listed.
//
// - Inode numbers are handed out once per (drive, item identifier) and never reused while the
//   mount lives, so a program that keeps a number keeps meaning the same item (and generations
//   need not change). The kernel's lookups of a node are counted (remember/forget); a node that
//   the kernel has forgotten and that no listing holds any more (removed, renamed away, or gone
//   from the phone) is dropped, so names created and removed do not pile up.
// - A folder listing is fresh for `freshFor` after it was taken (zero: until replaced). While
//   fresh, a name missing from it does not exist; once stale, the caller lists it again.
// - The working set fills every folder of a drive at once. Under a top whose recursive listing
//   may have been cut short, the items seen are known (for as long as a listing would be fresh)
//   but no folder counts as listed, so each is listed on its own before a name is called
//   missing or its entries are given.
// - Inode 1 is the mount's root: one folder per drive, named after the drive ("Name (id)" when
//   two drives share a name).
// - A listing is an answer the phone gave before it reached here. What the mount changed itself
//   after asking (an upload that landed, a rename, a removal, a folder made) is newer than what
//   the listing says of those items: taken in with its Reading, a listing leaves them as the
//   mount made them, until a listing asked for later shows them.
//
// Thread-safe; one mutex, never held while calling out.

#include "host/fuse/ChildNames.hpp"
#include "host/fuse/IdentifierIndex.hpp"
#include "host/fuse/NodeInfo.hpp"

#include "fileprovider/Item.hpp"

#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zinth::fuse {

class MetadataCache {
  public:
    static constexpr uint64_t rootIno = 1;

    struct Drive {
        std::string id;
        std::string name;
        bool demonstration = false; // served from the demonstration folder, not the phone
    };

    // What a refresh changed, for the kernel to forget: names of folders that now mean something
    // else (added, removed or another item), inodes whose attributes or contents changed, and
    // the content versions nobody will read again.
    struct Changed {
        std::vector<std::pair<uint64_t, std::string>> entries;
        std::vector<uint64_t> inodes;
        struct Contents {
            std::string drive;
            std::string identifier;
            std::string version;
        };
        std::vector<Contents> contents;
        // Of `entries`, those that named another inode before: which (a watcher is told that
        // inode left).
        struct Left {
            uint64_t folder = 0;
            std::string name;
            uint64_t ino = 0;
        };
        std::vector<Left> left;
        bool empty() const { return entries.empty() && inodes.empty(); }
    };

    // Where an inode lives: its drive and the extension's identifier for it (the root container
    // for a drive's root). Empty drive: the mount's root.
    struct Place {
        std::string drive;
        std::string identifier;
    };

    enum class Lookup { found, missing, unknown };

    explicit MetadataCache(std::chrono::steady_clock::duration freshFor);

    // A listing being asked of the phone: made before the relay is called, held until what it
    // brought is taken in (and given to the calls that take it in).
    class Reading {
      public:
        explicit Reading(MetadataCache& cache);
        ~Reading();
        Reading(const Reading&) = delete;
        Reading& operator=(const Reading&) = delete;

      private:
        friend class MetadataCache;
        MetadataCache& cache_;
        uint64_t since_;
    };

    // The drives shown under the root, in list order; the first of two with one id wins.
    Changed setDrives(const std::vector<Drive>& drives);
    bool drivesFresh() const;
    std::vector<std::string> driveIds() const;

    // One node as it is now, taken under one lock: what a caller needs of a node together.
    struct Entry {
        NodeInfo info;
        Place place;
        uint64_t parent = 0;
        std::string name;
        bool local = false;
    };
    std::optional<Entry> entry(uint64_t ino) const;
    std::optional<Place> place(uint64_t ino) const;
    std::optional<NodeInfo> node(uint64_t ino) const;
    // The phone's item an inode stands for, as far as the mount keeps it (not the extension's own
    // record); null for a local file and for a node never listed.
    std::shared_ptr<fileprovider::Item> item(uint64_t ino) const;
    uint64_t driveRoot(const std::string& drive) const; // 0 when the drive is not shown
    // The inode of an item seen in a listing; 0 when none was.
    uint64_t find(const std::string& drive, const std::string& identifier) const;

    bool fresh(uint64_t folder) const;
    // `found` fills `node`; `missing` only from a fresh listing; `unknown` when it must be listed.
    // `anyAge`: a listing just taken counts, however long taking it took.
    Lookup lookup(uint64_t folder, const std::string& name, NodeInfo& node, bool anyAge = false) const;
    // The folder's entries when its listing is fresh (or, with `anyAge`, was ever taken); without
    // `versions`, their content versions are left empty (a copy a file saved when nobody reads them).
    std::optional<std::vector<DirEntry>> listing(uint64_t folder, bool anyAge = false, bool versions = true) const;

    // The folder's children are exactly `items` from now on (those the mount changed since
    // `reading` began excepted).
    void fillFolder(uint64_t folder, const std::vector<std::shared_ptr<fileprovider::Item>>& items,
                    const Reading* reading = nullptr);
    // Every item of a drive, from the working set. Folders under `partialTops` (identifiers of
    // top-level folders whose listing may be incomplete) gain items but stay unlisted.
    Changed fillWorkingSet(const std::string& drive, const std::vector<std::shared_ptr<fileprovider::Item>>& items,
                           const std::set<std::string>& partialTops);
    // The same a batch at a time, so that nobody holds the whole drive's records at once: each
    // batch's items are taken at once, folders get their new children at the end (an item may
    // move from one folder to another between two batches). A working set that fails half way
    // is abandoned: what only it reached goes.
    struct WorkingSetFill {
        std::string drive;
        const Reading* reading = nullptr;
        std::vector<std::pair<uint64_t, uint64_t>> placed;      // (folder, item)
        std::vector<std::pair<std::string, uint64_t>> unplaced; // (folder's identifier, item)
        std::vector<uint64_t> folders;
        Changed changed;
    };
    WorkingSetFill startWorkingSet(const std::string& drive, const Reading* reading = nullptr) const {
        return {drive, reading, {}, {}, {}, {}};
    }
    void fillWorkingSet(WorkingSetFill& fill, const std::vector<std::shared_ptr<fileprovider::Item>>& items);
    Changed finishWorkingSet(WorkingSetFill fill, const std::set<std::string>& partialTops);
    void abandonWorkingSet(const WorkingSetFill& fill);
    // Changes of a drive since the last working set: `updated` items (new ones join their folder
    // when it was listed or seen), `deleted` identifiers leave theirs.
    Changed applyChanges(const std::string& drive, const std::vector<std::shared_ptr<fileprovider::Item>>& updated,
                         const std::vector<fileprovider::ItemIdentifier>& deleted, const Reading* reading = nullptr);
    // The folders under `tops` (identifiers of top-level folders, themselves included) that were
    // never listed on their own, in the order a walk of the drive meets them.
    std::vector<uint64_t> unlistedFolders(const std::string& drive, const std::set<std::string>& tops) const;
    // Folders under `top` that were listed on their own count as unlisted again (a top the
    // working set gives only in part has no other way to learn of changes).
    void expireBelow(const std::string& drive, const std::string& top);
    // A newer record of one item (after a download), keeping its place.
    void update(uint64_t ino, const fileprovider::Item& item, const Reading* reading = nullptr);
    // Changes the mount made itself, shown at once without waiting for a listing.
    // A file that exists only here so far (being written, or its upload failed): listed in
    // `folder` under `name` until it is bound to the phone's item or removed; listings taken
    // meanwhile keep it. 0 when `folder` is unknown.
    uint64_t addLocal(uint64_t folder, const std::string& name);
    // The phone's record of a local file (its identifier and the name the phone really gave it),
    // or a newer record of an existing item after a change.
    void bind(uint64_t ino, const std::shared_ptr<fileprovider::Item>& item);
    // The inode now stands for `item`, listed in `folder` under the item's name (a rename: the
    // kernel keeps the source's inode for the new name).
    void moveTo(uint64_t ino, uint64_t folder, const std::shared_ptr<fileprovider::Item>& item);
    // A new item of `folder` (a created folder, or a file renamed into place).
    NodeInfo add(uint64_t folder, const std::shared_ptr<fileprovider::Item>& item);
    // `name` leaves the folder's listing.
    void remove(uint64_t folder, const std::string& name);
    struct Child {
        uint64_t parent = 0;
        std::string name;
        bool local = false;
    };
    std::optional<Child> child(uint64_t ino) const;
    // "Drive/Folder/name": where the inode is seen, relative to the mount point.
    std::string pathOf(uint64_t ino) const;

    // The drive root's own record (its capabilities decide its mode).
    void setDriveRootItem(const std::string& drive, const std::shared_ptr<fileprovider::Item>& item);

    // The content version whose pages the kernel may keep for `ino`; returns the previous one.
    std::string exchangeKernelVersion(uint64_t ino, const std::string& version);

    std::size_t size() const;
    // Room for `items` more nodes of `drive`: the tables of a drive an earlier mount saw big are
    // sized once, instead of growing (each step rehashing every item under the lock) while its
    // listings come in.
    void reserve(const std::string& drive, std::size_t items);
    // The phone's items of a drive that the mount knows now (not its root, nothing local), handed
    // to `take` a batch at a time: a big drive's are never all made at once.
    using TakeItems = std::function<void(std::vector<std::shared_ptr<fileprovider::Item>>&&)>;
    void items(const std::string& drive, const TakeItems& take) const;

    // The kernel was given `ino` in an entry (a lookup, create, mkdir or readdirplus) / forgot
    // `count` of them.
    void remember(uint64_t ino);
    void remember(const std::vector<uint64_t>& inos); // one lock for a whole listing's entries
    void forget(uint64_t ino, uint64_t count);

  private:
    // When a folder was listed or seen: a time point, or none.
    class Stamp {
      public:
        using Time = std::chrono::steady_clock::time_point;
        explicit operator bool() const { return at_ != none; }
        Time operator*() const { return Time(Time::duration(at_)); }
        Stamp& operator=(Time time) {
            at_ = time.time_since_epoch().count();
            return *this;
        }
        void reset() { at_ = none; }

      private:
        static constexpr Time::rep none = std::numeric_limits<Time::rep>::min();
        Time::rep at_ = none;
    };

    // A string kept long and seldom changed, behind one pointer where a std::string spends 32
    // bytes: a file's node keeps two. Its length goes before its characters (one byte under 255,
    // else nine), so it may hold any byte; the characters stay put until it changes.
    class Text {
      public:
        Text() = default;
        Text& operator=(std::string_view text);
        std::string_view view() const;
        std::string str() const { return std::string(view()); }
        bool empty() const { return !data_; }

      private:
        std::unique_ptr<char[]> data_; // none when empty
    };

    // What only a folder has; most nodes are files and go without.
    struct FolderPart {
        ChildNames children; // name → inode
        Stamp listedAt;
        Stamp seenAt; // children known, maybe not all
    };

    // Laid out tight, as a big drive keeps one per item: what the kernel is shown is built from
    // these fields when copied out (the inode number is the table's key).
    struct Node {
        const std::string* drive = &noDrive; // a key of byKey_; noDrive for the mount's root
        Text identifier;                     // its key in its drive's index
        Text contentVersion;
        ShortName name;
        uint64_t parent = 0;
        int64_t size = 0;
        std::chrono::system_clock::time_point modified{};
        uint64_t lookups = 0;             // entries the kernel holds
        std::unique_ptr<FolderPart> part; // once it was listed or given a child
        uint32_t capabilities = 0;
        bool folder = true;
        bool writable = false; // the item lets things be added (folders) or changed (files)
        bool known = false;    // taken from an item of the phone at least once
        bool local = false;    // not on the phone (yet)
    };

    // A drive's identifiers → inodes. The identifiers are the nodes' own, read back through
    // identifierOf; a node leaves its drive's index before its identifier changes or it goes.
    using Index = IdentifierIndex;
    auto identifierOf() const {
        return [this](uint64_t ino) {
            auto it = nodes_.find(ino);
            return it == nodes_.end() ? std::string_view() : it->second.identifier.view();
        };
    }

    static const std::string noDrive;
    static const FolderPart noPart;
    static const FolderPart& partOf(const Node& node) { return node.part ? *node.part : noPart; }
    static FolderPart& makePart(Node& node);
    static Place placeOf(const Node& node) { return {*node.drive, node.identifier.str()}; }
    static NodeInfo infoOf(uint64_t ino, const Node& node, bool version = true);
    // What a node takes of an item, read from it before the lock: its accessors build strings,
    // parse dates and look up types, and a listing brings thousands of items at once.
    struct Incoming {
        explicit Incoming(const fileprovider::Item& item);
        std::string identifier;
        std::string parent;
        std::string name;
        bool folder;
        bool writable;
        int64_t size;
        std::optional<std::chrono::system_clock::time_point> modified; // none: the node's stays
        std::string contentVersion;
        uint32_t capabilities;
    };
    static std::vector<Incoming> incoming(const std::vector<std::shared_ptr<fileprovider::Item>>& items);
    // The node now shows `item` (not its place: that is the caller's); true when what the kernel
    // is shown of it changed.
    static bool take(Node& node, const Incoming& item);
    std::shared_ptr<fileprovider::Item> itemLocked(const Node& node) const;
    uint64_t findLocked(const std::string& drive, const std::string& identifier) const;
    void unindexLocked(const Node& node, uint64_t ino);
    // Takes `item` into its node; notes in `changed` when what the kernel knows of it changed.
    uint64_t refreshLocked(const std::string& drive, const Incoming& item, Changed& changed);
    // The folder's children become `children`; names that now mean something else go in `changed`,
    // the nodes it no longer lists in `left`.
    void replaceChildrenLocked(uint64_t folder, std::map<std::string, uint64_t> children, const Reading* reading,
                               Changed& changed, std::vector<uint64_t>& left);
    bool freshLocked(const Node& node) const;
    bool recent(std::chrono::steady_clock::time_point when) const;
    // The drive's entry of byKey_ (its name, kept there, and its index), made when missing.
    std::pair<const std::string, Index>& indexLocked(const std::string& drive);
    uint64_t inoFor(const std::string& drive, const std::string& identifier);
    // Local files of the folder that `children` (a new listing) lacks are kept in it, and so are
    // the items the mount changed since `reading` began.
    void keepLocal(const Node& folder, std::map<std::string, uint64_t>& children, const Reading* reading) const;
    void keepLocal(const Node& folder, ChildNames& children, const Reading* reading) const;
    // Whether a new listing that lacks the node keeps it: local, or changed here since `reading`.
    bool keptLocked(uint64_t ino, const Reading* reading) const;
    // The mount changed the item itself: listings under way leave it as it is now.
    void changedHereLocked(std::string_view drive, std::string_view identifier);
    // Whether the mount changed the item since `reading` began.
    bool newerLocked(const Reading* reading, std::string_view drive, std::string_view identifier) const;
    static std::string changeKey(std::string_view drive, std::string_view identifier);
    uint64_t nodeFor(const std::string& drive, const Incoming& item, uint64_t parent);
    // Drops `ino` when the kernel holds none of it, its folder does not list it and, a folder,
    // it lists nothing.
    void dropIfUnheldLocked(uint64_t ino);

    const std::chrono::steady_clock::duration freshFor_;
    mutable std::mutex mutex_;
    uint64_t next_ = rootIno + 1;
    uint64_t nextLocal_ = 0;
    std::unordered_map<uint64_t, Node> nodes_;
    // Drive → identifier → inode.
    std::unordered_map<std::string, Index> byKey_;
    // Only files the kernel has read keep one.
    std::unordered_map<uint64_t, std::string> kernelVersions_;
    // The mount's own changes, counted; of those made while a listing was under way, the last
    // count of each item ("drive\0identifier"), kept as long as a listing older than it is.
    uint64_t changesHere_ = 0;
    std::multiset<uint64_t> readings_; // where each listing under way began
    std::unordered_map<std::string, uint64_t> changedHere_;
};

} // namespace zinth::fuse
