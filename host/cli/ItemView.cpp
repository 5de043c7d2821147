/*
 * Formats items for output: JSON with null for what is unknown, one aligned row for a listing, or
 * a labelled block for a single item. The forms share the folder test and the mapping from
 * identifier to drive path. Text output passes file names through TerminalText, while JSON carries
 * them as they are. Sorting works on the items themselves, before they are formatted.
 */
#include "host/cli/ItemView.hpp"

#include "host/cli/DriveAddress.hpp"
#include "host/cli/Output.hpp"
#include "host/cli/TerminalText.hpp"

#include "platform/Iso8601.hpp"

#include <algorithm>
#include <ctime>

namespace zinth::cli {

namespace {

std::string localTime(std::chrono::system_clock::time_point time) {
    // Whole seconds are enough, since the text stops at minutes. It is in the computer's own time
    // zone, unlike the JSON date, which goes through iso8601.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
    localtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts);
    return text;
}

std::string lower(std::string text) {
    // Works byte by byte. The lambda takes unsigned char because tolower is undefined for negative
    // values, which bytes above 127 would be where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

bool ItemView::isFolder(const fileprovider::Item& item) {
    // An item without a content type counts as a file.
    const auto type = item.contentType();
    return type && *type == platform::ContentType::folder();
}

std::string ItemView::path(const fileprovider::ItemIdentifier& identifier) {
    // The root has an identifier of its own, but its drive path is empty; any other identifier
    // already is the path.
    return identifier == fileprovider::rootContainer ? std::string() : identifier;
}

nlohmann::json ItemView::json(const fileprovider::Item& item) {
    const auto capabilities = item.capabilities();
    nlohmann::json object = {
        {"name", item.filename()},
        {"path", path(item.itemIdentifier())},
        {"folder", isFolder(item)},
        {"content_type", item.contentType() ? nlohmann::json(item.contentType()->mimeType()) : nlohmann::json(nullptr)},
        {"can_write", (capabilities & fileprovider::allowsWriting) != 0},
        {"can_delete", (capabilities & fileprovider::allowsDeleting) != 0},
    };
    // An empty file gives 0 and only an unknown size gives null, so scripts can tell them apart.
    object["size"] = item.documentSize() ? nlohmann::json(*item.documentSize()) : nlohmann::json(nullptr);
    const auto modified = item.contentModificationDate();
    object["modified"] = modified ? nlohmann::json(platform::iso8601::format(*modified)) : nlohmann::json(nullptr);
    return object;
}

std::string ItemView::row(const fileprovider::Item& item) {
    std::string size = item.documentSize() ? Output::bytes(*item.documentSize()) : "-";
    const auto modified = item.contentModificationDate();
    std::string date = modified ? localTime(*modified) : "";
    char text[64];
    // The columns take 9 + 2 + 16 + 2 = 29 characters, and a date such as "2024-05-01 12:00" fills
    // its 16 exactly. A missing date is padded with blanks, so the names still line up.
    std::snprintf(text, sizeof text, "%9s  %-16s  ", size.c_str(), date.c_str());
    return text + TerminalText::clean(item.filename()) + (isFolder(item) ? "/" : "");
}

std::string ItemView::details(const fileprovider::Item& item, const arvex::PhoneDrive& drive) {
    const auto capabilities = item.capabilities();
    std::string text;
    auto line = [&](const char* label, const std::string& value) {
        char head[24];
        // Labels are padded to 10 characters, so "Name:" gets five spaces and "Modified:" gets
        // one, and the values start in the same column.
        std::snprintf(head, sizeof head, "%-10s", label);
        text += head + value + "\n";
    };
    line("Name:", TerminalText::clean(item.filename()));
    line("Path:",
         TerminalText::clean(drive.name) + ":" + DriveAddress::displayPath(drive, path(item.itemIdentifier())));
    // The + binds tighter than the ?:, so the type in brackets belongs to files only: "file
    // (text/plain)", or plain "file" when the type is unknown.
    line("Kind:",
         isFolder(item) ? "folder" : "file" + (item.contentType() ? " (" + item.contentType()->mimeType() + ")" : ""));
    if (item.documentSize())
        line("Size:", Output::bytes(*item.documentSize()) + " (" + std::to_string(*item.documentSize()) + " bytes)");
    if (const auto modified = item.contentModificationDate()) line("Modified:", localTime(*modified));
    std::string allowed = "read";
    // The same write capability means adding files for a folder and replacing the content for a
    // file.
    if (capabilities & fileprovider::allowsWriting) allowed += isFolder(item) ? ", add files" : ", replace";
    if (capabilities & fileprovider::allowsDeleting) allowed += ", remove";
    line("Allows:", allowed);
    return text;
}

void ItemView::sort(std::vector<std::shared_ptr<fileprovider::Item>>& items) {
    // The sort is stable, so names that differ only in case, such as "a.txt" and "A.txt", keep the
    // order they came in. Digits compare as characters, which puts "file10" before "file2".
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
        const bool folderA = isFolder(*a), folderB = isFolder(*b);
        // Reached when just one of the two is a folder; a goes first if it is that one.
        if (folderA != folderB) return folderA;
        return lower(a->filename()) < lower(b->filename());
    });
}

} // namespace zinth::cli
