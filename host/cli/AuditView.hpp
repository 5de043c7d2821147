#pragma once
// How the audit log is shown: the whole log newest first, or one person's actions grouped by the
// AI client that performed them (AuditEntry::byClient), as JSON for scripts and lines for people.

#include "ArvexKit/AuditEntry.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zinth::cli {

class AuditView {
  public:
    using Groups = std::vector<std::pair<std::string, std::vector<arvex::AuditEntry>>>;

    static nlohmann::json json(const arvex::AuditEntry& entry);
    // "2026-12-15 09:12:44Z  fs.read  robins-pixel  ok  via Quill Notes Assistant  by <actor>";
    // in a client's group, without the client and the actor.
    static std::string line(const arvex::AuditEntry& entry, bool grouped = false);

    // Newest first; entries whose time can't be read keep their order, after the others.
    static std::vector<arvex::AuditEntry> newestFirst(std::vector<arvex::AuditEntry> entries);
    // The groups of byClient, the one with the most recent action first.
    static Groups ordered(const std::map<std::string, std::vector<arvex::AuditEntry>>& groups);
};

} // namespace zinth::cli
