#pragma once
// The extension's side of the framework contract.
//
// What the extension may rely on from its host:
// 1. Requests arrive on any thread, several at once; every entry point returns at once and
//    answers later from its own task.
// 2. A request's completion handler, and an enumeration's finishing call, are made exactly once.
// 3. The host keeps item identifiers and sync anchors and hands them back unchanged.
// 4. Cancelling the returned progress is how the host cancels a request.
// 5. Changes are asked for only with anchors the extension gave out; syncAnchorExpired makes the
//    host enumerate again from scratch.
// 6. Items are read only through their nine properties.
//
// Errors reach completion handlers as exception pointers (null: no error): a FileProviderError,
// or a file-system error passed on unchanged.

#include "fileprovider/Enumerator.hpp"
#include "fileprovider/Item.hpp"
#include "fileprovider/ItemIdentifier.hpp"
#include "fileprovider/ItemVersion.hpp"
#include "fileprovider/Options.hpp"
#include "platform/Progress.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fileprovider {

struct Domain {
    std::string identifier;
    std::string displayName;
};

class ReplicatedExtension {
  public:
    using ItemCompletion = std::function<void(std::shared_ptr<Item>, std::exception_ptr)>;
    using FetchCompletion =
        std::function<void(std::optional<std::filesystem::path>, std::shared_ptr<Item>, std::exception_ptr)>;
    // item, fields still to apply, whether the host should fetch the contents, error
    using ChangeCompletion = std::function<void(std::shared_ptr<Item>, uint32_t, bool, std::exception_ptr)>;
    using DeleteCompletion = std::function<void(std::exception_ptr)>;

    virtual ~ReplicatedExtension() = default;

    virtual void invalidate() = 0;

    virtual std::shared_ptr<platform::Progress> item(const ItemIdentifier& identifier, Request request,
                                                     ItemCompletion completionHandler) = 0;

    // The contents arrive as a temporary file that the host takes over (moves or removes).
    virtual std::shared_ptr<platform::Progress> fetchContents(const ItemIdentifier& identifier,
                                                              std::optional<ItemVersion> requestedVersion,
                                                              Request request, FetchCompletion completionHandler) = 0;

    virtual std::shared_ptr<platform::Progress> createItem(std::shared_ptr<Item> itemTemplate, uint32_t fields,
                                                           std::optional<std::filesystem::path> contents,
                                                           uint32_t options, Request request,
                                                           ChangeCompletion completionHandler) = 0;

    virtual std::shared_ptr<platform::Progress> modifyItem(std::shared_ptr<Item> item, ItemVersion baseVersion,
                                                           uint32_t changedFields,
                                                           std::optional<std::filesystem::path> contents,
                                                           uint32_t options, Request request,
                                                           ChangeCompletion completionHandler) = 0;

    virtual std::shared_ptr<platform::Progress> deleteItem(const ItemIdentifier& identifier, ItemVersion baseVersion,
                                                           uint32_t options, Request request,
                                                           DeleteCompletion completionHandler) = 0;

    // Throws the error the framework's error out-parameter would carry.
    virtual std::shared_ptr<Enumerator> enumerator(const ItemIdentifier& container, Request request) = 0;
};

// Part of an item's contents, beside fetchContents (which stays the whole file): the bytes go to
// the host as they arrive, so it can answer a read before the rest has come.
class PartialFetching {
  public:
    // `at`: the position in the file of the bytes. Called on the request's task, in order.
    using TakeBytes = std::function<void(uint64_t at, const char* data, std::size_t size)>;
    // The file's size when the storage said it.
    using PartialCompletion = std::function<void(std::optional<uint64_t> size, std::exception_ptr)>;

    virtual ~PartialFetching() = default;
    // The bytes from `offset` (`length` of them, or to the end). Storage that cannot start in the
    // middle sends the whole file from position 0 instead. What `take` throws fails the request.
    virtual std::shared_ptr<platform::Progress> fetchPartialContents(const ItemIdentifier& identifier, uint64_t offset,
                                                                     std::optional<uint64_t> length, TakeBytes take,
                                                                     PartialCompletion completionHandler) = 0;
};

class Thumbnailing {
  public:
    using PerThumbnail =
        std::function<void(const ItemIdentifier&, std::optional<std::string> imageData, std::exception_ptr)>;
    using Completion = std::function<void(std::exception_ptr)>;

    virtual ~Thumbnailing() = default;
    virtual std::shared_ptr<platform::Progress> fetchThumbnails(std::vector<ItemIdentifier> identifiers,
                                                                Size requestedSize,
                                                                PerThumbnail perThumbnailCompletionHandler,
                                                                Completion completionHandler) = 0;
};

} // namespace fileprovider
