#pragma once
// One page of a folder listing. The paging fields are handed on as the relay sent them; nothing
// here follows `next`.

#include "ArvexKit/FileEntry.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace arvex {

struct FileListing {
    std::vector<FileEntry> entries;
    std::optional<bool> truncated; // the relay stopped before the end
    std::optional<int64_t> next;   // the relay's position for a following page
    std::optional<int64_t> total;  // entries in the folder

    bool operator==(const FileListing&) const = default;

    // One unreadable entry makes the whole listing unreadable.
    static FileListing decode(const ReplyDecoder& reply);
    // The same from the reply's bytes, reading entries as they are parsed: a listing of many
    // thousand entries never exists whole as JSON.
    static FileListing decodeStreamed(std::string_view bytes);

    // The same listing with every entry's path present: an entry without one gets the listed
    // folder, a "/", and its name ("/" and "" both give "/name"). Paths the relay sent stay.
    FileListing fillingPaths(const std::string& under) const&;
    // The same, taking the entries over instead of copying them.
    FileListing fillingPaths(const std::string& under) &&;
};

} // namespace arvex
