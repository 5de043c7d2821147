#pragma once
// One action of an organisation's audit log, and the view that groups one person's actions by
// the AI client that performed them.

#include "ArvexKit/ReplyDecoder.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace arvex {

struct AuditEntry {
    std::string id;
    std::string action;
    std::optional<std::string> actorId{};
    std::optional<std::string> targetType{};
    std::optional<std::string> targetId{};
    std::optional<std::string> targetName{};
    std::optional<bool> targetDeleted{};
    std::optional<bool> ok{};
    std::optional<std::string> code{};
    std::string createdAt;
    // Keys are taken as written; "client_name" names the program that acted.
    std::optional<std::map<std::string, std::string>> metadata{};

    static constexpr const char* unnamedClient = "Unnamed AI";

    // `createdAt` read as a time stamp; nothing when it is not one.
    std::optional<std::chrono::system_clock::time_point> at() const;
    // The client's name when it holds at least one letter or number; unchanged, not trimmed.
    std::optional<std::string> clientName() const;
    // The kit's own apps ("zinth-…", anything with "arvex" in it), as opposed to other AI clients.
    bool isFirstParty() const;

    // `actor`'s actions by other AI clients, grouped by client name, newest first in each group.
    // Actions without a client name are grouped under unnamedClient, but only in a log where the
    // companion app reports client names at all.
    static std::map<std::string, std::vector<AuditEntry>> byClient(const std::vector<AuditEntry>& entries,
                                                                   const std::string& actor);

    bool operator==(const AuditEntry&) const = default;
    static AuditEntry decode(const ReplyDecoder& reply);
};

} // namespace arvex
