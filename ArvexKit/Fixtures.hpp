#pragma once
// Demonstration data without a service: a device list, an enrollment session, an audit log and
// file listings from JSON resources shipped with the kit, read through the same readers as the
// relay's replies (so the files have exactly the shape of live replies). Nothing here fails:
// a missing or unreadable resource gives the empty result.
//
// Resources are found, in order: $ZINTH_RESOURCE_DIR; share/zinth/resources next to the running
// program's prefix; the installed location; the source tree the kit was built from.

#include "ArvexKit/AuditEntry.hpp"
#include "ArvexKit/FileEntry.hpp"
#include "ArvexKit/FileTree.hpp"
#include "ArvexKit/Node.hpp"
#include "ArvexKit/Registration.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace arvex {

class Fixtures {
  public:
    Fixtures() = delete;

    // The demonstration user, also the id of the demonstration organisation.
    static constexpr const char* userID = "3f9d2c1a-7b4e-4e2a-9c61-0a5b8d2e1f00";

    static std::vector<Node> nodes();
    // Devices built from plain rows; one bad row empties the result.
    static std::vector<Node> nodes(const std::vector<nlohmann::json>& rows);

    static std::optional<Registration> registration();
    // A session waiting for approval, offering the demonstration organisation with one network:
    // the drive (id, name).
    static std::optional<Registration> registration(const std::string& hostname, const std::string& platform,
                                                    const std::string& city, const std::string& country,
                                                    const std::pair<std::string, std::string>& drive);

    static std::vector<AuditEntry> auditLog();
    // Entries built from rows with the relay's keys; one bad row empties the result.
    static std::vector<AuditEntry> auditEntries(const std::vector<nlohmann::json>& rows);

    // The entries of a disk listing ("fs_list") or, for storage and shares, "share_list".
    static std::vector<FileEntry> listing(const FileTree& tree);

    // Where the resources were found; nothing when nowhere.
    static std::optional<std::filesystem::path> resourceDirectory();
};

} // namespace arvex
