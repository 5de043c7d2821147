#pragma once
// "DRIVE[:PATH]" as people type it, turned into a drive and a drive path before any request.
//
// - DRIVE is a drive's id or its name (an id wins over another drive's name). Ids and names may
//   contain ":", so every ":" is tried from the left until the part before it names a drive.
// - PATH starts at the drive's top-level folders, by name ("Inbox") or by the title the drive
//   shows ("To Pixel"). One leading and one trailing "/" are allowed; an empty, "." or ".."
//   component is a usage error, so nothing can point outside the drive or at another place
//   than the one written.
// - A first component that is none of the drive's folders is "not found" without a request.

#include "ArvexKit/PhoneDrive.hpp"
#include "fileprovider/ItemIdentifier.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace zinth::cli {

class DriveAddress {
  public:
    DriveAddress(arvex::PhoneDrive drive, std::string path) : drive_(std::move(drive)), path_(std::move(path)) {}

    // Throws host::UsageError (unknown drive, malformed path) or CommandError (no such folder).
    static DriveAddress parse(std::string_view text, const std::vector<arvex::PhoneDrive>& drives);
    // A drive by id or name; throws host::UsageError naming the drives there are.
    static arvex::PhoneDrive findDrive(std::string_view idOrName, const std::vector<arvex::PhoneDrive>& drives);
    // The drive path for `text` on `drive` (see above).
    static std::string drivePath(std::string_view text, const arvex::PhoneDrive& drive);
    // A path as the drive shows it: "Inbox/a.txt" → "To Pixel/a.txt".
    static std::string displayPath(const arvex::PhoneDrive& drive, std::string_view path);
    // Checks a single new name ("report.pdf"); throws host::UsageError.
    static void checkName(std::string_view name);

    const arvex::PhoneDrive& drive() const { return drive_; }
    const std::string& path() const { return path_; }
    bool isRoot() const { return path_.empty(); }
    bool isTop() const { return !path_.empty() && path_.find('/') == std::string::npos; }
    fileprovider::ItemIdentifier identifier() const;
    DriveAddress parent() const;
    std::string name() const; // the last component; empty for the root
    std::string display() const { return displayPath(drive_, path_); }
    // "Pixel:To Pixel/a.txt", as it is shown in messages.
    std::string describe() const;

  private:
    arvex::PhoneDrive drive_;
    std::string path_;
};

} // namespace zinth::cli
