#include "host/fuse/KeptListing.hpp"

#include "host/fuse/CachedItem.hpp"

#include "platform/Crypto.hpp"
#include "platform/Files.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <optional>
#include <system_error>

namespace zinth::fuse {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view heading = R"({"zinth-listing":2})";

using Time = std::chrono::system_clock::time_point;

nlohmann::json timeOf(const std::optional<Time>& time) {
    if (!time) return nullptr;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time->time_since_epoch()).count();
}

std::optional<Time> timeIn(const nlohmann::json& value) {
    if (!value.is_number_integer()) return std::nullopt;
    return Time(std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(value.get<int64_t>())));
}

// One line an item: [identifier, parent, name, folder, size, modified, created, content version,
// metadata version, capabilities]. An array, not an object: a drive of 100,000 items is written
// while programs walk it.
enum Field {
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
    if (line.at(sizeField).is_number_integer()) values.size = line[sizeField].get<int64_t>();
    return values;
}

} // namespace

fs::path KeptListing::folderFor(const fs::path& mountpoint) {
    return platform::files::stateDirectory() / "listings" /
           platform::crypto::hex(platform::crypto::sha256(mountpoint.lexically_normal().string())).substr(0, 16);
}

KeptListing::KeptListing(fs::path folder) : folder_(std::move(folder)) {}

fs::path KeptListing::fileOf(const std::string& drive) const {
    return folder_ / (platform::crypto::hex(platform::crypto::sha256(drive)).substr(0, 16) + ".jsonl");
}

void KeptListing::save(const std::string& drive, const std::vector<std::shared_ptr<fileprovider::Item>>& items) const {
    if (folder_.empty()) return;
    std::error_code failed;
    fs::create_directories(folder_, failed);
    fs::permissions(folder_, fs::perms::owner_all, failed);
    const auto file = fileOf(drive);
    const auto partial = fs::path(file.string() + ".new");
    {
        std::ofstream out(partial, std::ios::trunc);
        out << heading << '\n';
        for (const auto& item : items) {
            if (!item) continue;
            const auto type = item->contentType();
            const auto size = item->documentSize();
            auto version = item->itemVersion();
            // Names from the phone are not always valid UTF-8; such an item is simply not kept.
            try {
                out << nlohmann::json::array({item->itemIdentifier(), item->parentItemIdentifier(), item->filename(),
                                              type && *type == platform::ContentType::folder(),
                                              size ? nlohmann::json(*size) : nlohmann::json(nullptr),
                                              timeOf(item->contentModificationDate()), timeOf(item->creationDate()),
                                              std::move(version.contentVersion), std::move(version.metadataVersion),
                                              item->capabilities()})
                           .dump()
                    << '\n';
            } catch (const nlohmann::json::exception&) {
            }
        }
        out.flush();
        if (!out) return void(fs::remove(partial, failed));
    }
    fs::rename(partial, file, failed);
    if (failed) fs::remove(partial, failed);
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
