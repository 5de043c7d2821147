/*
 * Turns audit entries into JSON objects or single lines of text, and puts entries and client
 * groups in order of time. Both orderings compare the entry's parsed time, which may be absent,
 * and use stable sorts so that ties keep their places. Text from an entry is cleaned before it
 * goes into a line, while the JSON carries it unchanged.
 */
#include "host/cli/AuditView.hpp"

#include "host/cli/CommandSupport.hpp"
#include "host/cli/TerminalText.hpp"

#include "platform/Iso8601.hpp"

#include <algorithm>

namespace zinth::cli {

namespace {

// "2026-12-15 09:12:44Z", or the text as sent when it isn't a time stamp.
std::string when(const arvex::AuditEntry& entry) {
    const auto at = entry.at();
    if (!at) return TerminalText::clean(entry.createdAt);
    auto text = platform::iso8601::format(*at);
    // The date fills positions 0 to 9, so a "T" between date and time stands at 10.
    if (text.size() > 10 && text[10] == 'T') text[10] = ' ';
    return text;
}

} // namespace

nlohmann::json AuditView::json(const arvex::AuditEntry& entry) {
    return {{"id", entry.id},
            {"action", entry.action},
            {"actor_id", optional(entry.actorId)},
            {"target_type", optional(entry.targetType)},
            {"target_id", optional(entry.targetId)},
            {"target_name", optional(entry.targetName)},
            {"target_deleted", optional(entry.targetDeleted)},
            {"ok", optional(entry.ok)},
            {"code", optional(entry.code)},
            {"created_at", entry.createdAt},
            {"metadata", optional(entry.metadata)},
            {"client_name", optional(entry.clientName())},
            {"first_party", entry.isFirstParty()}};
}

std::string AuditView::line(const arvex::AuditEntry& entry, bool grouped) {
    std::string text = when(entry) + "  " + TerminalText::clean(entry.action);
    if (entry.targetName || entry.targetId) {
        text += "  " + TerminalText::clean(entry.targetName ? *entry.targetName : *entry.targetId);
        if (entry.targetDeleted.value_or(false)) text += " (deleted)";
    }
    // A missing ok prints neither word, so an unknown outcome isn't shown as a failure.
    if (entry.ok) text += *entry.ok ? "  ok" : "  failed";
    if (entry.code) text += " (" + TerminalText::clean(*entry.code) + ")";
    if (grouped) return text;
    if (auto client = entry.clientName()) text += "  via " + TerminalText::clean(*client);
    if (entry.actorId) text += "  by " + TerminalText::clean(*entry.actorId);
    return text;
}

std::vector<arvex::AuditEntry> AuditView::newestFirst(std::vector<arvex::AuditEntry> entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const arvex::AuditEntry& a, const arvex::AuditEntry& b) {
        const auto left = a.at(), right = b.at();
        // An entry without a time never goes before another, and two of them count as equal. So x
        // (no time), 9:00, y (no time), 10:00 becomes 10:00, 9:00, x, y.
        if (!right) return left.has_value();
        return left && *left > *right;
    });
    return entries;
}

AuditView::Groups AuditView::ordered(const std::map<std::string, std::vector<arvex::AuditEntry>>& groups) {
    // The map hands its groups over by client key, and that order stays for groups whose latest
    // times are equal.
    Groups result(groups.begin(), groups.end());
    // Each group is newest first already, and byClient keeps only entries with a time.
    std::stable_sort(result.begin(), result.end(),
                     [](const auto& a, const auto& b) { return a.second.front().at() > b.second.front().at(); });
    return result;
}

} // namespace zinth::cli
