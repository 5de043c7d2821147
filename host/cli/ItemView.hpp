#pragma once
// How an item the extension gave is shown: JSON for scripts, rows and details for people.
// Names are the ones the drive shows ("To Pixel"); JSON also carries the drive path.

#include "ArvexKit/PhoneDrive.hpp"
#include "fileprovider/Item.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace zinth::cli {

class ItemView {
  public:
    static bool isFolder(const fileprovider::Item& item);
    // The drive path of an identifier ("" for the root).
    static std::string path(const fileprovider::ItemIdentifier& identifier);

    static nlohmann::json json(const fileprovider::Item& item);
    // "   2.0 kB  2024-05-01 12:00  report.pdf" (folders end in "/").
    static std::string row(const fileprovider::Item& item);
    // Several lines: name, path, kind, size, dates, what may be done.
    static std::string details(const fileprovider::Item& item, const arvex::PhoneDrive& drive);

    // Folders first, then by name.
    static void sort(std::vector<std::shared_ptr<fileprovider::Item>>& items);
};

} // namespace zinth::cli
