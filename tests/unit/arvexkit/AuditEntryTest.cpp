/*
 * Checks how audit records are decoded, classified and grouped by the client that made them, and
 * which member roles may run an organisation. Records come from one small helper or from service
 * JSON, and are then asked for their client name, first-party flag and time. Grouping depends on
 * those same answers, so its test mixes records that each fail one condition with records that
 * must stay.
 */
#include "ArvexKit/AuditEntry.hpp"
#include "ArvexKit/OrgMember.hpp"
#include "ArvexKit/Router.hpp"

#include <gtest/gtest.h>

namespace {

using arvex::AuditEntry;

// Without a client the metadata stays unset, while an empty string still writes a "client_name"
// key, so the two cases are different records even though both must end up without a name.
AuditEntry entry(std::string id, std::optional<std::string> actor, std::string createdAt,
                 std::optional<std::string> client) {
    AuditEntry e;
    e.id = std::move(id);
    e.action = "fs.read";
    e.actorId = std::move(actor);
    e.createdAt = std::move(createdAt);
    if (client) e.metadata = std::map<std::string, std::string>{{"client_name", *client}};
    return e;
}

TEST(OrgMember, RunsOrgOnlyForOwnersAndAdmins) {
    // The role is matched by exact case: "Admin" is refused, and so is an absent role.
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {"owner", true}, {"admin", true}, {"Admin", false}, {"member", false}, {std::nullopt, false}};
    for (const auto& [role, runs] : cases) {
        arvex::OrgMember member{"u", std::nullopt, std::nullopt, role};
        EXPECT_EQ(member.runsOrg(), runs) << role.value_or("(none)");
    }
}

TEST(AuditEntry, ClientNameAndFirstParty) {
    struct Case {
        std::optional<std::string> client;
        std::optional<std::string> name;
        bool firstParty;
    };
    // A name needs at least one letter or digit, otherwise it counts as absent. The first-party
    // check ignores case, and "zinthy" fails it because the hyphen after "zinth" is missing.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, false},
        {"", std::nullopt, false},
        {" - -- ", std::nullopt, false},
        {"…!", std::nullopt, false},
        {" 7 ", " 7 ", false},                 // a digit names it; kept as written
        {"Ωmega Agent", "Ωmega Agent", false}, // any letter counts
        {"ZINTH-Helper", "ZINTH-Helper", true},
        {"zinth-mac", "zinth-mac", true},
        {"my ArVeX bridge", "my ArVeX bridge", true},
        {"zinthy", "zinthy", false},
    };
    for (const auto& c : cases) {
        auto e = entry("a", "u", "2026-01-01T00:00:00Z", c.client);
        EXPECT_EQ(e.clientName(), c.name) << c.client.value_or("(none)");
        EXPECT_EQ(e.isFirstParty(), c.firstParty) << c.client.value_or("(none)");
    }
    EXPECT_TRUE(entry("a", "u", "2026-01-01T00:00:00.250Z", std::nullopt).at());
    EXPECT_FALSE(entry("a", "u", "yesterday", std::nullopt).at());
}

TEST(AuditEntry, ByClientGroupsOneActorsOtherClientsNewestFirst) {
    // Entry 8 writes its offset without a colon and must still parse, to 06:00 UTC, because a
    // record with an unreadable time is dropped, as entry 4 shows.
    const std::vector<AuditEntry> log = {
        entry("1", "me", "2026-01-01T10:00:00Z", "Quill"),
        entry("2", "me", "2026-01-01T12:00:00.5Z", "Quill"),
        entry("3", "someone", "2026-01-01T11:00:00Z", "Quill"), // another user
        entry("4", "me", "not a time", "Quill"),                // unreadable time
        entry("5", "me", "2026-01-01T09:00:00Z", "zinth-mac"),  // first party
        entry("6", "me", "2026-01-01T08:00:00Z", std::nullopt), // no client
        entry("7", std::nullopt, "2026-01-01T08:00:00Z", "Quill"),
        entry("8", "me", "2026-01-02T08:00:00+0200", "Lantern"),
    };
    auto groups = AuditEntry::byClient(log, "me");
    ASSERT_EQ(groups.size(), 3u);
    ASSERT_EQ(groups["Quill"].size(), 2u);
    // Entry 2 (12:00:00.5) precedes entry 1 (10:00), the reverse of their order in the log.
    EXPECT_EQ(groups["Quill"][0].id, "2");
    EXPECT_EQ(groups["Quill"][1].id, "1");
    EXPECT_EQ(groups["Lantern"].size(), 1u);
    // "zinth-mac" in the log says the app reports client names, so the unnamed one is kept.
    ASSERT_EQ(groups[AuditEntry::unnamedClient].size(), 1u);
    EXPECT_EQ(groups[AuditEntry::unnamedClient][0].id, "6");

    // Without any "zinth-" client in the whole log, unnamed actions vanish.
    std::vector<AuditEntry> withoutApp;
    for (const auto& e : log)
        if (e.id != "5") withoutApp.push_back(e);
    // Uses count() because operator[] would insert an empty group for the missing key.
    EXPECT_EQ(AuditEntry::byClient(withoutApp, "me").count(AuditEntry::unnamedClient), 0u);
}

TEST(AuditEntry, DecodesServiceKeysAndRejectsMissingTime) {
    auto entries = arvex::Router::decodeReply<std::vector<AuditEntry>>(
        R"([{"id":"a","action":"x","actor_id":"u","target_deleted":true,"created_at":"2026-01-01T00:00:00Z",
             "metadata":{"client_name":"Quill","Path_Key":"kept"}}])",
        "org_audit_list");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].actorId, "u");
    EXPECT_EQ(entries[0].targetDeleted, true);
    // Metadata keys are data, so their capitals and underscores must survive decoding unchanged.
    EXPECT_EQ(entries[0].metadata->at("Path_Key"), "kept");
    EXPECT_THROW(arvex::Router::decodeReply<std::vector<AuditEntry>>(R"([{"id":"a","action":"x"}])", "org_audit_list"),
                 arvex::RouterError);
}

} // namespace
