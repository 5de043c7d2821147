#pragma once
// Lists a container of a phone drive, and for the working set (the whole drive) reports what
// changed since a sync anchor by comparing a fresh listing with a stored snapshot.
//
// Subtleties:
// - Folders are listed in one piece: one didEnumerateItems call (also when empty), never a next
//   page. A folder holds what the storage sends at once, unless the observer is a
//   WholeFolderObserver (the hosts' listings): then every page the storage has. The working set
//   is always listed whole, in one call once it is all in and recorded; a PiecewiseObserver (the
//   hosts' again) gets one call for the tops and one for each piece the storage sends, so that
//   neither side holds the records of a big drive all at once, and the snapshot is recorded
//   after the last.
// - Only the working set has changes; every other container answers at once with the anchor
//   it was given. Answers that need no backend (trash, other containers, an unknown anchor) are
//   given on the caller's thread; everything else runs in a detached task.
// - A failed listing records nothing, so an unreachable phone never makes items look deleted.
// - Neither does a listing the storage cut short: paths below a top listed only in part that
//   the earlier snapshot knew keep their old versions in the new snapshot and are not reported
//   deleted. Observers that are PartialListingObservers learn which folders were cut short.
// - The enumerator keeps no state of its own: anchors and snapshots live in the shared store.
// - The working set is worked on as its listings come in (one per top from the relay): items,
//   snapshot versions and the comparison with the old snapshot are made for one listing while
//   the others are still on their way, so little is left to do when the last one arrives. An
//   entry the old snapshot holds with the same version is compared without making an item. A
//   listing equal to the snapshot it was compared with keeps that snapshot and its anchor
//   (Snapshots::renew) instead of being sorted and digested again.

#include "extension/PhoneBackend.hpp"
#include "extension/PhoneItem.hpp"
#include "extension/Snapshots.hpp"

#include "ArvexKit/FileEntry.hpp"
#include "ArvexKit/PhoneDrive.hpp"
#include "fileprovider/Enumerator.hpp"

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace zinth {

class PhoneEnumerator : public fileprovider::Enumerator, public std::enable_shared_from_this<PhoneEnumerator> {
  public:
    // The drive and the backend to use, found anew on every call; may throw.
    using Current = std::function<std::pair<arvex::PhoneDrive, std::shared_ptr<PhoneBackend>>()>;

    PhoneEnumerator(fileprovider::ItemIdentifier container, std::shared_ptr<Snapshots> snapshots, Current current);

    const fileprovider::ItemIdentifier& container() const { return container_; }

    void invalidate() override;
    void enumerateItems(std::shared_ptr<fileprovider::EnumerationObserver> observer,
                        fileprovider::Page startingAt) override;
    void enumerateChanges(std::shared_ptr<fileprovider::ChangeObserver> observer,
                          fileprovider::SyncAnchor from) override;
    void currentSyncAnchor(std::function<void(std::optional<fileprovider::SyncAnchor>)> completionHandler) override;

    // Every item of the drive: the tops, then whatever lies below them. Blocks; may throw.
    std::vector<std::shared_ptr<PhoneItem>> workingSetItems() const;
    // The same, with the tops the storage listed only in part.
    struct WorkingSet {
        std::vector<std::shared_ptr<PhoneItem>> items;
        std::vector<std::string> partialTops;
    };
    WorkingSet workingSet() const;
    // Items for the entries the drive shows, in the entries' order.
    static std::vector<std::shared_ptr<PhoneItem>> items(std::vector<arvex::FileEntry> entries,
                                                         const arvex::PhoneDrive& drive);
    static std::vector<std::shared_ptr<PhoneItem>> items(std::vector<arvex::FileEntry> entries,
                                                         const std::shared_ptr<const arvex::PhoneDrive>& drive);

  private:
    // The working set as listed, compared with `old` when given. An entry `old` holds with the
    // same version gets no item: a quiet drive's poll then makes none, and its memory stays flat.
    struct Survey {
        static constexpr std::size_t noItem = -1;
        // Each listed path in listing order: its entry in `old` (when there), and its item in
        // set.items (unless `old` holds it with the same version).
        struct Seen {
            const Snapshots::Versions::value_type* old;
            std::size_t item;
        };
        WorkingSet set;                    // compared with `old`: only the new and the changed items
        std::vector<std::string> versions; // snapshot version of each of set.items
        std::vector<Seen> seen;
        Snapshots::Pairs handed; // handed on as listed: every path and version, no items
        // Handed on: which entries of `old` the listing showed with the same version, by their
        // place in it (a bit each, where `seen` would take 16 bytes), and how many. record() is
        // given `old` as `earlier`.
        std::vector<bool> kept;
        std::size_t keptCount = 0;
    };
    using Hand = std::function<void(std::vector<std::shared_ptr<fileprovider::Item>>&&)>;

    std::shared_ptr<const PhoneEnumerator> retained() const;
    // With `hand`, every item goes to it a piece at a time instead of into the survey, and what
    // `old` (when given) holds with the same version is only marked in `kept`.
    Survey survey(const Snapshots::Versions* old, const Hand* hand = nullptr) const;
    void listChanges(const std::shared_ptr<fileprovider::ChangeObserver>& observer,
                     const fileprovider::SyncAnchor& from,
                     const std::shared_ptr<const Snapshots::Versions>& snapshot) const;
    // Records the working set; paths of `earlier` below its partial tops that it lacks are
    // carried over with their earlier versions.
    fileprovider::SyncAnchor record(Survey& survey, const Snapshots::Versions& earlier) const;
    // The same for a working set listed without comparing, carrying over from the latest snapshot.
    fileprovider::SyncAnchor recordListed(Survey& survey) const;
    // Whether the latest snapshot shows the container with more entries than one plain page and
    // nothing below its subfolders: a listing with everything below it is then cheaper.
    bool flatBefore() const;
    // The same for a working set handed on in pieces and compared with `old`, the snapshot of
    // `latest`: a listing equal to it keeps it and its anchor.
    fileprovider::SyncAnchor recordHanded(Survey& survey, const std::optional<fileprovider::SyncAnchor>& latest,
                                          const std::shared_ptr<const Snapshots::Versions>& old) const;

    fileprovider::ItemIdentifier container_;
    std::shared_ptr<Snapshots> snapshots_;
    Current current_;
};

} // namespace zinth
