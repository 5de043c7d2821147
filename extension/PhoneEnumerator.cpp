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
    for (auto& top : drive.tops()) items.push_back(std::make_shared<PhoneItem>(std::move(top), std::nullopt, drive));
    return items;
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
    auto [drive, backend] = current_();
    auto all = topItems(drive);
    auto below = items(backend->listAll(drive.tops()), drive);
    all.insert(all.end(), std::make_move_iterator(below.begin()), std::make_move_iterator(below.end()));
    return all;
}

void PhoneEnumerator::enumerateItems(std::shared_ptr<fileprovider::EnumerationObserver> observer,
                                     fileprovider::Page) {
    if (container_ == fileprovider::trashContainer) {
        observer->finishEnumeratingUpToPage(std::nullopt);
        return;
    }
    platform::detach([self = retained(), observer] {
        std::vector<std::shared_ptr<PhoneItem>> items;
        try {
            if (self->container_ == fileprovider::workingSet) {
                items = self->workingSetItems();
                self->snapshots_->record(items);
            } else {
                auto [drive, backend] = self->current_();
                items = self->container_ == fileprovider::rootContainer ? topItems(drive)
                                                                        : PhoneEnumerator::items(backend->list(self->container_), drive);
            }
        } catch (...) {
            observer->finishEnumeratingWithError(FileProviderExtension::fileProviderError(std::current_exception()));
            return;
        }
        observer->didEnumerateItems(asItems(items));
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
    platform::detach([self = retained(), observer, old = std::move(*old)] { self->listChanges(observer, old); });
}

void PhoneEnumerator::listChanges(const std::shared_ptr<fileprovider::ChangeObserver>& observer,
                                  const Snapshots::Versions& old) const {
    std::vector<std::shared_ptr<PhoneItem>> updated;
    std::vector<fileprovider::ItemIdentifier> deleted;
    fileprovider::SyncAnchor anchor;
    try {
        auto items = workingSetItems();
        std::unordered_set<std::string> present;
        present.reserve(items.size());
        for (const auto& item : items) {
            present.insert(item->path());
            auto known = old.find(item->path());
            if (known == old.end() || known->second != item->snapshotVersion()) updated.push_back(item);
        }
        for (const auto& [path, version] : old) {
            if (!present.contains(path)) deleted.push_back(path.empty() ? fileprovider::rootContainer : path);
        }
        anchor = snapshots_->record(items);
    } catch (...) {
        observer->finishEnumeratingWithError(FileProviderExtension::fileProviderError(std::current_exception()));
        return;
    }
    if (!updated.empty()) observer->didUpdateItems(asItems(updated));
    if (!deleted.empty()) observer->didDeleteItemsWithIdentifiers(std::move(deleted));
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
    platform::detach([self = retained(), completionHandler = std::move(completionHandler)] {
        std::optional<fileprovider::SyncAnchor> anchor;
        try {
            anchor = self->snapshots_->record(self->workingSetItems());
        } catch (...) {
            // The framework simply gets no anchor and asks again later.
        }
        completionHandler(std::move(anchor));
    });
}

} // namespace zinth
