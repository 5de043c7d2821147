// Organisation tools: members, device access, the audit log, and presence as a long poll.

#include "SimFixture.hpp"

#include <future>
#include <thread>

namespace simtest {
namespace {

using Clock = std::chrono::steady_clock;

// Sets up an organisation, "acme", owned by sim-user, with ann as a member and one tablet that ann
// may use. The phone "pixel" stays outside it, in the personal organisation, which lets the
// presence tests tell the two apart. Those tests first call subscribe() and hand the id it returns
// to event_tail, which answers with queued events or waits for new ones.
class Org : public SimFixture {
  protected:
    void SetUp() override {
        SimFixture::SetUp();
        sim.addUser({"ann", "ann@example.com", "Ann"});
        sim.addOrg({"acme", "Acme", {}});
        sim.addMember("acme", "sim-user", "owner");
        sim.addMember("acme", "ann", "member");
        arvexsim::Node tablet;
        tablet.id = "tab";
        tablet.org = "acme";
        tablet.access = {{"ann", "use"}};
        sim.setNode(tablet);
    }

    std::string subscribe(const std::string& org) {
        auto reply = call("presence_subscribe", {{"org", org}, {"select", {{"owner", "any"}}}});
        EXPECT_EQ(reply.status, 200) << reply.body;
        // Empty if the subscription came back without an id, which callers can check for before
        // they poll.
        return reply.body["subscription"].value("id", "");
    }
};

TEST_F(Org, MembersAndDeviceAccess) {
    auto members = call("org_members_list", {{"org_id", "acme"}});
    ASSERT_EQ(members.status, 200) << members.body;
    // Members come in the order they were added: the owner first, then ann.
    EXPECT_EQ(members.body["members"][1],
              (json{{"user_id", "ann"}, {"email", "ann@example.com"}, {"name", "Ann"}, {"role", "member"}}));
    EXPECT_EQ(members.body["members"][0]["role"], "owner");
    // An outsider is refused with "forbidden", while an organisation that doesn't exist gives
    // "not_found".
    EXPECT_EQ(errorCode(callAs("zed", "org_members_list", {{"org_id", "acme"}})), "forbidden");
    EXPECT_EQ(errorCode(call("org_members_list", {{"org_id", "nowhere"}})), "not_found");

    // The tablet's own access list names only ann. sim-user, who owns acme, is listed all the
    // same, ahead of her and with "control".
    json entries = json::array(
        {{{"user_id", "sim-user"}, {"email", "sim-user@example.com"}, {"name", "Sim User"}, {"level", "control"}},
         {{"user_id", "ann"}, {"email", "ann@example.com"}, {"name", "Ann"}, {"level", "use"}}});
    // The entries must be the same in both shapes; only the "node_access" object around them comes
    // and goes.
    for (bool nested : {false, true}) {
        sim.setNodeAccessNested(nested);
        auto reply = call("node_access_list", {{"node", "tab"}});
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(nested ? reply.body["node_access"]["entries"] : reply.body["entries"], entries) << reply.body;
    }
}

TEST_F(Org, AuditListIsNewestFirstAndLimited) {
    // Added oldest first, so newest first means reversed. The limit of 2 then gives file2 and
    // file1 and leaves out file0. Only file1 is marked as failed.
    for (int i = 0; i < 3; ++i) {
        arvexsim::AuditEntry entry;
        entry.action = "fs.read";
        entry.actorId = "ann";
        entry.targetName = "file" + std::to_string(i);
        entry.createdAt = "2024-05-01T10:00:0" + std::to_string(i) + "Z";
        entry.metadata = {{"client_name", "Claude"}};
        entry.ok = i != 1;
        sim.addAuditEntry("acme", entry);
    }
    auto reply = call("org_audit_list", {{"org_id", "acme"}, {"limit", 2}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto& entries = reply.body["entries"];
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["target_name"], "file2");
    EXPECT_EQ(entries[1]["target_name"], "file1");
    EXPECT_EQ(entries[1]["ok"], false);
    EXPECT_EQ(entries[0]["actor_id"], "ann");
    EXPECT_EQ(entries[0]["created_at"], "2024-05-01T10:00:02Z");
    EXPECT_EQ(entries[0]["metadata"]["client_name"], "Claude");
    EXPECT_TRUE(entries[0]["id"].is_string());
    // The entries were given no code, so the field is left out.
    EXPECT_FALSE(entries[0].contains("code"));
    EXPECT_EQ(errorCode(callAs("zed", "org_audit_list", {{"org_id", "acme"}})), "forbidden");
}

TEST_F(Org, EventTailAnswersAsSoonAsADeviceComesOrGoes) {
    auto subscription = subscribe("acme");
    ASSERT_FALSE(subscription.empty());

    // Nothing happens: the wait runs out.
    auto start = Clock::now();
    auto quiet = call("event_tail", {{"subscription", subscription}, {"wait", 1}});
    EXPECT_EQ(quiet.status, 200);
    EXPECT_EQ(quiet.body["events"], json::array());
    // A little under the full second, to leave room for timer slack.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));

    // A device going offline ends a long wait early. Events of another organisation don't.
    auto bearer = token();
    auto tail = std::async(std::launch::async, [&] {
        auto begun = Clock::now();
        auto reply = call("event_tail", {{"subscription", subscription}, {"wait", 60}}, bearer);
        return std::make_pair(reply, Clock::now() - begun);
    });
    // Gives the poll time to reach the server and start waiting, so that the event has a wait to
    // cut short.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Sent ahead of the tablet's event: had it counted, it would have ended the wait or shown up
    // as a second event.
    sim.setOffline("pixel", true); // personal organisation, not acme
    sim.setOffline("tab", true);
    auto [reply, waited] = tail.get();
    ASSERT_EQ(reply.status, 200) << reply.body;
    ASSERT_EQ(reply.body["events"].size(), 1u) << reply.body;
    EXPECT_EQ(reply.body["events"][0]["node"], "tab");
    EXPECT_EQ(reply.body["events"][0]["kind"], "offline");
    EXPECT_EQ(reply.body["events"][0]["online"], false);
    EXPECT_LT(waited, std::chrono::seconds(30));

    // Events that come between two polls wait for the next one.
    sim.emitPresence("tab", "online");
    arvexsim::Node added;
    added.id = "new";
    added.org = "acme";
    sim.setNode(added);
    auto queued = call("event_tail", {{"subscription", subscription}, {"wait", 60}});
    ASSERT_EQ(queued.body["events"].size(), 2u) << queued.body;
    EXPECT_EQ(queued.body["events"][1]["kind"], "added");

    EXPECT_EQ(call("event_unsubscribe", {{"subscription", subscription}}).status, 200);
    // Unsubscribing ends the id for good, so a later poll is refused instead of waiting.
    EXPECT_EQ(errorCode(call("event_tail", {{"subscription", subscription}, {"wait", 1}})), "not_found");
    EXPECT_EQ(errorCode(call("presence_subscribe", {{"org", "nowhere"}})), "not_found");
}

TEST_F(Org, StopEndsAWaitingTailPromptly) {
    auto subscription = subscribe("acme");
    auto bearer = token();
    auto tail = std::async(std::launch::async, [&] {
        return call("event_tail", {{"subscription", subscription}, {"wait", 120}}, bearer);
    });
    // Waits up to five seconds (1000 times 5 ms) for the simulator to record the call. The pause
    // after it lets the call settle into its wait, so that stop() meets a poll in progress.
    for (int i = 0; i < 1000 && sim.toolCalls("event_tail").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    auto start = Clock::now();
    sim.stop();
    // Comes before the clock is read, because this is what would block for up to 120 seconds if
    // stop() left the poll waiting.
    auto reply = tail.get();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
    // A quiet poll ends with 200 and no events. One cut off by stop() must not look like that.
    EXPECT_NE(reply.status, 200);
}

} // namespace
} // namespace simtest
