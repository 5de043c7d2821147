/*
 * Streams a drive's items to a text file, a heading and then one JSON array per line, and turns
 * such a file back into CachedItem objects. Writing goes through a Writer in the order construct,
 * add any number of times, commit; save does just that for a whole list. Lines gather in a partial
 * file beside the real one, and only commit moves it into place, so load and count see the
 * previous file until then. Both sides rely on the same heading, field order and hashed file name.
 */
#include "host/fuse/KeptListing.hpp"

#include "host/fuse/CachedItem.hpp"

#include "platform/Crypto.hpp"
#include "platform/Files.hpp"
#include "platform/JSONString.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <optional>
#include <system_error>

namespace zinth::fuse {

namespace fs = std::filesystem;

namespace {

// load compares this whole line, so a change to the fields or their order needs another number
// here; files with the former heading then give no items instead of misread ones.
constexpr std::string_view heading = R"({"zinth-listing":2})";

using Time = std::chrono::system_clock::time_point;

// The line is written by hand: the mount writes a big drive's 100,000 lines while programs walk
// it, and a JSON value of each line cost some thirty allocations. nlohmann reads it back.
void appendTime(std::string& line, const std::optional<Time>& time) {
    if (!time) {
        line += "null";
        return;
    }
    // Nanoseconds since the epoch as a plain integer: 1.5 seconds after it is written as
    // 1500000000, and times before it are negative.
    line += std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(time->time_since_epoch()).count());
}

// Takes null, and whatever else is not an integer, as no time, which is how appendTime writes a
// missing one.
std::optional<Time> timeIn(const nlohmann::json& value) {
    if (!value.is_number_integer()) return std::nullopt;
    return Time(std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(value.get<int64_t>())));
}

// One line an item: [identifier, parent, name, folder, size, modified, created, content version,
// metadata version, capabilities]. An array, not an object: a drive of 100,000 items is written
// while programs walk it.
enum Field {
    // These positions are the file format: add writes the values in this order by hand, without
    // using the names, so the two must change together.
    identifierField,
    parentField,
    nameField,
    folderField,
    sizeField,
    modifiedField,
    createdField,
    contentField,
    metadataField,
    capabilitiesField,
    fieldCount
};

// A line that is too short or holds a wrong type throws a json exception from at or get, which
// load catches for that line alone.
CachedItem::Values valuesOf(const nlohmann::json& line) {
    CachedItem::Values values{line.at(identifierField).get<std::string>(),
                              line.at(parentField).get<std::string>(),
                              line.at(nameField).get<std::string>(),
                              line.at(folderField).get<bool>(),
                              std::nullopt,
                              timeIn(line.at(modifiedField)),
                              timeIn(line.at(createdField)),
                              {line.at(contentField).get<std::string>(), line.at(metadataField).get<std::string>()},
                              line.at(capabilitiesField).get<uint32_t>()};
    // A null size stays unset, which is different from a size of 0. The at call has already proved
    // that the index exists, which the unchecked access after it needs.
    if (line.at(sizeField).is_number_integer()) values.size = line[sizeField].get<int64_t>();
    return values;
}

} // namespace

// The path is normalised as text before hashing, so /mnt/a/../b and /mnt/b share a folder. Sixteen
// hex digits keep 64 bits of the hash.
fs::path KeptListing::folderFor(const fs::path& mountpoint) {
    return platform::files::stateDirectory() / "listings" /
           platform::crypto::hex(platform::crypto::sha256(mountpoint.lexically_normal().string())).substr(0, 16);
}

KeptListing::KeptListing(fs::path folder) : folder_(std::move(folder)) {}

// Hashing gives a short, valid file name whatever characters or length the drive's identifier has.
fs::path KeptListing::fileOf(const std::string& drive) const {
    return folder_ / (platform::crypto::hex(platform::crypto::sha256(drive)).substr(0, 16) + ".jsonl");
}

void KeptListing::save(const std::string& drive, const std::vector<std::shared_ptr<fileprovider::Item>>& items) const {
    auto kept = writer(drive);
    kept.add(items);
    kept.commit();
}

// With no folder the writer gets an empty path and its add and commit do nothing, so callers need
// no check of their own.
KeptListing::Writer KeptListing::writer(const std::string& drive) const {
    return Writer(folder_.empty() ? fs::path() : fileOf(drive));
}

KeptListing::Writer::Writer(fs::path file) : file_(std::move(file)) {
    if (file_.empty()) return;
    std::error_code failed;
    // Errors here are passed over: if the folder is unusable the open below fails, the stream
    // stays failed, and commit finds that out.
    fs::create_directories(file_.parent_path(), failed);
    fs::permissions(file_.parent_path(), fs::perms::owner_all, failed);
    // In the same folder as the final file, so the rename stays within one filesystem. The name is
    // fixed per drive, so two writers of one drive must not overlap.
    partial_ = fs::path(file_.string() + ".new");
    out_ = std::make_unique<std::ofstream>(partial_, std::ios::trunc);
    *out_ << heading << '\n';
}

// The stream is null after commit and in a writer that was moved from, so neither removes a file
// that is no longer its own.
KeptListing::Writer::~Writer() {
    if (!out_) return;
    out_.reset();
    std::error_code failed;
    fs::remove(partial_, failed);
}

void KeptListing::Writer::add(const std::vector<std::shared_ptr<fileprovider::Item>>& items) {
    if (!out_) return;
    std::string line;
    // Each line is built whole before it goes out, so an item given up half way leaves no trace in
    // the file.
    for (const auto& item : items) {
        if (!item) continue;
        const auto type = item->contentType();
        const auto size = item->documentSize();
        const auto version = item->itemVersion();
        line.clear();
        line += '[';
        // Names from the phone are not always valid UTF-8; such an item is simply not kept.
        if (!platform::json::appendString(line, item->itemIdentifier())) continue;
        line += ',';
        if (!platform::json::appendString(line, item->parentItemIdentifier())) continue;
        line += ',';
        if (!platform::json::appendString(line, item->filename())) continue;
        // An item without a content type is kept as a file, not a folder.
        line += type && *type == platform::ContentType::folder() ? ",true," : ",false,";
        line += size ? std::to_string(*size) : "null";
        line += ',';
        appendTime(line, item->contentModificationDate());
        line += ',';
        appendTime(line, item->creationDate());
        line += ',';
        if (!platform::json::appendString(line, version.contentVersion)) continue;
        line += ',';
        if (!platform::json::appendString(line, version.metadataVersion)) continue;
        line += ',';
        line += std::to_string(item->capabilities());
        line += "]\n";
        *out_ << line;
    }
}

void KeptListing::Writer::commit() {
    if (!out_) return;
    // The stream buffers, so a full disk may show only at this flush; the state is read after it
    // and before the stream is closed.
    out_->flush();
    const bool written = static_cast<bool>(*out_);
    // Closes the file before the rename, and turns later calls and the destructor into no-ops.
    out_.reset();
    std::error_code failed;
    if (written) fs::rename(partial_, file_, failed);
    if (!written || failed) fs::remove(partial_, failed);
}

std::size_t KeptListing::count(const std::string& drive) const {
    if (folder_.empty()) return 0;
    std::ifstream in(fileOf(drive), std::ios::binary);
    std::size_t lines = 0;
    char buffer[1 << 16];
    // The last read comes up short and fails but still delivers bytes: 100,000 bytes arrive as
    // 65,536 and then 34,464, and gcount lets the second part count.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
        lines += static_cast<std::size_t>(std::count(buffer, buffer + in.gcount(), '\n'));
    // Four newlines mean three items, and a missing file gives 0. Damaged lines count too, so load
    // may return fewer.
    return lines > 0 ? lines - 1 : 0; // the heading
}

std::vector<std::shared_ptr<fileprovider::Item>> KeptListing::load(const std::string& drive) const {
    std::vector<std::shared_ptr<fileprovider::Item>> items;
    if (folder_.empty()) return items;
    std::ifstream in(fileOf(drive));
    std::string line;
    if (!std::getline(in, line) || line != heading) return items;
    while (std::getline(in, line)) {
        try {
            items.push_back(std::make_shared<CachedItem>(valuesOf(nlohmann::json::parse(line))));
        } catch (const nlohmann::json::exception&) {
            // A damaged line (a full disk while it was written) costs that item only.
        }
    }
    return items;
}

} // namespace zinth::fuse
