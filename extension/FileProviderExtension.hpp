#pragma once
// The drive extension's principal object: one per file-provider domain, showing the one phone
// drive whose id is the domain's identifier.
//
// For hosts:
// - Own it through std::shared_ptr (std::make_shared). Running requests keep it alive until
//   they finish; enumerators hold it only weakly and fail with noSuchItem once it is gone.
// - Every request entry point returns its Progress (1 unit) at once and answers later from a
//   task of its own: the completion handler (or, for enumerations, the finishing call) is made
//   exactly once. Cancelling the Progress cancels the task and the transfers it has in flight;
//   the request then fails with the Cocoa userCancelled error.
// - Errors reach handlers as exception pointers: fileprovider::FileProviderError, or the local
//   backend's std::filesystem::filesystem_error passed on unchanged.
// - Nothing is cached between requests: each one reads the drive list and chooses a backend
//   anew, so the companion app's changes (and the demonstration switch) apply to the next one.
// - Identifiers are drive paths ("Inbox/report.pdf"); the root container stands for "".
//
// Subtleties:
// - The root and the top-level folders are answered without the backend, so they exist even
//   while the phone cannot be reached.
// - A new item's name is checked before anything else: "/", NUL, "", "." and ".." could make
//   it land in another folder and are refused as an invalid file name.
// - Thumbnails come from JPEG files the phone keeps in Photos/.thumbs/; at most four are
//   fetched at a time, and the per-item handler is called from the request's own task, one
//   call at a time.

#include "extension/PhoneBackend.hpp"
#include "extension/PhoneItem.hpp"
#include "extension/Snapshots.hpp"

#include "ArvexKit/PhoneDrive.hpp"
#include "ArvexKit/Router.hpp"
#include "fileprovider/ReplicatedExtension.hpp"

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {
class TaskHandle;
}

namespace zinth {

namespace detail {
// A completion handler that passes on its first call only, so an answer can never reach the
// host twice (a host handler that throws would otherwise be answered again with that error).
template <class... Args> std::function<void(Args...)> callOnce(std::function<void(Args...)> handler) {
    auto called = std::make_shared<std::atomic<bool>>(false);
    return [handler = std::move(handler), called](Args... args) {
        if (called->exchange(true) || !handler) return;
        handler(std::forward<Args>(args)...);
    };
}
} // namespace detail

class FileProviderExtension : public fileprovider::ReplicatedExtension,
                              public fileprovider::Thumbnailing,
                              public fileprovider::PartialFetching,
                              public std::enable_shared_from_this<FileProviderExtension> {
  public:
    // Reads no drive list and touches no network; only the snapshot file is read.
    explicit FileProviderExtension(fileprovider::Domain domain);

    const fileprovider::Domain& domain() const { return domain_; }
    const std::shared_ptr<Snapshots>& snapshots() const { return snapshots_; }

    // ---- Framework entry points ---------------------------------------------------------------

    // Does nothing: running requests finish and report on their own.
    void invalidate() override;

    std::shared_ptr<platform::Progress> item(const fileprovider::ItemIdentifier& identifier,
                                             fileprovider::Request request, ItemCompletion completionHandler) override;

    // Only what the drive shows, as fetchContents; the backend's fetchRange does the rest.
    std::shared_ptr<platform::Progress> fetchPartialContents(const fileprovider::ItemIdentifier& identifier,
                                                             uint64_t offset, std::optional<uint64_t> length,
                                                             TakeBytes take,
                                                             PartialCompletion completionHandler) override;

    // The contents go to a temporary file that the host takes over; the requested version is
    // not compared: the current contents are always returned.
    std::shared_ptr<platform::Progress> fetchContents(const fileprovider::ItemIdentifier& identifier,
                                                      std::optional<fileprovider::ItemVersion> requestedVersion,
                                                      fileprovider::Request request,
                                                      FetchCompletion completionHandler) override;

    // Never overwrites: a name already used in the folder (in any letter case) gets a variant,
    // and the returned item carries the name used. Without `contents` an empty file is made.
    std::shared_ptr<platform::Progress> createItem(std::shared_ptr<fileprovider::Item> itemTemplate, uint32_t fields,
                                                   std::optional<std::filesystem::path> contents, uint32_t options,
                                                   fileprovider::Request request,
                                                   ChangeCompletion completionHandler) override;

    // Renames and moves are refused (featureUnsupported); changes without new contents are
    // accepted and write nothing.
    std::shared_ptr<platform::Progress> modifyItem(std::shared_ptr<fileprovider::Item> item,
                                                   fileprovider::ItemVersion baseVersion, uint32_t changedFields,
                                                   std::optional<std::filesystem::path> contents, uint32_t options,
                                                   fileprovider::Request request,
                                                   ChangeCompletion completionHandler) override;

    std::shared_ptr<platform::Progress> deleteItem(const fileprovider::ItemIdentifier& identifier,
                                                   fileprovider::ItemVersion baseVersion, uint32_t options,
                                                   fileprovider::Request request,
                                                   DeleteCompletion completionHandler) override;

    // Throws FileProviderError noSuchItem when the domain has no drive. Any identifier is
    // accepted as a container, without checking that it names a folder.
    std::shared_ptr<fileprovider::Enumerator> enumerator(const fileprovider::ItemIdentifier& container,
                                                         fileprovider::Request request) override;

    // One per-item call for every identifier (image data or nothing, never an error), then one
    // completion. The requested size is not used.
    std::shared_ptr<platform::Progress> fetchThumbnails(std::vector<fileprovider::ItemIdentifier> identifiers,
                                                        fileprovider::Size requestedSize,
                                                        PerThumbnail perThumbnailCompletionHandler,
                                                        Completion completionHandler) override;

    // ---- Operations shared with the enumerator --------------------------------------------------
    // These block and may throw; call them from a task.

    // The first stored drive whose id is the domain's identifier; FileProviderError noSuchItem
    // when there is none.
    arvex::PhoneDrive currentDrive() const;
    // The demonstration folder's LocalBackend when the switch is on and the folder can be named,
    // else a RouterBackend over sharedRouter().
    std::shared_ptr<PhoneBackend> makeBackend(const arvex::PhoneDrive& drive) const;
    // The root container is ""; every other identifier is its own path, unchanged.
    static std::string drivePath(const fileprovider::ItemIdentifier& identifier);
    // The root and the tops without the backend; a path the drive does not show is noSuchItem
    // without the backend; otherwise the backend's stat (nothing there: noSuchItem).
    std::shared_ptr<PhoneItem> item(const std::string& path, const arvex::PhoneDrive& drive) const;

    // Runs `body` in a detached task and returns its Progress at once. `body` calls the
    // request's completion handler itself when it succeeds; when it throws, the error is
    // translated and handed to `onFailure`, which calls the completion handler with it.
    // Cancelling the Progress cancels the task. When no thread can be started (the system is
    // out of them), `onFailure` gets that error on the caller's thread before this returns.
    std::shared_ptr<platform::Progress> runOperation(std::function<void()> body,
                                                     std::function<void(std::exception_ptr)> onFailure);

    // The one translation of failures into what the framework is given.
    static std::exception_ptr fileProviderError(std::exception_ptr error);

    // JPEG bytes of a photo's thumbnail, or nothing; never fails.
    std::optional<std::string> thumbnailData(const fileprovider::ItemIdentifier& identifier,
                                             const arvex::PhoneDrive& drive, const PhoneBackend& backend) const;

    // The one service client of the process, made on first use ("zinth-mac", the production
    // base URL, the app group's cookie store).
    static std::shared_ptr<arvex::Router> sharedRouter();

    // Longest a thumbnail request downloads at once.
    static constexpr std::size_t thumbnailWindow = 4;

  private:
    static std::shared_ptr<platform::TaskHandle> startOperation(std::shared_ptr<platform::Progress> progress,
                                                                std::function<void()> body,
                                                                std::function<void(std::exception_ptr)> onFailure);
    // This object when a shared_ptr owns it; otherwise a twin sharing its domain and store, so
    // running work never depends on the caller's scope.
    std::shared_ptr<FileProviderExtension> retained();

    fileprovider::Domain domain_;
    std::shared_ptr<Snapshots> snapshots_;
};

} // namespace zinth
