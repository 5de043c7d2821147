#pragma once
// One phone shown as a drive, and the rules that follow from the record alone: which top-level
// folders it shows, what they are called, and which drive paths the user may change.
//
// A drive path is "/"-separated and relative to the drive's root ("Inbox/report.pdf"); empty
// components do not count, so "/Inbox/" and "Inbox//a.txt" name the same places as "Inbox" and
// "Inbox/a.txt". A component that begins with "." is hidden and never shown.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace arvex {

struct PhoneDrive {
    PhoneDrive(std::string id, std::string name, std::string device, std::string folder, bool files, bool photos);

    std::string id;     // the phone's node id, and the file-provider domain that shows the drive
    std::string name;   // shown as the drive's name
    std::string device; // the word in "To <device>" and "From <device>"
    std::string folder; // the phone folder that holds the top-level folders
    bool files;         // offers "Inbox" and "Outbox"
    bool photos;        // offers "Photos"

    // "Inbox", "Outbox" when `files`, then "Photos" when `photos`.
    std::vector<std::string> tops() const;
    // The title the file manager shows; names that are not tops come back unchanged.
    std::string title(std::string_view top) const;
    // Whether the drive shows the item at `path`: its first component is one of `tops()` (exact
    // case) and no component is hidden.
    bool shows(std::string_view path) const;
    // Whether the user may write or delete at `path`: a shown path under "Inbox" or "Outbox".
    bool canChange(std::string_view path) const;

    bool operator==(const PhoneDrive&) const = default;
};

} // namespace arvex

template <> struct std::hash<arvex::PhoneDrive> {
    std::size_t operator()(const arvex::PhoneDrive& drive) const noexcept;
};
