#pragma once
// How one item of a phone drive looks to the framework: the root, a top-level folder, or
// anything below one. Everything is computed from three values fixed at construction.
//
// The kind follows from the path: empty is the root, a path without "/" a top-level folder, any
// other path a nested item. Only nested items carry a backend entry; the root and the tops exist
// even while the phone cannot be reached.
//
// Versions: the base version is "" for the root and the tops, "<size>-<modifiedAt>" for nested
// items (0 and "" when unknown). The content version is the base; the metadata version is
// "<base>-<filename>", so a rename changes only the metadata version. The snapshot store keeps
// the metadata version, so change tracking and the framework agree on what "changed" means.

#include "ArvexKit/FileEntry.hpp"
#include "ArvexKit/PhoneDrive.hpp"
#include "fileprovider/Item.hpp"

#include <memory>
#include <optional>
#include <string>

namespace zinth {

class PhoneItem : public fileprovider::Item {
  public:
    PhoneItem(std::string path, std::optional<arvex::FileEntry> entry, arvex::PhoneDrive drive);
    // The same with a drive shared by many items: a listing makes thousands.
    PhoneItem(std::string path, std::optional<arvex::FileEntry> entry, std::shared_ptr<const arvex::PhoneDrive> drive);

    const std::string& path() const { return path_; }
    // Without its path when that is path().
    const std::optional<arvex::FileEntry>& entry() const { return entry_; }
    const arvex::PhoneDrive& drive() const { return *drive_; }

    fileprovider::ItemIdentifier itemIdentifier() const override;
    fileprovider::ItemIdentifier parentItemIdentifier() const override;
    std::string filename() const override;
    std::optional<platform::ContentType> contentType() const override;
    std::optional<int64_t> documentSize() const override;
    std::optional<std::chrono::system_clock::time_point> contentModificationDate() const override;
    std::optional<std::chrono::system_clock::time_point> creationDate() const override;
    fileprovider::ItemVersion itemVersion() const override;
    uint32_t capabilities() const override;

    std::string baseVersion() const;
    // What the snapshot store records for this item: the metadata version as text.
    std::string snapshotVersion() const;
    // The same for the item the arguments would make, without making it.
    static std::string snapshotVersion(std::string_view path, const arvex::FileEntry* entry,
                                       const arvex::PhoneDrive& drive);

  private:
    bool isNested() const;

    std::string path_;
    std::optional<arvex::FileEntry> entry_;
    std::shared_ptr<const arvex::PhoneDrive> drive_; // never null
};

} // namespace zinth
