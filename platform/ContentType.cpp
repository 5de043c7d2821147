#include "platform/ContentType.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

namespace platform {

namespace {

constexpr std::string_view packageMime = "inode/x-package";

// Folders that the desktop shows and moves as one document.
constexpr std::array<std::string_view, 16> packageExtensions = {
    "app",  "appex",    "bundle", "framework", "kext",        "mpkg",          "pkg",        "plugin",
    "rtfd", "prefpane", "xpc",    "xcodeproj", "xcworkspace", "photoslibrary", "playground", "qlgenerator"};

std::string lowerASCII(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool isPackageType(const std::string& mime) {
    return mime.size() > packageMime.size() + 1 && mime.compare(0, packageMime.size(), packageMime) == 0 &&
           mime[packageMime.size()] == '-';
}

} // namespace

ContentType ContentType::folder() {
    return ContentType("inode/directory");
}

ContentType ContentType::data() {
    return ContentType("application/octet-stream");
}

ContentType ContentType::package() {
    return ContentType(std::string(packageMime));
}

struct ContentType::Known {
    std::optional<ContentType> type;
    ContentType file;
};

ContentType::Known ContentType::known(const std::string& extension) {
    // GIO's guess and its check against data each take a lock of GIO's own, and a listing asks
    // for the same few extensions thousands of times: both answers are kept per extension, read
    // under a shared lock. Never destroyed: threads may still ask during exit.
    struct Kept {
        std::shared_mutex mutex;
        std::unordered_map<std::string, Known> types;
    };
    static Kept* const kept = new Kept;
    {
        std::shared_lock lock(kept->mutex);
        if (auto it = kept->types.find(extension); it != kept->types.end()) return it->second;
    }
    auto type = guess(extension);
    Known answer{type, type && type->conforms(data()) ? *type : data()};
    std::unique_lock lock(kept->mutex);
    if (kept->types.size() >= 1024) kept->types.clear(); // names made up to fill memory
    kept->types.emplace(extension, answer);
    return answer;
}

std::optional<ContentType> ContentType::fromFilenameExtension(const std::string& extension) {
    return known(extension).type;
}

ContentType ContentType::ofFile(const std::string& filename) {
    // As a path's extension: of the last component, and a leading dot alone is none.
    std::string_view name = filename;
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return data();
    return known(std::string(name.substr(dot + 1))).file;
}

std::optional<ContentType> ContentType::guess(const std::string& extension) {
    if (extension.empty() || extension.find('/') != std::string::npos || extension.find('\0') != std::string::npos)
        return std::nullopt;
    std::string lower = lowerASCII(extension);
    if (std::find(packageExtensions.begin(), packageExtensions.end(), lower) != packageExtensions.end())
        return ContentType(std::string(packageMime) + "-" + lower);

    std::string name = "x." + extension;
    gboolean uncertain = FALSE;
    gchar* type = g_content_type_guess(name.c_str(), nullptr, 0, &uncertain);
    if (!type) return std::nullopt;
    gchar* mime = g_content_type_get_mime_type(type);
    g_free(type);
    if (!mime) return std::nullopt;
    std::string result(mime);
    g_free(mime);
    // An uncertain guess is GIO's way of saying it does not know the extension.
    if (uncertain) return std::nullopt;
    return ContentType(result);
}

bool ContentType::conforms(const ContentType& other) const {
    if (mime_ == other.mime_) return true;
    bool mineIsPackage = isPackageType(mime_) || mime_ == packageMime;
    bool otherIsPackage = isPackageType(other.mime_) || other.mime_ == packageMime;
    if (mineIsPackage || otherIsPackage) return isPackageType(mime_) && other.mime_ == packageMime;
    return g_content_type_is_a(mime_.c_str(), other.mime_.c_str());
}

} // namespace platform
