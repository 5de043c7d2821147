/*
 * Turns the extension's asynchronous calls into blocking ones. A request shares an Answer with its
 * completion handler and sleeps until that handler sets it, so a value comes back as a return and
 * a failure as an exception. Calls that return a progress object go through await, which turns a
 * stop request into a cancel and still waits for the completion. Enumerations have no such object:
 * their observers hold the Answer, and the wait itself gives up on stop. Handlers may run on other
 * threads, so what they fill is guarded by a mutex and kept alive by shared pointers.
 */
#include "host/common/BlockingExtension.hpp"

#include "fileprovider/FileProviderError.hpp"
#include "platform/CancellationError.hpp"

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace zinth::host {

namespace {

using fileprovider::ChangeObserver;
using fileprovider::EnumerationObserver;
using fileprovider::Item;
using fileprovider::ItemIdentifier;

// One answer, set at most once from any thread, awaited by the requesting thread.
template <class T> class Answer {
  public:
    void set(T value, std::exception_ptr error) {
        std::lock_guard lock(mutex_);
        // A second completion returns here without touching the value or waking anyone.
        if (done_) return;
        value_ = std::move(value);
        error_ = error;
        done_ = true;
        ready_.notify_all();
    }

    // Waits for the answer, or until `stop` is requested (CancellationError).
    T wait(std::stop_token stop = {}) {
        std::unique_lock lock(mutex_);
        // The wait returns the predicate's result, so an answer that is already in wins over a
        // stop requested at the same moment; only a stop without an answer throws.
        if (!ready_.wait(lock, stop, [&] { return done_; })) throw platform::CancellationError();
        if (error_) std::rethrow_exception(error_);
        // Moves the value out, so an Answer can be waited on once; a second wait would get a
        // moved-from value.
        return std::move(value_);
    }

  private:
    std::mutex mutex_;
    // The _any variant is needed because its wait accepts a stop token, which
    // std::condition_variable does not.
    std::condition_variable_any ready_;
    bool done_ = false;
    // Value-initialised, so T must be default-constructible. When an error is set, this value is
    // never returned.
    T value_{};
    std::exception_ptr error_;
};

// Cancels a request's progress when the host's stop token fires.
class CancelOnStop {
  public:
    // The callback holds its own reference to the progress. If stop was requested before this
    // point, stop_callback runs the cancel right here in the constructor; otherwise it runs on the
    // thread that requests the stop.
    CancelOnStop(std::stop_token stop, std::shared_ptr<platform::Progress> progress)
        : callback_(std::move(stop), [progress] { progress->cancel(); }) {}

  private:
    std::stop_callback<std::function<void()>> callback_;
};

// Waits for a request that can be cancelled. The callback stays registered until the answer has
// been taken, then unregisters as the function returns.
template <class T>
T await(std::shared_ptr<Answer<T>> answer, std::shared_ptr<platform::Progress> progress, std::stop_token stop) {
    CancelOnStop cancel(std::move(stop), std::move(progress));
    // The stop token is deliberately not passed on: after a cancel this still waits until the
    // extension calls its handler. What the caller sees is therefore the extension's own result,
    // which may be a success that came before the cancel took effect.
    return answer->wait();
}

// Collects the folders an enumeration says it listed only in part.
class PartialFolders : public fileprovider::PartialListingObserver {
  public:
    // May be called several times in one enumeration; the folders add up. They must arrive before
    // the finishing call, which takes a copy of the list.
    void didListInPart(std::vector<ItemIdentifier> folders) override {
        std::lock_guard lock(partialMutex_);
        for (auto& folder : folders)
            partial_.push_back(std::move(folder));
    }
    std::vector<ItemIdentifier> partial() {
        std::lock_guard lock(partialMutex_);
        return partial_;
    }

  private:
    // Separate from the derived observers' mutex_, so reporting a partial folder does not wait for
    // a batch that is being handed on.
    std::mutex partialMutex_;
    std::vector<ItemIdentifier> partial_;
};

// Hands each batch on as it comes, until the host stops listening. Asks for folders whole: what
// a person sees or a script reads is every file the phone holds.
class PassingObserver : public EnumerationObserver,
                        public PartialFolders,
                        public fileprovider::WholeFolderObserver,
                        public fileprovider::PiecewiseObserver {
  public:
    explicit PassingObserver(const BlockingExtension::TakeItems& take) : take_(&take) {}
    void didEnumerateItems(std::vector<std::shared_ptr<Item>> items) override {
        // Held during the call to take, not just while reading the pointer. This hands batches on
        // one at a time and makes close() wait for the one in progress.
        std::lock_guard lock(mutex_);
        if (take_) (*take_)(std::move(items));
    }
    void finishEnumeratingUpToPage(std::optional<fileprovider::Page> nextPage) override {
        answer.set({std::move(nextPage), partial()}, nullptr);
    }
    void finishEnumeratingWithError(std::exception_ptr error) override { answer.set({}, error); }
    // Waits for a batch being handed on; none is after this.
    void close() {
        std::lock_guard lock(mutex_);
        // A batch arriving after this finds a null pointer and is dropped, so the extension may
        // keep the observer longer than the caller's function lives.
        take_ = nullptr;
    }
    struct Result {
        std::optional<fileprovider::Page> nextPage;
        std::vector<ItemIdentifier> partial;
    };
    Answer<Result> answer;

  private:
    std::mutex mutex_;
    // Not owned: points at the function passed to listItems and is valid only until close().
    const BlockingExtension::TakeItems* take_;
};

// Gathers a single batch of changes. Updates, deletions and partial folders pile up until the
// finishing call, which puts them together with the new anchor into one Result.
class CollectingChangeObserver : public ChangeObserver, public PartialFolders {
  public:
    void didUpdateItems(std::vector<std::shared_ptr<Item>> items) override {
        std::lock_guard lock(mutex_);
        for (auto& item : items)
            changes_.updated.push_back(std::move(item));
    }
    void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> identifiers) override {
        std::lock_guard lock(mutex_);
        for (auto& identifier : identifiers)
            changes_.deleted.push_back(std::move(identifier));
    }
    void finishEnumeratingChangesUpToSyncAnchor(fileprovider::SyncAnchor anchor, bool moreComing) override {
        Changes changes;
        {
            // The lock covers only the copy. It is released before partial() takes its own mutex
            // and before the answer wakes the host, so no two of these locks are held together.
            std::lock_guard lock(mutex_);
            changes = changes_;
        }
        changes.anchor = std::move(anchor);
        changes.partial = partial();
        answer.set({std::move(changes), moreComing}, nullptr);
    }
    void finishEnumeratingWithError(std::exception_ptr error) override { answer.set({}, error); }

    struct Result {
        Changes changes;
        bool moreComing = false;
    };
    Answer<Result> answer;

  private:
    std::mutex mutex_;
    Changes changes_;
};

} // namespace

BlockingExtension::BlockingExtension(std::shared_ptr<fileprovider::ReplicatedExtension> extension,
                                     std::shared_ptr<fileprovider::Thumbnailing> thumbnails)
    : extension_(std::move(extension)), thumbnails_(std::move(thumbnails)) {}

std::shared_ptr<Item> BlockingExtension::item(const ItemIdentifier& identifier, std::stop_token stop) {
    auto answer = std::make_shared<Answer<std::shared_ptr<Item>>>();
    auto progress = extension_->item(identifier, {}, [answer](std::shared_ptr<Item> item, std::exception_ptr error) {
        answer->set(std::move(item), error);
    });
    return await(answer, progress, std::move(stop));
}

FetchedContents BlockingExtension::fetchContents(const ItemIdentifier& identifier, std::stop_token stop) {
    struct Fetched {
        std::optional<std::filesystem::path> file;
        std::shared_ptr<Item> item;
    };
    auto answer = std::make_shared<Answer<Fetched>>();
    auto progress = extension_->fetchContents(
        identifier, std::nullopt, {},
        [answer](std::optional<std::filesystem::path> file, std::shared_ptr<Item> item, std::exception_ptr error) {
            // Take the file over at once, so it is removed even if nobody waits for it any more.
            answer->set({std::move(file), std::move(item)}, error);
        });
    auto fetched = await(answer, progress, std::move(stop));
    FetchedContents result;
    if (fetched.file) result.file = TemporaryFile(*fetched.file);
    result.item = std::move(fetched.item);
    return result;
}

std::optional<uint64_t> BlockingExtension::fetchRange(const ItemIdentifier& identifier, uint64_t offset,
                                                      std::optional<uint64_t> length,
                                                      fileprovider::PartialFetching::TakeBytes take,
                                                      std::stop_token stop) {
    auto partial = std::dynamic_pointer_cast<fileprovider::PartialFetching>(extension_);
    // The fallback ignores offset and length and passes on the whole file in pieces of up to
    // 262144 bytes. A file of 600000 bytes reaches take at positions 0, 262144 and 524288, the
    // last piece being 75712 bytes, and 600000 is returned. The fetched file lives until this
    // branch ends, after the last take.
    if (!partial) {
        auto fetched = fetchContents(identifier, stop);
        std::ifstream in(fetched.file.path(), std::ios::binary);
        std::vector<char> buffer(std::size_t(256) << 10);
        uint64_t position = 0;
        while (in) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            const auto n = static_cast<std::size_t>(in.gcount());
            // A size that is an exact multiple of the buffer leads to one more read, which yields
            // nothing; take is not called with an empty piece.
            if (n == 0) break;
            take(position, buffer.data(), n);
            position += n;
        }
        // Reaching the end sets eofbit and failbit but not badbit, so a normal end does not throw
        // here.
        if (in.bad()) throw std::runtime_error("The fetched file could not be read.");
        return position;
    }
    auto answer = std::make_shared<Answer<std::optional<uint64_t>>>();
    auto progress = partial->fetchPartialContents(
        identifier, offset, length, std::move(take),
        [answer](std::optional<uint64_t> size, std::exception_ptr error) { answer->set(size, error); });
    return await(answer, progress, std::move(stop));
}

ChangedItem BlockingExtension::createItem(std::shared_ptr<Item> itemTemplate,
                                          std::optional<std::filesystem::path> contents, uint32_t options,
                                          std::stop_token stop) {
    auto answer = std::make_shared<Answer<ChangedItem>>();
    // Name and parent are always declared as set, contents only when a file is given. This is
    // worked out before contents is moved into the call below.
    const uint32_t fields = fileprovider::filenameField | fileprovider::parentItemIdentifierField |
                            (contents ? fileprovider::contentsField : 0u);
    auto progress = extension_->createItem(
        std::move(itemTemplate), fields, std::move(contents), options, {},
        [answer](std::shared_ptr<Item> item, uint32_t, bool shouldFetch, std::exception_ptr error) {
            // The extension's second argument, a field mask, is dropped; callers learn only the
            // item and whether its content should be fetched.
            answer->set({std::move(item), shouldFetch}, error);
        });
    return await(answer, progress, std::move(stop));
}

ChangedItem BlockingExtension::modifyItem(std::shared_ptr<Item> item, uint32_t changedFields,
                                          std::optional<std::filesystem::path> contents, std::stop_token stop) {
    auto answer = std::make_shared<Answer<ChangedItem>>();
    // Read in a statement of its own, because the call below moves item away and the order in
    // which arguments are evaluated is unspecified. The item must not be null.
    const auto baseVersion = item->itemVersion();
    auto progress = extension_->modifyItem(
        std::move(item), baseVersion, changedFields, std::move(contents), fileprovider::noModifyOptions, {},
        [answer](std::shared_ptr<Item> changed, uint32_t, bool shouldFetch, std::exception_ptr error) {
            answer->set({std::move(changed), shouldFetch}, error);
        });
    return await(answer, progress, std::move(stop));
}

void BlockingExtension::deleteItem(const ItemIdentifier& identifier, std::stop_token stop) {
    auto answer = std::make_shared<Answer<bool>>();
    // Passes recursiveDelete for every item, so callers must settle beforehand whether a folder
    // may go with what it holds. The bool in the answer carries nothing; only the error counts.
    auto progress = extension_->deleteItem(identifier, {}, fileprovider::recursiveDelete, {},
                                           [answer](std::exception_ptr error) { answer->set(true, error); });
    await(answer, progress, std::move(stop));
}

namespace {
// Invalidates the enumerator however the host's use of it ends.
struct Invalidate {
    // Holds a reference, so the enumerator still exists when the destructor invalidates it.
    std::shared_ptr<fileprovider::Enumerator> enumerator;
    ~Invalidate() { enumerator->invalidate(); }
};
} // namespace

std::vector<std::shared_ptr<Item>> BlockingExtension::enumerateItems(const ItemIdentifier& container,
                                                                     std::stop_token stop) {
    return listItems(container, std::move(stop)).items;
}

Listing BlockingExtension::listItems(const ItemIdentifier& container, std::stop_token stop) {
    std::vector<std::shared_ptr<Item>> items;
    // Capturing items by reference is sound because the other overload closes its observer before
    // it returns or throws; no batch can reach the vector afterwards.
    auto listing = listItems(
        container,
        [&items](std::vector<std::shared_ptr<Item>>&& batch) {
            items.insert(items.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
        },
        std::move(stop));
    listing.items = std::move(items);
    return listing;
}

Listing BlockingExtension::listItems(const ItemIdentifier& container, const TakeItems& take, std::stop_token stop) {
    auto enumerator = extension_->enumerator(container, {});
    Invalidate invalidate{enumerator};
    Listing listing;
    std::optional<fileprovider::Page> page = fileprovider::initialPageSortedByName;
    // Bounded: an extension that keeps handing out pages cannot keep the host here forever.
    for (int pages = 0; page && pages < 10000; ++pages) {
        // A new observer for each page, since an Answer takes only one result. Shared, so an
        // extension that finishes late still has a live object to call.
        auto observer = std::make_shared<PassingObserver>(take);
        struct Close {
            PassingObserver& observer;
            // Runs on every way out of the loop body, including a cancelled wait, and before the
            // enumerator is invalidated, as that object was declared earlier.
            ~Close() { observer.close(); }
        } close{*observer};
        enumerator->enumerateItems(observer, *page);
        auto result = observer->answer.wait(stop);
        for (auto& folder : result.partial)
            listing.partial.push_back(std::move(folder));
        // An empty next page ends the loop.
        page = std::move(result.nextPage);
    }
    return listing;
}

Changes BlockingExtension::enumerateChanges(const ItemIdentifier& container, const fileprovider::SyncAnchor& anchor,
                                            std::stop_token stop) {
    auto enumerator = extension_->enumerator(container, {});
    Invalidate invalidate{enumerator};
    Changes all;
    // With this start value the first request uses the caller's anchor, and each later one the
    // anchor the previous batch ended with.
    all.anchor = anchor;
    for (int batches = 0; batches < 10000; ++batches) {
        auto observer = std::make_shared<CollectingChangeObserver>();
        enumerator->enumerateChanges(observer, all.anchor);
        auto result = observer->answer.wait(stop);
        for (auto& item : result.changes.updated)
            all.updated.push_back(std::move(item));
        for (auto& identifier : result.changes.deleted)
            all.deleted.push_back(std::move(identifier));
        for (auto& folder : result.changes.partial)
            all.partial.push_back(std::move(folder));
        // Stored even when this is the last batch, so the anchor returned matches exactly the
        // changes collected and can start the next call.
        all.anchor = std::move(result.changes.anchor);
        if (!result.moreComing) break;
    }
    return all;
}

std::optional<fileprovider::SyncAnchor> BlockingExtension::currentSyncAnchor(const ItemIdentifier& container,
                                                                             std::stop_token stop) {
    auto enumerator = extension_->enumerator(container, {});
    Invalidate invalidate{enumerator};
    auto answer = std::make_shared<Answer<std::optional<fileprovider::SyncAnchor>>>();
    // This handler has no error argument, so an empty optional is passed on as an ordinary answer.
    enumerator->currentSyncAnchor(
        [answer](std::optional<fileprovider::SyncAnchor> anchor) { answer->set(std::move(anchor), nullptr); });
    return answer->wait(stop);
}

std::vector<Thumbnail> BlockingExtension::fetchThumbnails(const std::vector<ItemIdentifier>& identifiers,
                                                          std::stop_token stop) {
    if (!thumbnails_) return {};
    // The mutex and the list are shared with the handler rather than kept on the stack, as it may
    // still be called after this function has thrown.
    auto mutex = std::make_shared<std::mutex>();
    auto collected = std::make_shared<std::vector<Thumbnail>>();
    auto answer = std::make_shared<Answer<bool>>();
    auto progress = thumbnails_->fetchThumbnails(
        identifiers, {},
        [mutex, collected](const ItemIdentifier& identifier, std::optional<std::string> data, std::exception_ptr) {
            // An error for a single thumbnail is not kept; its entry is added with whatever data
            // came. Only the final error makes the whole call throw.
            std::lock_guard lock(*mutex);
            collected->push_back({identifier, std::move(data)});
        },
        [answer](std::exception_ptr error) { answer->set(true, error); });
    await(answer, progress, std::move(stop));
    // Locked again and copied, not moved, because a thumbnail handler could still be running on
    // another thread.
    std::lock_guard lock(*mutex);
    return *collected;
}

} // namespace zinth::host
