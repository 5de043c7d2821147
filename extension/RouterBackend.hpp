#pragma once
// A phone drive served by the relay: drive paths live below `folder` on the phone's disk.
//
// Path mapping: the drive path p is "<folder>/<p>" on the phone ("<folder>" for the root).
// Service entries come back as drive entries only when their path lies strictly below
// "<folder>/"; the rest (no path, the folder itself, anything outside) are dropped. `reason` is
// never passed on.
//
// No caching, retrying or error handling of its own: failures are the Router's (RouterError or
// CancellationError), unchanged. Immutable; any number of operations may run at once.

#include "extension/PhoneBackend.hpp"

#include "ArvexKit/FileLocation.hpp"
#include "ArvexKit/Router.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zinth {

class RouterBackend : public PhoneBackend {
  public:
    RouterBackend(std::shared_ptr<arvex::Router> router, std::string node, std::string folder);

    const std::shared_ptr<arvex::Router>& router() const { return router_; }
    const std::string& node() const { return node_; }
    const std::string& folder() const { return folder_; }

    // One recursive listing per top, all at once, each followed page by page to its end; the
    // first failure cancels the others.
    std::vector<arvex::FileEntry> listAll(const std::vector<std::string>& tops) const override;
    // One page: a folder with more entries than the service returns at once shows only those.
    std::vector<arvex::FileEntry> list(const std::string& path) const override;
    std::optional<arvex::FileEntry> stat(const std::string& path) const override;
    // As above; a top the relay would not page through to its end is named in `partial`.
    Listing listAllNotingGaps(const std::vector<std::string>& tops) const override;
    // One piece per page, in the order the answers come in: the tops' first pages at once, and
    // each top's next page as soon as the one before it has come.
    void listAllInPieces(const std::vector<std::string>& tops,
                         const std::function<void(Listing&&)>& take) const override;
    // One page; a listing the service marks truncated names its folder in `partial`.
    Listing listNotingGaps(const std::string& path) const override;
    // Page after page, asking from the `next` of the page before, until a page is not truncated.
    // A relay that does not move on (a page that brings no entry not seen already, or a `next`
    // that is not past the position just asked from) ends the paging: the folder is partial.
    // `flat`: first with everything below it, in pages of 5,000 instead of 500, keeping the
    // direct children; a page that shows anything deeper ends that listing, and the folder is
    // then listed as above.
    Listing listWhole(const std::string& path, bool flat) const override;
    std::filesystem::path fetch(const std::string& path) const override;
    std::optional<uint64_t> fetchRange(const std::string& path, uint64_t offset, std::optional<uint64_t> length,
                                       const TakeBytes& take) const override;
    void upload(const std::filesystem::path& local, const std::string& path) const override;
    void makeFolder(const std::string& path) const override;
    void delete_(const std::string& path) const override;
    // The relay's base URL and the phone's node: the drive's folder is part of the paths.
    std::string storageName() const override;

    std::string remotePath(const std::string& path) const;
    std::optional<Listing> listFlat(const std::string& path) const;
    arvex::FileLocation location(const std::string& path) const;
    // The entry with its drive path, or nothing when it lies outside the drive's folder.
    std::optional<arvex::FileEntry> driveEntry(arvex::FileEntry entry) const;

  private:
    class Pager;
    std::vector<arvex::FileEntry> driveEntries(std::vector<arvex::FileEntry>&& entries) const;

    std::shared_ptr<arvex::Router> router_;
    std::string node_;
    std::string folder_;
};

} // namespace zinth
