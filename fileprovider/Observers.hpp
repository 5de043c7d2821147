#pragma once
// What the extension reports to during enumeration. Every enumeration ends with exactly one
// finishing call (finishEnumerating... or finishEnumeratingWithError).

#include "fileprovider/Item.hpp"
#include "fileprovider/ItemIdentifier.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace fileprovider {

class EnumerationObserver {
  public:
    virtual ~EnumerationObserver() = default;
    virtual void didEnumerateItems(std::vector<std::shared_ptr<Item>> items) = 0;
    // Nothing: there are no more pages.
    virtual void finishEnumeratingUpToPage(std::optional<Page> nextPage) = 0;
    virtual void finishEnumeratingWithError(std::exception_ptr error) = 0;
};

class ChangeObserver {
  public:
    virtual ~ChangeObserver() = default;
    virtual void didUpdateItems(std::vector<std::shared_ptr<Item>> items) = 0;
    virtual void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> identifiers) = 0;
    virtual void finishEnumeratingChangesUpToSyncAnchor(SyncAnchor anchor, bool moreComing) = 0;
    virtual void finishEnumeratingWithError(std::exception_ptr error) = 0;
};

// Optional, for observers of either kind: an observer that also derives from this is told,
// before the finishing call, which folders the storage listed only in part. Items below them
// that were not enumerated may still exist; nothing below them was reported deleted.
class PartialListingObserver {
  public:
    virtual ~PartialListingObserver() = default;
    virtual void didListInPart(std::vector<ItemIdentifier> folders) = 0;
};

// Optional, for enumeration observers: an observer that also derives from this is given each
// folder whole, every entry the storage holds, where the framework's own observers get what the
// storage sends at once. Items below the working set are always listed whole.
class WholeFolderObserver {
  public:
    virtual ~WholeFolderObserver() = default;
};

// Optional, for enumeration observers: an observer that also derives from this takes the working
// set in pieces, several didEnumerateItems calls as the storage's pages come, where the
// framework's own observers get it in one call once it is all in. A big drive's records are
// then never all held at once.
class PiecewiseObserver {
  public:
    virtual ~PiecewiseObserver() = default;
};

} // namespace fileprovider
