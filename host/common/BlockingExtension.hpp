#pragma once
// The framework's side of one request at a time: call an entry point, wait for its completion
// handler (or the observer's finishing call), and hand the answer back as a value or an exception.
//
// Promises kept toward the extension: identifiers and anchors are passed back unchanged, and a
// request is cancelled only through its progress object (when `stop` is requested). A completion
// that arrives a second time is ignored; the first one decides.

#include "fileprovider/ReplicatedExtension.hpp"
#include "host/common/TemporaryFile.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace zinth::host {

struct FetchedContents {
    TemporaryFile file; // handed over by the extension; ours to move or remove
    std::shared_ptr<fileprovider::Item> item;
};

struct ChangedItem {
    std::shared_ptr<fileprovider::Item> item;
    bool shouldFetchContent = false;
};

struct Changes {
    std::vector<std::shared_ptr<fileprovider::Item>> updated;
    std::vector<fileprovider::ItemIdentifier> deleted;
    fileprovider::SyncAnchor anchor;
    // Folders the phone listed only in part: what lies below them is not known in full.
    std::vector<fileprovider::ItemIdentifier> partial;
};

struct Listing {
    std::vector<std::shared_ptr<fileprovider::Item>> items;
    // As in Changes.
    std::vector<fileprovider::ItemIdentifier> partial;
};

struct Thumbnail {
    fileprovider::ItemIdentifier identifier;
    std::optional<std::string> imageData;
};

class BlockingExtension {
  public:
    // `thumbnails` may be null when the extension draws none.
    BlockingExtension(std::shared_ptr<fileprovider::ReplicatedExtension> extension,
                      std::shared_ptr<fileprovider::Thumbnailing> thumbnails);

    std::shared_ptr<fileprovider::Item> item(const fileprovider::ItemIdentifier& identifier, std::stop_token stop = {});
    FetchedContents fetchContents(const fileprovider::ItemIdentifier& identifier, std::stop_token stop = {});
    // Part of the contents, handed to `take` as it arrives (PartialFetching); an extension
    // without that fetches the whole file and hands it over from position 0. The file's size
    // when known.
    std::optional<uint64_t> fetchRange(const fileprovider::ItemIdentifier& identifier, uint64_t offset,
                                       std::optional<uint64_t> length, fileprovider::PartialFetching::TakeBytes take,
                                       std::stop_token stop = {});
    ChangedItem createItem(std::shared_ptr<fileprovider::Item> itemTemplate,
                           std::optional<std::filesystem::path> contents, uint32_t options, std::stop_token stop = {});
    ChangedItem modifyItem(std::shared_ptr<fileprovider::Item> item, uint32_t changedFields,
                           std::optional<std::filesystem::path> contents, std::stop_token stop = {});
    void deleteItem(const fileprovider::ItemIdentifier& identifier, std::stop_token stop = {});

    // Enumerations have no progress to cancel: when `stop` is requested the host stops waiting,
    // invalidates the enumerator and throws platform::CancellationError; a late answer is dropped.

    // Every item of a container (all pages), each folder whole: the extension follows the
    // storage's pages to the end, where a framework would take the first.
    std::vector<std::shared_ptr<fileprovider::Item>> enumerateItems(const fileprovider::ItemIdentifier& container,
                                                                    std::stop_token stop = {});
    // The same, with the folders the extension says were listed only in part.
    Listing listItems(const fileprovider::ItemIdentifier& container, std::stop_token stop = {});
    // The same with the items handed to `take` in the batches the extension gives them (on its
    // thread, one batch at a time, never after this returns), not kept in the listing: a big
    // drive's records need not all be held at once.
    using TakeItems = std::function<void(std::vector<std::shared_ptr<fileprovider::Item>>&&)>;
    Listing listItems(const fileprovider::ItemIdentifier& container, const TakeItems& take, std::stop_token stop = {});
    // Changes of a container since `anchor` (all batches while more are coming).
    Changes enumerateChanges(const fileprovider::ItemIdentifier& container, const fileprovider::SyncAnchor& anchor,
                             std::stop_token stop = {});
    std::optional<fileprovider::SyncAnchor> currentSyncAnchor(const fileprovider::ItemIdentifier& container,
                                                              std::stop_token stop = {});

    std::vector<Thumbnail> fetchThumbnails(const std::vector<fileprovider::ItemIdentifier>& identifiers,
                                           std::stop_token stop = {});

    fileprovider::ReplicatedExtension& extension() { return *extension_; }

  private:
    std::shared_ptr<fileprovider::ReplicatedExtension> extension_;
    std::shared_ptr<fileprovider::Thumbnailing> thumbnails_;
};

} // namespace zinth::host
