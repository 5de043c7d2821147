/*
 * Carries a parent, a name and an optional content type through the general item interface, fixed
 * at construction. The other properties answer with empty values or zero, because the item doesn't
 * exist in the drive yet and has nothing to report for them.
 */
#pragma once
// The item a host describes when it asks the extension to create something: a parent, a name and,
// for folders, the folder type.

#include "fileprovider/Item.hpp"

namespace zinth::host {

class TemplateItem : public fileprovider::Item {
  public:
    TemplateItem(fileprovider::ItemIdentifier parent, std::string filename,
                 std::optional<platform::ContentType> contentType)
        : parent_(std::move(parent)), filename_(std::move(filename)), contentType_(std::move(contentType)) {}

    // An empty identifier: this object can't be used to look the item up later. The item that
    // createItem returns is the one to go by.
    fileprovider::ItemIdentifier itemIdentifier() const override { return {}; }
    fileprovider::ItemIdentifier parentItemIdentifier() const override { return parent_; }
    std::string filename() const override { return filename_; }
    std::optional<platform::ContentType> contentType() const override { return contentType_; }
    // Size and dates are left unset rather than zero, so they can't be mistaken for real values.
    std::optional<int64_t> documentSize() const override { return std::nullopt; }
    std::optional<std::chrono::system_clock::time_point> contentModificationDate() const override {
        return std::nullopt;
    }
    std::optional<std::chrono::system_clock::time_point> creationDate() const override { return std::nullopt; }
    fileprovider::ItemVersion itemVersion() const override { return {}; }
    uint32_t capabilities() const override { return 0; }

  private:
    fileprovider::ItemIdentifier parent_;
    std::string filename_;
    std::optional<platform::ContentType> contentType_;
};

} // namespace zinth::host
