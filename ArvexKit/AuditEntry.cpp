/*
 * Reads audit entries from a reply and groups one person's entries by the client that made them.
 * decode() keeps the time stamp as text and the metadata as a map; at(), clientName() and
 * isFirstParty() work out their answers from those on each call. byClient() relies on all three:
 * it drops entries without a readable time and those of the kit's own apps, then sorts each
 * remaining group by time.
 */
#include "ArvexKit/AuditEntry.hpp"

#include "platform/Iso8601.hpp"
#include "platform/Unicode.hpp"

#include <algorithm>

namespace arvex {

AuditEntry AuditEntry::decode(const ReplyDecoder& reply) {
    AuditEntry entry;
    entry.id = reply.required<std::string>("id");
    entry.action = reply.required<std::string>("action");
    entry.actorId = reply.optional<std::string>("actorId");
    entry.targetType = reply.optional<std::string>("targetType");
    entry.targetId = reply.optional<std::string>("targetId");
    entry.targetName = reply.optional<std::string>("targetName");
    entry.targetDeleted = reply.optional<bool>("targetDeleted");
    entry.ok = reply.optional<bool>("ok");
    entry.code = reply.optional<std::string>("code");
    entry.createdAt = reply.required<std::string>("createdAt");
    entry.metadata = reply.optional<std::map<std::string, std::string>>("metadata");
    return entry;
}

std::optional<std::chrono::system_clock::time_point> AuditEntry::at() const {
    return platform::iso8601::parse(createdAt);
}

std::optional<std::string> AuditEntry::clientName() const {
    if (!metadata) return std::nullopt;
    auto it = metadata->find("client_name");
    if (it == metadata->end()) return std::nullopt;
    const auto scalars = platform::unicode::scalars(it->second);
    // One letter or number anywhere is enough: "a-1" is a name, while "--" or blanks count as no
    // name.
    const bool named = std::any_of(scalars.begin(), scalars.end(), [](char32_t c) {
        return platform::unicode::isLetter(c) || platform::unicode::isNumber(c);
    });
    if (!named) return std::nullopt;
    return it->second;
}

bool AuditEntry::isFirstParty() const {
    auto name = clientName();
    if (!name) return false;
    const auto lower = platform::unicode::lowercased(*name);
    // Lowercasing comes first, so "Zinth-Phone" matches by its start and "My Arvex Tool" by what
    // it contains.
    return lower.starts_with("zinth-") || lower.find("arvex") != std::string::npos;
}

std::map<std::string, std::vector<AuditEntry>> AuditEntry::byClient(const std::vector<AuditEntry>& entries,
                                                                    const std::string& actor) {
    // Looks at the whole log before filtering by actor, so another person's "zinth-" entry is
    // enough to turn on the unnamed group.
    const bool appReportsClients = std::any_of(entries.begin(), entries.end(), [](const AuditEntry& entry) {
        auto name = entry.clientName();
        return name && platform::unicode::lowercased(*name).starts_with("zinth-");
    });

    struct Dated {
        std::chrono::system_clock::time_point at;
        // Points into `entries`, which outlives the grouping; entries are copied once, into the
        // result.
        const AuditEntry* entry;
    };
    std::map<std::string, std::vector<Dated>> groups;
    for (const auto& entry : entries) {
        // An absent actorId equals no string, not even an empty `actor`.
        if (entry.actorId != actor) continue;
        auto at = entry.at();
        if (!at || entry.isFirstParty()) continue;
        if (auto name = entry.clientName()) {
            groups[*name].push_back({*at, &entry});
        } else if (appReportsClients) {
            groups[unnamedClient].push_back({*at, &entry});
        }
    }

    std::map<std::string, std::vector<AuditEntry>> result;
    for (auto& [name, dated] : groups) {
        // Stable, so entries with the same time stamp keep their order from the log.
        std::stable_sort(dated.begin(), dated.end(), [](const Dated& a, const Dated& b) { return a.at > b.at; });
        auto& group = result[name];
        for (const auto& item : dated)
            group.push_back(*item.entry);
    }
    return result;
}

} // namespace arvex
