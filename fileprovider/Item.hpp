#pragma once
// An item as the framework reads it: exactly these nine properties; the framework keeps its own
// defaults for everything else.

#include "fileprovider/ItemIdentifier.hpp"
#include "fileprovider/ItemVersion.hpp"
#include "fileprovider/Options.hpp"
#include "platform/ContentType.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace fileprovider {

class Item {
  public:
    virtual ~Item() = default;

    virtual ItemIdentifier itemIdentifier() const = 0;
    virtual ItemIdentifier parentItemIdentifier() const = 0;
    virtual std::string filename() const = 0;
    // Optional for templates the framework makes for new items; an extension's items always have one.
    virtual std::optional<platform::ContentType> contentType() const = 0;
    virtual std::optional<int64_t> documentSize() const = 0;
    virtual std::optional<std::chrono::system_clock::time_point> contentModificationDate() const = 0;
    virtual std::optional<std::chrono::system_clock::time_point> creationDate() const = 0;
    virtual ItemVersion itemVersion() const = 0;
    virtual uint32_t capabilities() const = 0; // ItemCapabilities bits
};

} // namespace fileprovider
