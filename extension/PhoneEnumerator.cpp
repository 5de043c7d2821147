/*
 * Lists a phone drive's containers for file-provider observers and works out what changed in the
 * whole drive by comparing a fresh listing with a stored snapshot. For the working set, survey()
 * lists and compares, then a record function stores the result and yields an anchor; the finishing
 * call comes after that. The root is answered from the drive's tops alone, and other folders go
 * straight to the backend without recording anything. Backend work runs in detached tasks that
 * share ownership of the enumerator, and listing errors are caught inside the task and turned into
 * an error finish or an empty anchor.
 */
#include "extension/PhoneEnumerator.hpp"

#include "extension/FileProviderExtension.hpp"

#include "ArvexKit/Router.hpp"

#include "fileprovider/FileProviderError.hpp"
#include "platform/Task.hpp"

#include <algorithm>
#include <functional>
#include <unordered_set>

namespace zinth {

using fileprovider::FileProviderError;

namespace {

// A vector of derived pointers does not convert to a vector of base pointers, so a new vector is
// built; the items themselves are shared, not copied.
std::vector<std::shared_ptr<fileprovider::Item>> asItems(const std::vector<std::shared_ptr<PhoneItem>>& items) {
    return {items.begin(), items.end()};
}

// No file entry is passed, so a top's item rests on its path and the drive alone and is made
// without asking the storage.
std::vector<std::shared_ptr<PhoneItem>> topItems(const std::shared_ptr<const arvex::PhoneDrive>& drive) {
    std::vector<std::shared_ptr<PhoneItem>> items;
    for (auto& top : drive->tops())
        items.push_back(std::make_shared<PhoneItem>(std::move(top), std::nullopt, drive));
    return items;
}

// Whether `path` lies below one of `folders`.
bool below(std::string_view path, const std::vector<std::string>& folders) {
    for (const auto& folder : folders) {
        // The slash check keeps "DCIM2/a.jpg" from counting as below "DCIM", and the size check
        // keeps a folder from counting as below itself.
        if (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/') return true;
    }
    return false;
}

// Runs `work` detached; when no thread can be started, the observer still gets its one
// finishing call, with that error.
template <class Observer, class Work> void startOrFail(const std::shared_ptr<Observer>& observer, Work&& work) {
    // Only a failed start is caught here. What goes wrong later, in the running task, has to be
    // caught by the work itself.
    try {
        platform::detach(std::forward<Work>(work));
    } catch (...) {
        observer->finishEnumeratingWithError(FileProviderExtension::fileProviderError(std::current_exception()));
    }
}

// Observers that want to know hear which folders were cut short.
template <class Observer> void tellPartial(Observer& observer, const std::vector<std::string>& folders) {
    // This is a cast to a side interface: an observer that does not implement it gives null and is
    // simply not told.
    auto* partial = dynamic_cast<fileprovider::PartialListingObserver*>(&observer);
    if (partial && !folders.empty()) partial->didListInPart({folders.begin(), folders.end()});
}

// What the latest snapshot knew, to carry forward what a partial listing left out.
std::shared_ptr<const Snapshots::Versions> latestVersions(Snapshots& snapshots) {
    // An anchor alone is not enough, since its snapshot may not be had any more. The result is
    // never null, so callers may dereference it; an empty one just carries nothing forward.
    if (auto anchor = snapshots.latestAnchor()) {
        if (auto versions = snapshots.shared(*anchor)) return versions;
    }
    return std::make_shared<const Snapshots::Versions>();
}

} // namespace

PhoneEnumerator::PhoneEnumerator(fileprovider::ItemIdentifier container, std::shared_ptr<Snapshots> snapshots,
                                 Current current)
    : container_(std::move(container)), snapshots_(std::move(snapshots)), current_(std::move(current)) {}

// A detached task must not outlive its enumerator. When no shared_ptr owns this object there is
// nothing to lock, so a twin with the same container, store and drive source does the work
// instead.
std::shared_ptr<const PhoneEnumerator> PhoneEnumerator::retained() const {
    if (auto self = weak_from_this().lock()) return self;
    return std::make_shared<PhoneEnumerator>(container_, snapshots_, current_);
}

// Work under way is not stopped: a detached task holds its own reference and goes on to its
// finishing call.
void PhoneEnumerator::invalidate() {}

// Copies the drive once, into a block that all the items then share.
std::vector<std::shared_ptr<PhoneItem>> PhoneEnumerator::items(std::vector<arvex::FileEntry> entries,
                                                               const arvex::PhoneDrive& drive) {
    return items(std::move(entries), std::make_shared<const arvex::PhoneDrive>(drive));
}

std::vector<std::shared_ptr<PhoneItem>> PhoneEnumerator::items(std::vector<arvex::FileEntry> entries,
                                                               const std::shared_ptr<const arvex::PhoneDrive>& drive) {
    // One block for all of a listing's items, each handed out as a pointer into it: a big
    // folder's thousands of allocations queued for the allocator's locks beside the other
    // listings under way. Nothing keeps a listing's items for long, so the block goes with them.
    auto block = std::make_shared<std::vector<PhoneItem>>();
    block->reserve(entries.size());
    for (auto& entry : entries) {
        if (!entry.path || !drive->shows(*entry.path)) continue;
        // The path is taken out first so that the item does not hold it twice. A moved-from
        // optional still counts as set, hence the reset before the entry is passed on.
        std::string path = std::move(*entry.path);
        entry.path.reset();
        block->emplace_back(std::move(path), std::move(entry), drive);
    }
    // Pointers into the block are taken only once it is full, so growth cannot leave them
    // dangling. Each shares the block's ownership, so a single surviving item keeps the whole
    // block alive.
    std::vector<std::shared_ptr<PhoneItem>> items;
    items.reserve(block->size());
    for (auto& item : *block)
        items.emplace_back(block, &item);
    return items;
}

std::vector<std::shared_ptr<PhoneItem>> PhoneEnumerator::workingSetItems() const {
    return workingSet().items;
}

// With no old snapshot every shown path gets an item. Nothing is recorded, so the stored anchors
// stay as they are.
PhoneEnumerator::WorkingSet PhoneEnumerator::workingSet() const {
    return std::move(survey(nullptr).set);
}

// Without `hand`, paths go through see() into `seen`, `set.items` and `versions`; with it, they go
// through note() into `kept` and `handed`, and the items leave at once. The result may point into
// `old` or hold positions in it, so `old` must stay alive and unchanged until the survey is
// recorded.
PhoneEnumerator::Survey PhoneEnumerator::survey(const Snapshots::Versions* old, const Hand* hand) const {
    // Named, not a structured binding: clang 14 refuses to capture one in a lambda.
    auto current = current_();
    const auto drive = std::make_shared<const arvex::PhoneDrive>(std::move(current.first));
    const auto& backend = current.second;
    Survey survey;
    // Notes a listed path; true when it needs an item, which the caller appends next.
    auto see = [&](const std::string& path, std::string&& version) {
        const Snapshots::Versions::value_type* known = nullptr;
        if (old) {
            if (auto found = old->find(path); found != old->end()) {
                known = &*found;
                // Say `old` has A and B at v1 and the listing shows A v1, B v2 and C v1. Then
                // `seen` becomes {A, noItem}, {B, 0}, {null, 1}, and only B and C get items.
                if (found->second == version) {
                    survey.seen.push_back({known, Survey::noItem});
                    return false;
                }
            }
        }
        // This is the index the caller's next append will fill. `versions` grows in step with
        // `set.items`, so record() can read both with the same index; a skipped or doubled append
        // would pair paths with the wrong versions.
        survey.seen.push_back({known, survey.set.items.size()});
        survey.versions.push_back(std::move(version));
        return true;
    };
    if (hand) {
        // What `old` holds as it is now is kept by reference: a big drive's paths and versions are
        // then not held twice while it is listed.
        if (old) survey.kept.resize(old->size());
        auto note = [&](const std::string& path, std::string&& version) {
            if (old) {
                if (auto found = old->find(path); found != old->end() && found->second == version) {
                    const auto at = static_cast<std::size_t>(found - old->begin());
                    // A path listed twice is counted once, so `keptCount` equals the size of `old`
                    // only when every entry of it was seen unchanged.
                    if (!survey.kept[at]) ++survey.keptCount;
                    survey.kept[at] = true;
                    return;
                }
            }
            survey.handed.add(path, version);
        };
        std::vector<std::shared_ptr<fileprovider::Item>> tops;
        for (auto& top : topItems(drive)) {
            note(top->path(), top->snapshotVersion());
            tops.push_back(std::move(top));
        }
        (*hand)(std::move(tops));
        // A page is handed on a thousand items at a time: no more of them are held at once.
        constexpr std::size_t handful = 1000;
        // Pieces are taken on the calling thread, so the survey is filled without a lock.
        backend->listAllInPieces(drive->tops(), [&](PhoneBackend::Listing&& piece) {
            std::vector<std::shared_ptr<fileprovider::Item>> items;
            for (auto& entry : piece.entries) {
                if (!entry.path || !drive->shows(*entry.path)) continue;
                // Must come before the moves below, which empty the path and the entry that the
                // version is made from.
                note(*entry.path, PhoneItem::snapshotVersion(*entry.path, &entry, *drive));
                std::string path = std::move(*entry.path);
                entry.path.reset();
                items.push_back(std::make_shared<PhoneItem>(std::move(path), std::move(entry), drive));
                // The exchange leaves an empty vector to refill. A piece with 2,500 shown entries
                // goes out as 1,000, 1,000 and 500; one with exactly 2,000 leaves nothing for the
                // last call below.
                if (items.size() == handful) (*hand)(std::exchange(items, {}));
            }
            survey.set.partialTops.insert(survey.set.partialTops.end(), std::make_move_iterator(piece.partial.begin()),
                                          std::make_move_iterator(piece.partial.end()));
            // Swapping with an empty vector gives the memory back before the last batch is handed
            // on; clear() would keep the capacity.
            std::vector<arvex::FileEntry>().swap(piece.entries);
            if (!items.empty()) (*hand)(std::move(items));
        });
        return survey;
    }
    for (auto& top : topItems(drive)) {
        if (see(top->path(), top->snapshotVersion())) survey.set.items.push_back(std::move(top));
    }
    backend->listAllInPieces(drive->tops(), [&](PhoneBackend::Listing&& piece) {
        survey.seen.reserve(survey.seen.size() + piece.entries.size());
        // Without `old` every shown entry gets an item, so the piece's size is a fair bound. When
        // comparing, few may need one, and reserving for all would waste memory on a quiet drive.
        if (!old) {
            survey.set.items.reserve(survey.set.items.size() + piece.entries.size());
            survey.versions.reserve(survey.versions.size() + piece.entries.size());
        }
        for (auto& entry : piece.entries) {
            if (!entry.path || !drive->shows(*entry.path)) continue;
            if (!see(*entry.path, PhoneItem::snapshotVersion(*entry.path, &entry, *drive))) continue;
            std::string path = *entry.path;
            survey.set.items.push_back(std::make_shared<PhoneItem>(std::move(path), std::move(entry), drive));
        }
        survey.set.partialTops.insert(survey.set.partialTops.end(), std::make_move_iterator(piece.partial.begin()),
                                      std::make_move_iterator(piece.partial.end()));
    });
    return survey;
}

// Merges the survey's three sources: pairs handed on, entries of `earlier` marked as kept, and
// paths noted in `seen`. When `kept` is filled, `earlier` must be the very snapshot the survey was
// compared with, because the marks are positions in it. Uses up `handed`, so a survey can be
// recorded only once.
fileprovider::SyncAnchor PhoneEnumerator::record(Survey& survey, const Snapshots::Versions& earlier) const {
    Snapshots::Pairs pairs = std::move(survey.handed);
    pairs.reserve(pairs.size() + survey.seen.size() + survey.keptCount);
    for (std::size_t i = 0; i < survey.kept.size(); ++i) {
        if (!survey.kept[i]) continue;
        const auto& [path, version] = earlier.begin()[static_cast<std::ptrdiff_t>(i)];
        pairs.add(path, version);
    }
    // Unchanged paths have no item, so their pair comes from the old entry. The others are read
    // from `set.items`, which therefore must not be moved out before recording.
    for (const auto& seen : survey.seen) {
        if (seen.item == Survey::noItem)
            pairs.add(seen.old->first, seen.old->second);
        else
            pairs.add(survey.set.items[seen.item]->path(), survey.versions[seen.item]);
    }
    // If "DCIM" was cut short and "DCIM/a.jpg" is missing, its earlier pair is added again; a
    // missing "Docs/b.txt" under a whole "Docs" is left out. The set of present paths keeps a
    // listed path from being added a second time with its old version.
    if (!survey.set.partialTops.empty()) {
        std::unordered_set<std::string_view> present;
        present.reserve(pairs.size());
        for (const auto& [path, version] : pairs)
            present.insert(path);
        for (const auto& [path, version] : earlier) {
            if (!present.contains(path) && below(path, survey.set.partialTops)) pairs.add(path, version);
        }
    }
    return snapshots_->record(std::move(pairs));
}

// With 3 old entries, 3 kept and nothing handed or partial, the old anchor is returned; had one
// vanished, `keptCount` would be 2 and a new snapshot would be recorded. The store is asked to
// renew only after those tests pass, and its refusal also leads to a full record. `old` may be set
// only when `latest` is.
fileprovider::SyncAnchor PhoneEnumerator::recordHanded(Survey& survey,
                                                       const std::optional<fileprovider::SyncAnchor>& latest,
                                                       const std::shared_ptr<const Snapshots::Versions>& old) const {
    // Every path of the latest snapshot, each with its version, and nothing else: that snapshot again.
    if (old && survey.handed.empty() && survey.set.partialTops.empty() && survey.keptCount == old->size() &&
        snapshots_->renew(*latest, old))
        return *latest;
    return record(survey, old ? *old : Snapshots::Versions{});
}

// Only a hint for listWhole(), whose answer is the same either way, so an outdated snapshot can
// cost time but not correctness. Without a snapshot the answer is no.
bool PhoneEnumerator::flatBefore() const {
    const auto anchor = snapshots_->latestAnchor();
    const auto versions = anchor ? snapshots_->shared(*anchor) : nullptr;
    if (!versions) return false;
    const auto [first, last] = versions->within(container_);
    if (last - first <= arvex::Router::listPage) return false;
    // The position where a child's name starts. For "DCIM" it is 5: "DCIM/a.jpg" has no slash from
    // there on, while "DCIM/Camera/b.jpg" has one at 11, so the folder is not flat.
    const auto depth = container_.size() + 1;
    return std::none_of(first, last,
                        [depth](const auto& entry) { return entry.first.find('/', depth) != std::string_view::npos; });
}

// The surveys recorded here were made without an old snapshot, so they hold no positions in one,
// and any snapshot can serve to fill gaps. It is looked up only when there are gaps.
fileprovider::SyncAnchor PhoneEnumerator::recordListed(Survey& survey) const {
    if (survey.set.partialTops.empty()) return record(survey, {});
    return record(survey, *latestVersions(*snapshots_));
}

void PhoneEnumerator::enumerateItems(std::shared_ptr<fileprovider::EnumerationObserver> observer, fileprovider::Page) {
    if (container_ == fileprovider::trashContainer) {
        observer->finishEnumeratingUpToPage(std::nullopt);
        return;
    }
    // The task gets its own copy of the observer pointer, because startOrFail still needs the
    // original to report a failed start.
    startOrFail(observer, [self = retained(), observer] {
        std::vector<std::shared_ptr<PhoneItem>> items;
        std::vector<std::string> partial;
        try {
            if (self->container_ == fileprovider::workingSet &&
                dynamic_cast<fileprovider::PiecewiseObserver*>(observer.get())) {
                const Hand hand = [&observer](std::vector<std::shared_ptr<fileprovider::Item>>&& batch) {
                    observer->didEnumerateItems(std::move(batch));
                };
                // Looked up before the listing and held until recordHanded() is done, since the
                // survey marks positions in this snapshot.
                const auto latest = self->snapshots_->latestAnchor();
                const auto old = latest ? self->snapshots_->shared(*latest) : nullptr;
                // If the listing fails partway, batches already handed on stay with the observer,
                // which then gets the error as its finish, and nothing is recorded.
                auto survey = self->survey(old.get(), &hand);
                self->recordHanded(survey, latest, old);
                tellPartial(*observer, survey.set.partialTops);
                observer->finishEnumeratingUpToPage(std::nullopt);
                return;
            } else if (self->container_ == fileprovider::workingSet) {
                // Recording comes before the items are moved out, because it reads their paths,
                // and before the observer sees them, so that by then the store has a snapshot to
                // compare later changes with.
                auto survey = self->survey(nullptr);
                self->recordListed(survey);
                items = std::move(survey.set.items);
                partial = std::move(survey.set.partialTops);
            } else {
                auto [drive, backend] = self->current_();
                if (self->container_ == fileprovider::rootContainer) {
                    items = topItems(std::make_shared<const arvex::PhoneDrive>(std::move(drive)));
                } else {
                    const bool whole = dynamic_cast<fileprovider::WholeFolderObserver*>(observer.get()) != nullptr;
                    auto listing = whole ? backend->listWhole(self->container_, self->flatBefore())
                                         : backend->listNotingGaps(self->container_);
                    // The class name is needed because the local `items` hides the method.
                    items = PhoneEnumerator::items(std::move(listing.entries), drive);
                    partial = std::move(listing.partial);
                }
            }
        } catch (...) {
            observer->finishEnumeratingWithError(FileProviderExtension::fileProviderError(std::current_exception()));
            return;
        }
        // Outside the try, so that an error raised while handing over results does not lead to the
        // error finish above.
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
    // Shared, not copied: this runs before the listing starts.
    auto old = snapshots_->shared(from);
    // Without the old snapshot deletions cannot be worked out, so the anchor is reported as
    // expired instead of guessing.
    if (!old) {
        observer->finishEnumeratingWithError(
            std::make_exception_ptr(FileProviderError::fileProvider(FileProviderError::syncAnchorExpired)));
        return;
    }
    startOrFail(observer, [self = retained(), observer, from = std::move(from), old = std::move(old)] {
        self->listChanges(observer, from, old);
    });
}

void PhoneEnumerator::listChanges(const std::shared_ptr<fileprovider::ChangeObserver>& observer,
                                  const fileprovider::SyncAnchor& from,
                                  const std::shared_ptr<const Snapshots::Versions>& snapshot) const {
    // The survey's `seen` entries point into this snapshot; the caller's shared pointer keeps it
    // alive until it is recorded.
    const auto& old = *snapshot;
    std::vector<std::shared_ptr<PhoneItem>> updated;
    std::vector<fileprovider::ItemIdentifier> deleted;
    std::vector<std::string> partial;
    fileprovider::SyncAnchor anchor;
    try {
        auto survey = this->survey(&old);
        // Usually every old path is still there, and there is nothing to look for.
        std::vector<const std::string_view*> known;
        known.reserve(survey.seen.size());
        for (const auto& seen : survey.seen) {
            if (seen.old) known.push_back(&seen.old->first);
        }
        // Entries are told apart by their address in `old`, which is cheaper than comparing paths.
        // Removing duplicates matters for the count below: a path listed twice must not make up
        // for one that is gone.
        std::sort(known.begin(), known.end(), std::less<>());
        known.erase(std::unique(known.begin(), known.end()), known.end());
        if (known.size() != old.size()) {
            // Bound by reference, so that the address of `path` is the one noted in `known`; a
            // copy of the entry would never be found there.
            for (const auto& [path, version] : old) {
                // A path a partial listing left out is not known to be gone.
                if (std::binary_search(known.begin(), known.end(), &path, std::less<>()) ||
                    below(path, survey.set.partialTops))
                    continue;
                // The snapshot holds the drive's root under the empty path, but observers know it
                // by the root container's identifier.
                deleted.push_back(path.empty() ? fileprovider::rootContainer : std::string(path));
            }
        }
        // Nothing changed (a drive polled while it is quiet): the listing is the old snapshot, whose
        // anchor it has, unless notes changed that snapshot since it was recorded.
        const bool same = survey.set.items.empty() && known.size() == old.size();
        if (!same || !snapshots_->renew(from, snapshot))
            anchor = record(survey, old);
        else
            anchor = from;
        // Only now may the items be moved, since record() reads their paths.
        updated = std::move(survey.set.items);
        partial = std::move(survey.set.partialTops);
    } catch (...) {
        observer->finishEnumeratingWithError(FileProviderExtension::fileProviderError(std::current_exception()));
        return;
    }
    // The observer hears of changes only after the snapshot behind the new anchor is settled, and
    // it gets that anchor last, once all of them have been passed on.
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
    // A known anchor is given at once on the caller's thread; the drive is listed only when the
    // store has none yet.
    if (auto latest = snapshots_->latestAnchor()) {
        completionHandler(std::move(latest));
        return;
    }
    // Shared between the task and the catch below: moved into the task alone, the handler would be
    // lost if no thread could be started.
    auto answer = std::make_shared<decltype(completionHandler)>(std::move(completionHandler));
    try {
        platform::detach([self = retained(), answer] {
            std::optional<fileprovider::SyncAnchor> anchor;
            try {
                // Only paths and versions are needed for a snapshot, so the items are dropped
                // batch by batch instead of piling up in the survey.
                const Hand drop = [](std::vector<std::shared_ptr<fileprovider::Item>>&&) {};
                auto survey = self->survey(nullptr, &drop);
                anchor = self->recordListed(survey);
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
