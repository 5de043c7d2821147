#pragma once
// Content types as MIME types, looked up and compared through the desktop's shared MIME database.

#include <optional>
#include <string>

namespace platform {

class ContentType {
  public:
    explicit ContentType(std::string mimeType) : mime_(std::move(mimeType)) {}

    static ContentType folder(); // inode/directory
    static ContentType data();   // application/octet-stream
    // The supertype of directory types the desktop treats as one document (an application
    // bundle, a rich-text bundle, ...): a small table of extensions maps to package types.
    static ContentType package(); // inode/x-package
    // The type registered for a file-name extension (without the dot); nothing when unknown.
    static std::optional<ContentType> fromFilenameExtension(const std::string& extension);
    // A file's type from its name: its extension's type when that is a kind of data, else data.
    static ContentType ofFile(const std::string& filename);

    const std::string& mimeType() const { return mime_; }
    // Type conformance: every type conforms to itself; image/jpeg conforms to
    // application/octet-stream, and so on.
    bool conforms(const ContentType& other) const;

    bool operator==(const ContentType&) const = default;

  private:
    static std::optional<ContentType> guess(const std::string& extension);
    // An extension's type, and what a file of that extension is (its type if data, else data).
    struct Known;
    static Known known(const std::string& extension);

    std::string mime_;
};

} // namespace platform
