#pragma once
// One file or folder as the relay reports it.
//
// Built either from a reply (decode(), strict about types: a non-Boolean "is_dir" or a
// non-integer "size" makes the whole reply unreadable) or directly from its six fields.

#include "ArvexKit/ReplyDecoder.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace arvex {

struct FileEntry {
    std::string name;                // last path component
    std::optional<std::string> path; // full path on the device
    std::optional<bool> isDir;
    std::optional<int64_t> size;           // bytes
    std::optional<std::string> modifiedAt; // ISO 8601 text as the relay wrote it
    std::optional<std::string> reason;     // the relay's own note, passed through untouched

    bool operator==(const FileEntry&) const = default;

    static FileEntry decode(const ReplyDecoder& reply);

    // The path when there is one, else the name.
    const std::string& id() const { return path ? *path : name; }
    // A missing "is_dir" means a file.
    bool isFolder() const { return isDir.value_or(false); }
    // Dot files and the clutter other systems leave on shared disks. Case-sensitive on purpose:
    // "thumbs.db" is somebody's own file.
    bool isHidden() const;
    // Absent when modifiedAt is absent or is not a time stamp.
    std::optional<std::chrono::system_clock::time_point> modified() const;
};

} // namespace arvex

template <> struct std::hash<arvex::FileEntry> {
    std::size_t operator()(const arvex::FileEntry& entry) const noexcept;
};
