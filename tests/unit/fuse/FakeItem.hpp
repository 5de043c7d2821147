/*
 * Builds items in memory from a drive path: identifier, parent and filename are all cut from the
 * one string, so a test's tree is as consistent as its paths. The two helpers at the end give a
 * read-only folder and a writable file; other mixes, such as a read-only file, are constructed
 * directly.
 */
#pragma once
// Items as the drive extension describes them, for tests of the mount's core.

#include "fileprovider/Item.hpp"
#include "fileprovider/ItemIdentifier.hpp"
#include "fileprovider/Options.hpp"
#include "platform/ContentType.hpp"

#include <memory>
#include <string>

namespace fusetest {

// An item as the extension describes one: identifiers are drive paths, tops have no "/".
class FakeItem : public fileprovider::Item {
  public:
    FakeItem(std::string path, bool folder, int64_t size = 0, uint32_t capabilities = fileprovider::allowsReading)
        : path_(std::move(path)), folder_(folder), size_(size), capabilities_(capabilities) {}

    fileprovider::ItemIdentifier itemIdentifier() const override { return path_; }
    fileprovider::ItemIdentifier parentItemIdentifier() const override {
        const auto slash = path_.rfind('/');
        // "Inbox/Notes" has the parent "Inbox"; "Inbox" has no slash, so its parent is the root
        // container.
        return slash == std::string::npos ? fileprovider::rootContainer : path_.substr(0, slash);
    }
    // For a top, rfind gives npos and npos + 1 wraps to 0, so the whole path is the name.
    std::string filename() const override { return path_.substr(path_.rfind('/') + 1); }
    std::optional<platform::ContentType> contentType() const override {
        return folder_ ? platform::ContentType::folder() : platform::ContentType::data();
    }
    std::optional<int64_t> documentSize() const override { return folder_ ? std::nullopt : std::optional(size_); }
    std::optional<std::chrono::system_clock::time_point> contentModificationDate() const override {
        return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    }
    std::optional<std::chrono::system_clock::time_point> creationDate() const override { return std::nullopt; }
    fileprovider::ItemVersion itemVersion() const override {
        // The version follows from size and name alone, so a test makes a new version by changing
        // the size: "Inbox/a" goes from "10-a" to "20-a".
        return {std::to_string(size_), std::to_string(size_) + "-" + filename()};
    }
    uint32_t capabilities() const override { return capabilities_; }

  private:
    std::string path_;
    bool folder_;
    int64_t size_;
    uint32_t capabilities_;
};

inline std::shared_ptr<fileprovider::Item> folder(const std::string& path) {
    return std::make_shared<FakeItem>(path, true);
}
inline std::shared_ptr<fileprovider::Item> file(const std::string& path, int64_t size = 10) {
    return std::make_shared<FakeItem>(path, false, size, fileprovider::allowsReading | fileprovider::allowsWriting);
}

} // namespace fusetest
