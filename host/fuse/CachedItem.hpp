#pragma once
// An item as the mount keeps it: the values it shows and writes back, without the extension's
// own record (which costs several times as much, and a big drive has many items). A file's type
// is worked out from its name when asked, as the extension does; only whether it is a folder is
// kept.

#include "fileprovider/Item.hpp"

#include <optional>
#include <string>

namespace zinth::fuse {

class CachedItem : public fileprovider::Item {
  public:
    using Time = std::chrono::system_clock::time_point;
    struct Values {
        fileprovider::ItemIdentifier identifier, parent;
        std::string filename;
        bool folder = false;
        std::optional<int64_t> size;
        std::optional<Time> modified, created;
        fileprovider::ItemVersion version;
        uint32_t capabilities = 0;
    };

    explicit CachedItem(Values values) : values_(std::move(values)) {}

    fileprovider::ItemIdentifier itemIdentifier() const override { return values_.identifier; }
    fileprovider::ItemIdentifier parentItemIdentifier() const override { return values_.parent; }
    std::string filename() const override { return values_.filename; }
    std::optional<platform::ContentType> contentType() const override;
    std::optional<int64_t> documentSize() const override { return values_.size; }
    std::optional<Time> contentModificationDate() const override { return values_.modified; }
    std::optional<Time> creationDate() const override { return values_.created; }
    fileprovider::ItemVersion itemVersion() const override { return values_.version; }
    uint32_t capabilities() const override { return values_.capabilities; }

  private:
    Values values_;
};

} // namespace zinth::fuse
