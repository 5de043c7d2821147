#pragma once
#include "fileprovider/ItemIdentifier.hpp"
#include "fileprovider/Observers.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace fileprovider {

inline const Page initialPageSortedByDate = "initial-page-by-date";
inline const Page initialPageSortedByName = "initial-page-by-name";

// Enumeration calls return at once; the answer comes later through the observer, from the
// enumerator's own task.
class Enumerator {
  public:
    virtual ~Enumerator() = default;
    virtual void invalidate() = 0;
    virtual void enumerateItems(std::shared_ptr<EnumerationObserver> observer, Page startingAt) = 0;
    virtual void enumerateChanges(std::shared_ptr<ChangeObserver> observer, SyncAnchor from) = 0;
    virtual void currentSyncAnchor(std::function<void(std::optional<SyncAnchor>)> completionHandler) = 0;
};

} // namespace fileprovider
