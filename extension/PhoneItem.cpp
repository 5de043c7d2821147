/*
 * Answers the framework's questions about a drive item from its path, its optional backend entry
 * and a shared drive. The by-value constructor wraps the drive and passes it to the shared-pointer
 * one; after that the methods only read the three members. Whether the path holds a slash decides
 * most answers, and an absent entry falls back to a default instead of failing. The static
 * snapshotVersion() builds its text without calling baseVersion() or filename(), so a change to
 * either format has to be made there too.
 */
#include "extension/PhoneItem.hpp"

#include "fileprovider/Options.hpp"

namespace zinth {

namespace {

// The path without trailing separators, as path components are read.
std::string_view trimmed(std::string_view path) {
    // The size test leaves a lone "/" intact, while "a//" becomes "a".
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    return path;
}

std::string lastComponent(std::string_view path) {
    path = trimmed(path);
    auto slash = path.rfind('/');
    // "a/b/" gives "b" and "a" gives "a". The size test returns "/" as itself; taking what follows
    // its slash would give an empty name.
    if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
    return std::string(path.substr(slash + 1));
}

std::string withoutLastComponent(std::string_view path) {
    path = trimmed(path);
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    // "a/b" gives "a", and "/a" gives "/" because a slash at index 0 is kept. Trimming again
    // handles doubled separators: "a//b" is cut to "a/" and ends as "a".
    return std::string(trimmed(path.substr(0, slash == 0 ? 1 : slash)));
}

} // namespace

PhoneItem::PhoneItem(std::string path, std::optional<arvex::FileEntry> entry, arvex::PhoneDrive drive)
    : PhoneItem(std::move(path), std::move(entry), std::make_shared<const arvex::PhoneDrive>(std::move(drive))) {}

PhoneItem::PhoneItem(std::string path, std::optional<arvex::FileEntry> entry,
                     std::shared_ptr<const arvex::PhoneDrive> drive)
    : path_(std::move(path)), entry_(std::move(entry)), drive_(std::move(drive)) {
    // The entry's path is the item's own: kept once (a listing makes thousands of items).
    if (entry_ && entry_->path == path_) entry_->path.reset();
}

bool PhoneItem::isNested() const {
    return path_.find('/') != std::string::npos;
}

fileprovider::ItemIdentifier PhoneItem::itemIdentifier() const {
    return path_.empty() ? fileprovider::rootContainer : path_;
}

fileprovider::ItemIdentifier PhoneItem::parentItemIdentifier() const {
    auto parent = withoutLastComponent(path_);
    // A top-level folder has no slash, so its parent comes back empty and maps to the root
    // container, as it does for the root itself.
    return parent.empty() ? fileprovider::rootContainer : parent;
}

std::string PhoneItem::filename() const {
    if (path_.empty()) return drive_->name;
    if (!isNested()) return drive_->title(path_);
    return lastComponent(path_);
}

std::optional<platform::ContentType> PhoneItem::contentType() const {
    // A nested item without an entry is taken for a file and typed by its name alone.
    if (!isNested() || (entry_ && entry_->isFolder())) return platform::ContentType::folder();
    return platform::ContentType::ofFile(lastComponent(path_));
}

std::optional<int64_t> PhoneItem::documentSize() const {
    if (!isNested() || !entry_ || entry_->isFolder()) return std::nullopt;
    return entry_->size;
}

std::optional<std::chrono::system_clock::time_point> PhoneItem::contentModificationDate() const {
    if (!entry_) return std::nullopt;
    return entry_->modified();
}

std::optional<std::chrono::system_clock::time_point> PhoneItem::creationDate() const {
    return contentModificationDate();
}

std::string PhoneItem::baseVersion() const {
    if (!isNested()) return {};
    // One allocation: a listing asks this of every item.
    const auto size = std::to_string(entry_ ? entry_->size.value_or(0) : 0);
    // A view into the entry's own text, valid here because entry_ does not change while the
    // version is built.
    const std::string_view modifiedAt = entry_ && entry_->modifiedAt ? *entry_->modifiedAt : std::string_view();
    std::string version;
    version.reserve(size.size() + 1 + modifiedAt.size());
    version += size;
    version += '-';
    version += modifiedAt;
    return version;
}

std::string PhoneItem::snapshotVersion() const {
    // The entry may have lost its path in the constructor, so the path is handed over separately
    // and the name is taken from that.
    return snapshotVersion(path_, entry_ ? &*entry_ : nullptr, *drive_);
}

std::string PhoneItem::snapshotVersion(std::string_view path, const arvex::FileEntry* entry,
                                       const arvex::PhoneDrive& drive) {
    // The base is empty for these, which leaves the separator in front: a top titled "Camera"
    // gives "-Camera".
    if (path.find('/') == std::string_view::npos) return "-" + (path.empty() ? drive.name : drive.title(path));
    // baseVersion() + "-" + filename(), made in place: a listing asks this of every item.
    const auto size = std::to_string(entry ? entry->size.value_or(0) : 0);
    const std::string_view modifiedAt = entry && entry->modifiedAt ? *entry->modifiedAt : std::string_view();
    const auto name = lastComponent(path);
    std::string version;
    // The 2 is for the two dashes: size 12, modifiedAt "T" and path "a/b.txt" give "12-T-b.txt".
    version.reserve(size.size() + modifiedAt.size() + name.size() + 2);
    version += size;
    version += '-';
    version += modifiedAt;
    version += '-';
    version += name;
    return version;
}

fileprovider::ItemVersion PhoneItem::itemVersion() const {
    return {baseVersion(), snapshotVersion()};
}

uint32_t PhoneItem::capabilities() const {
    using namespace fileprovider;
    // Asked first, so a path the drive cannot change is read-only whatever its kind. Deleting is
    // offered for nested items alone.
    if (!drive_->canChange(path_)) return allowsReading;
    if (!isNested()) return allowsReading | allowsWriting;
    return allowsReading | allowsWriting | allowsDeleting;
}

} // namespace zinth
