#include "extension/PhoneEnumerator.hpp"

#include "extension/FileProviderExtension.hpp"

#include "fileprovider/FileProviderError.hpp"
#include "platform/Task.hpp"

#include <unordered_set>

namespace zinth {

using fileprovider::FileProviderError;

namespace {

std::vector<std::shared_ptr<fileprovider::Item>> asItems(const std::vector<std::shared_ptr<PhoneItem>>& items) {
    return {items.begin(), items.end()};
}

std::vector<std::shared_ptr<PhoneItem>> topItems(const arvex::PhoneDrive& drive) {
    std::vector<std::shared_ptr<PhoneItem>> items;
    for (auto& top : drive.tops())
        items.push_back(std::make_shared<PhoneItem>(std::move(top), std::nullopt, drive));
    return items;
}

// Whether `path` lies below one of `folders`.
bool below(const std::string& path, const std::vector<std::string>& folders) {
    for (const auto& folder : folders) {
        if (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/') return true;
    }
    return false;
}

// Runs `work` detached; when no thread can be started, the observer still gets its one
// finishing call, with that error.
template <class Observer, class Work> void startOrFail(const std::shared_ptr<Observer>& observer, Work&& work) {
    try {
        platform::detach(std::forward<Work>(work));
    } catch (...) {
        observer->finishEnumeratingWithError(FileProviderExtension::fileProviderError(std::current_exception()));
    }
}

// Observers that want to know hear which folders were cut short.
template <class Observer> void tellPartial(Observer& observer, const std::vector<std::string>& folders) {
    auto* partial = dynamic_cast<fileprovider::PartialListingObserver*>(&observer);
    if (partial && !folders.empty()) partial->didListInPart({folders.begin(), folders.end()});
}

// What the latest snapshot knew, to carry forward what a partial listing left out.
Snapshots::Versions latestVersions(const Snapshots& snapshots) {
    if (auto anchor = snapshots.latestAnchor()) {
        if (auto versions = snapshots.versions(*anchor)) return std::move(*versions);
    }
    return {};
}

} // namespace

PhoneEnumerator::PhoneEnumerator(fileprovider::ItemIdentifier container, std::shared_ptr<Snapshots> snapshots,
                                 Current current)
    : container_(std::move(container)), snapshots_(std::move(snapshots)), current_(std::move(current)) {}

std::shared_ptr<const PhoneEnumerator> PhoneEnumerator::retained() const {
    if (auto self = weak_from_this().lock()) return self;
    return std::make_shared<PhoneEnumerator>(container_, snapshots_, current_);
}

void PhoneEnumerator::invalidate() {}

std::vector<std::shared_ptr<PhoneItem>> PhoneEnumerator::items(const std::vector<arvex::FileEntry>& entries,
                                                               const arvex::PhoneDrive& drive) {
    std::vector<std::shared_ptr<PhoneItem>> items;
    items.reserve(entries.size());
    for (const auto& entry : entries) {
        if (!entry.path || !drive.shows(*entry.path)) continue;
        items.push_back(std::make_shared<PhoneItem>(*entry.path, entry, drive));
    }
    return items;
}

std::vector<std::shared_ptr<PhoneItem>> PhoneEnumerator::workingSetItems() const {
    return workingSet().items;
}

PhoneEnumerator::WorkingSet PhoneEnumerator::workingSet() const {
    auto [drive, backend] = current_();
    WorkingSet set{topItems(drive), {}};
    auto listing = backend->listAllNotingGaps(drive.tops());
    auto below = items(listing.entries, drive);
    set.items.insert(set.items.end(), std::make_move_iterator(below.begin()), std::make_move_iterator(below.end()));
    set.partialTops = std::move(listing.partial);
    return set;
}

fileprovider::SyncAnchor PhoneEnumerator::record(const WorkingSet& set, const Snapshots::Versions& earlier) const {
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(set.items.size());
    std::unordered_set<std::string> present;
    for (const auto& item : set.items) {
        pairs.emplace_back(item->path(), item->snapshotVersion());
        present.insert(item->path());
    }
    if (!set.partialTops.empty()) {
        for (const auto& [path, version] : earlier) {
            if (present.contains(path) || !below(path, set.partialTops)) continue;
            pairs.emplace_back(path, version);
        }
    }
    return snapshots_->record(pairs);
}

void PhoneEnumerator::enumerateItems(std::shared_ptr<fileprovider::EnumerationObserver> observer, fileprovider::Page) {
    if (container_ == fileprovider::trashContainer) {
        observer->finishEnumeratingUpToPage(std::nullopt);
        return;
    }
    startOrFail(observer, [self = retained(), observer] {
        std::vector<std::shared_ptr<PhoneItem>> items;
        std::vector<std::string> partial;
        try {
            if (self->container_ == fileprovider::workingSet) {
                auto set = self->workingSet();
                self->record(set, set.partialTops.empty() ? Snapshots::Versions() : latestVersions(*self->snapshots_));
                items = std::move(set.items);
                partial = std::move(set.partialTops);
            } else {
                auto [drive, backend] = self->current_();
                if (self->container_ == fileprovider::rootContainer) {
                    items = topItems(drive);
                } else {
                    auto listing = backend->listNotingGaps(self->container_);
                    items = PhoneEnumerator::items(listing.entries, drive);
                    partial = std::move(listing.partial);
                }
            }
        } catch (...) {
            observer->finishEnumeratingWithError(FileProviderExtension::fileProviderError(std::current_exception()));
            return;
        }
        observer->didEnumerateItems(asItems(items));
        tellPartial(*observer, partial);
        observer->finishEnumeratingUpToPage(std::nullopt);
    });
}

void PhoneEnumerator::enumerateChanges(std::shared_ptr<fileprovider::ChangeObserver> observer,
                                       fileprovider::SyncAnchor from) {
    if (container_ != fileprovider::workingSet) {
        observer->finishEnumeratingChangesUpToSyncAnchor(std::move(from), false);
        return;
    }
    auto old = snapshots_->versions(from);
    if (!old) {
        observer->finishEnumeratingWithError(
            std::make_exception_ptr(FileProviderError::fileProvider(FileProviderError::syncAnchorExpired)));
        return;
    }
    startOrFail(observer, [self = retained(), observer, old = std::move(*old)] { self->listChanges(observer, old); });
}

void PhoneEnumerator::listChanges(const std::shared_ptr<fileprovider::ChangeObserver>& observer,
                                  const Snapshots::Versions& old) const {
    std::vector<std::shared_ptr<PhoneItem>> updated;
    std::vector<fileprovider::ItemIdentifier> deleted;
    std::vector<std::string> partial;
    fileprovider::SyncAnchor anchor;
    try {
        auto set = workingSet();
        std::unordered_set<std::string> present;
        present.reserve(set.items.size());
        for (const auto& item : set.items) {
            present.insert(item->path());
            auto known = old.find(item->path());
            if (known == old.end() || known->second != item->snapshotVersion()) updated.push_back(item);
        }
        for (const auto& [path, version] : old) {
            // A path a partial listing left out is not known to be gone.
            if (present.contains(path) || below(path, set.partialTops)) continue;
            deleted.push_back(path.empty() ? fileprovider::rootContainer : path);
        }
        anchor = record(set, old);
        partial = std::move(set.partialTops);
    } catch (...) {
        observer->finishEnumeratingWithError(FileProviderExtension::fileProviderError(std::current_exception()));
        return;
    }
    if (!updated.empty()) observer->didUpdateItems(asItems(updated));
    if (!deleted.empty()) observer->didDeleteItemsWithIdentifiers(std::move(deleted));
    tellPartial(*observer, partial);
    observer->finishEnumeratingChangesUpToSyncAnchor(std::move(anchor), false);
}

void PhoneEnumerator::currentSyncAnchor(
    std::function<void(std::optional<fileprovider::SyncAnchor>)> completionHandler) {
    if (container_ != fileprovider::workingSet) {
        completionHandler(std::nullopt);
        return;
    }
    if (auto latest = snapshots_->latestAnchor()) {
        completionHandler(std::move(latest));
        return;
    }
    auto answer = std::make_shared<decltype(completionHandler)>(std::move(completionHandler));
    try {
        platform::detach([self = retained(), answer] {
            std::optional<fileprovider::SyncAnchor> anchor;
            try {
                auto set = self->workingSet();
                anchor = self->record(set, set.partialTops.empty() ? Snapshots::Versions()
                                                                   : latestVersions(*self->snapshots_));
            } catch (...) {
                // The framework simply gets no anchor and asks again later.
            }
            (*answer)(std::move(anchor));
        });
    } catch (...) {
        // No thread to compute it on: no anchor, as for any failure.
        (*answer)(std::nullopt);
    }
}

} // namespace zinth
