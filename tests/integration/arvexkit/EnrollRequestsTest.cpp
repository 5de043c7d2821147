/*
 * Runs an arvex::Router against the relay simulator to check how devices are enrolled and how an
 * organisation's members, access, audit log and presence are read. Tests either let the simulator
 * answer from its own state or plant an answer, as a fault on an endpoint or a replaced tool, and
 * then compare the returned value, the thrown error or the recorded request. Planted answers and
 * records last across calls within a test, so loops clear whatever would spill into the next case.
 * The fixture gives each test its own simulator and router.
 */
#include "DeviceFixture.hpp"

#include "ArvexKit/AuditEntry.hpp"
#include "ArvexKit/NameTaken.hpp"
#include "ArvexKit/NodeAccessEntry.hpp"
#include "ArvexKit/OrgMember.hpp"
#include "ArvexKit/Registration.hpp"

#include "platform/Task.hpp"

namespace {

using namespace arvexkittest;
using arvex::RouterError;
using Kind = arvex::RouterError::Kind;

class Enrollment : public DeviceSim {};

TEST_F(Enrollment, ClaimReadApproveEndToEnd) {
    arvexsim::Enrollment request;
    request.hostname = "kitchen-tablet";
    request.code = "Q2R3";
    const auto id = sim.addEnrollment(request);

    // The code shown on the device is exchanged for the id of its session, and the later calls
    // take that id, not the code.
    const auto claimed = router->claim("Q2R3");
    EXPECT_EQ(claimed, id);
    auto registration = router->registration(claimed);
    EXPECT_EQ(registration.hostname, "kitchen-tablet");
    EXPECT_EQ(registration.registeredNode(), std::nullopt);

    // No network is chosen and nothing is replaced; only the name is given.
    router->approve(claimed, std::nullopt, "kitchen", false);
    EXPECT_EQ(sim.enrollment(id).status, "registered");
    // A registration is a snapshot, so it has to be read again after the approval before it can
    // show the node that was created.
    registration = router->registration(claimed);
    EXPECT_EQ(registration.registeredNode(), sim.enrollment(id).nodeId);
}

// Failure answers of the enrollment endpoints, through the one status table and message rule.
TEST_F(Enrollment, StatusErrors) {
    struct Case {
        std::string target;
        int status;
        std::string body;
        std::function<void(arvex::Router&)> call;
        Kind kind;
        std::string code;
        std::string message;
    };
    auto claim = [](arvex::Router& r) { r.claim("ABCD"); };
    auto read = [](arvex::Router& r) { r.registration("5b0e1d9f-0000-4000-8000-000000000001"); };
    auto deny = [](arvex::Router& r) { r.deny("5b0e1d9f-0000-4000-8000-000000000001"); };
    // Longer than the router will show as a message, so the 503 case below expects the general
    // text "Arvex answered 503." in its place.
    const std::string longBody(301, 'x');
    // The code depends on the call as well as the status: 404 is "unknown_code" for a claim but
    // "gone" for a read, and the two 403 rows differ by their text alone. The 4xx rows are
    // refusals, while 500 and 503 are transport errors without a code. The message is the trimmed
    // body, so "Slow down\n" loses its line break; an empty body gives the general text, and the
    // invalid byte 0xff becomes the replacement character EF BF BD. A claim's 404 ignores the body
    // "nope".
    const std::vector<Case> cases = {
        {"v1/code", 404, "nope", claim, Kind::refused, "unknown_code", "unknown or expired code"},
        {"v1/code", 429, "Slow down\n", claim, Kind::refused, "rate_limited", "Slow down"},
        {"v1/code", 429, "", claim, Kind::refused, "rate_limited", "Arvex answered 429."},
        {"v1/code", 410, "gone away", claim, Kind::refused, "cancelled", "gone away"},
        {"v1/register/session", 403, "This device belongs to another user.", read, Kind::refused, "not_yours",
         "This device belongs to another user."},
        {"v1/register/session", 403, "Not allowed.", read, Kind::refused, "forbidden", "Not allowed."},
        {"v1/register/session", 404, "", read, Kind::refused, "gone", "Arvex answered 404."},
        {"v1/register/session", 409, "Chosen already", read, Kind::refused, "already_chosen", "Chosen already"},
        {"v1/register/session", 500, "  Down for repairs  ", read, Kind::transport, "", "Down for repairs"},
        {"v1/register/session", 503, longBody, read, Kind::transport, "", "Arvex answered 503."},
        {"v1/register/session", 400, std::string("bad \xff byte"), read, Kind::refused, "", "bad \xEF\xBF\xBD byte"},
        {"v1/register/session", 410, "Cancelled on the device.", deny, Kind::refused, "cancelled",
         "Cancelled on the device."},
    };
    for (const auto& c : cases) {
        // Cases share their targets, so the previous fault has to go before the next one is
        // planted, or it could answer in its place.
        sim.clearFaults();
        arvexsim::Fault fault;
        fault.status = c.status;
        fault.body = c.body;
        fault.contentType = "text/plain";
        sim.injectFault(c.target, fault);
        const auto error = routerErrorOf([&] { c.call(*router); });
        EXPECT_EQ(error, RouterError(c.kind, c.code, c.message, std::nullopt, c.status))
            << c.target << " " << c.status << " got " << error.code << " / " << error.message;
    }
}

// What was to be denied no longer exists, so 404 counts as done. The same status is an error when
// reading, and a deny answered with 410 still throws, as the table above shows.
TEST_F(Enrollment, DenyOfAGoneSessionSucceeds) {
    arvexsim::Fault fault;
    fault.status = 404;
    sim.injectFault("v1/register/session", fault);
    EXPECT_NO_THROW(router->deny("5b0e1d9f-0000-4000-8000-000000000001"));
}

TEST_F(Enrollment, ApproveSendsOnlyWhatWasChosen) {
    struct Case {
        std::optional<std::string> network;
        std::optional<std::string> name;
        bool replace;
        nlohmann::json body;
    };
    // A choice that was not made is left out of the body, not sent as null or false: with nothing
    // chosen the body is {}, and "replace" appears only when it is true.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, false, nlohmann::json::object()},
        {"net-1", std::nullopt, false, {{"network_id", "net-1"}}},
        {std::nullopt, "studio", false, {{"node_name", "studio"}}},
        {std::nullopt, std::nullopt, true, {{"replace", true}}},
        {"net-1", "studio", true, {{"network_id", "net-1"}, {"node_name", "studio"}, {"replace", true}}},
    };
    // One planted answer serves all the cases, since it is not cleared in the loop. It also means
    // that the session id need not belong to a real enrollment.
    arvexsim::Fault ok;
    ok.status = 200;
    ok.body = "{}";
    sim.injectFault("v1/register/session", ok);
    for (const auto& c : cases) {
        sim.clearRecords();
        router->approve("5b0e1d9f-0000-4000-8000-000000000001", c.network, c.name, c.replace);
        // Only the enrollment endpoints lie under /v1/ here, so filtering keeps other recorded
        // traffic from upsetting the count. One request must remain for each approval.
        std::vector<arvexsim::RecordedRequest> requests;
        for (auto& request : sim.requests())
            if (request.path.starts_with("/v1/")) requests.push_back(request);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].path, "/v1/register/session/5b0e1d9f-0000-4000-8000-000000000001");
        EXPECT_EQ(requests[0].arguments, c.body) << requests[0].arguments.dump();
    }
}

TEST_F(Enrollment, ApproveNameClashes) {
    struct Case {
        std::string body;
        std::optional<arvex::NameTaken> clash; // nothing: a plain status error with an empty code
    };
    // The status is the error without its "name_" prefix, so "name_offline" gives "offline", and a
    // missing suggestion stays empty. Another error word, a value that is not text, such as the
    // count 2, or a body that is not JSON leaves an ordinary status error.
    const std::vector<Case> cases = {
        {R"({"error":"name_offline","suggested":"studio-2"})", arvex::NameTaken("offline", "studio-2")},
        {R"({"error":"name_taken"})", arvex::NameTaken("taken", std::nullopt)},
        {R"({"error":"bad_network"})", std::nullopt},
        {R"({"error":"name_taken","count":2})", std::nullopt}, // not all texts
        {"name_taken", std::nullopt},
    };
    for (const auto& c : cases) {
        sim.clearFaults();
        arvexsim::Fault fault;
        fault.status = 422;
        fault.body = c.body;
        sim.injectFault("v1/register/session", fault);
        // Approve has to throw in every case, and the handler that catches it tells how the 422
        // was read. ADD_FAILURE records a silent success without ending the loop.
        try {
            router->approve("5b0e1d9f-0000-4000-8000-000000000001", std::nullopt, "studio", false);
            ADD_FAILURE() << "accepted " << c.body;
        } catch (const arvex::NameTaken& taken) {
            // Must stop the test when no clash was expected, because the next lines read the value
            // inside the optional.
            ASSERT_TRUE(c.clash) << c.body;
            EXPECT_EQ(taken, *c.clash);
            // Only a name held by an offline node can be taken over; for "taken" this must be
            // false.
            EXPECT_EQ(taken.canReplace(), c.clash->status == "offline");
        } catch (const RouterError& error) {
            EXPECT_FALSE(c.clash) << c.body;
            EXPECT_EQ(error.kind, Kind::refused);
            EXPECT_EQ(error.code, "");
            EXPECT_EQ(error.status, 422);
        }
    }
}

class Organisation : public DeviceSim {};

TEST_F(Organisation, MembersAccessAndAudit) {
    sim.addOrg({"org-1", "Studio", {}});
    sim.addMember("org-1", arvexsim::defaultUser, "owner");
    const auto members = router->members("org-1");
    ASSERT_FALSE(members.empty());
    // The member added as "owner" must count as running the organisation. Asking for any such
    // member leaves room for others in the list.
    EXPECT_TRUE(std::any_of(members.begin(), members.end(), [](const auto& m) { return m.runsOrg(); }));
    EXPECT_EQ(sim.toolCalls("org_members_list").back().arguments, nlohmann::json({{"org_id", "org-1"}}));

    // The simulator can give the access list in two shapes, and the router has to find entries in
    // both.
    for (bool nested : {false, true}) {
        sim.setNodeAccessNested(nested);
        const auto access = router->accessList("pixel");
        EXPECT_FALSE(access.empty()) << "nested " << nested;
    }

    arvexsim::AuditEntry audit;
    audit.action = "fs.read";
    audit.actorId = arvexsim::defaultUser;
    audit.metadata = {{"client_name", "Quill"}};
    sim.addAuditEntry("org-1", audit);
    const auto log = router->auditLog("org-1");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].clientName(), "Quill");
    // The caller passes only the organisation; the limit of 200 is added by the router.
    EXPECT_EQ(sim.toolCalls("org_audit_list").back().arguments, nlohmann::json({{"org_id", "org-1"}, {"limit", 200}}));
}

TEST_F(Organisation, AccessListShapes) {
    struct Case {
        std::string body;
        bool readable;
    };
    // Entries may stand at the top or inside "node_access", but they must be there: an empty
    // "node_access" is malformed, not an empty list. Each entry needs a user_id, while the level
    // may be missing, as in the second case.
    const std::vector<Case> cases = {
        {R"({"entries":[{"user_id":"u","level":"use"}]})", true},
        {R"({"node_access":{"entries":[{"user_id":"u"}]}})", true},
        {R"({"node_access":{}})", false},
        {R"({"entries":[{"level":"use"}]})", false},
    };
    for (const auto& c : cases) {
        sim.setTool("node_access_list", [&](const arvexsim::ToolCall&) { return nlohmann::json::parse(c.body); });
        if (c.readable) {
            EXPECT_EQ(router->accessList("pixel").at(0).userId, "u") << c.body;
        } else {
            const auto error = routerErrorOf([&] { router->accessList("pixel"); });
            EXPECT_EQ(error.kind, Kind::malformed) << c.body;
            EXPECT_EQ(error.message, "Arvex answered node_access_list in a way this app can’t read.");
        }
    }
}

TEST_F(Organisation, PresenceLoopSeesAnEventWhileWaiting) {
    const auto subscription = router->watchPresence(arvexsim::defaultUser);
    EXPECT_EQ(sim.toolCalls("presence_subscribe").back().arguments["select"], nlohmann::json({{"owner", "any"}}));

    // presenceEvents blocks this thread while it waits, so the event has to come from another one.
    // If the poll never shows up, eventually gives up after 10 s and the event is sent anyway, so
    // the join below can't hang on it.
    std::thread emitter([&] {
        // Let the long poll reach the relay first; the event must end it early.
        eventually([&] { return !sim.toolCalls("event_tail").empty(); });
        std::this_thread::sleep_for(100ms);
        sim.emitPresence("pixel", "offline");
    });
    const auto started = std::chrono::steady_clock::now();
    const auto events = router->presenceEvents(subscription, 20);
    // Joined before the checks, since destroying a thread that is still joinable ends the whole
    // program.
    emitter.join();
    EXPECT_GE(events, 1);
    // The poll may last 20 s, so returning within 15 s shows that the event ended it and not the
    // time limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    EXPECT_EQ(sim.toolCalls("event_tail").back().arguments["wait"], 20);

    router->stopWatching(subscription);
    stopRelay();
    EXPECT_NO_THROW(router->stopWatching(subscription)); // never fails, even unreachable
    // Brings the relay back on the port it had, because the router's address was fixed when it was
    // built. TearDown then finds a running relay to stop, as in the other tests.
    sim.start(sim.port());
}

TEST_F(Organisation, WatchWithoutSubscriptionFails) {
    // The reply has a subscription but nothing in it to identify it, so watching fails with a
    // message of its own rather than the general one about an unreadable answer.
    sim.setTool("presence_subscribe", [](const arvexsim::ToolCall&) {
        return nlohmann::json{{"subscription", nlohmann::json::object()}};
    });
    const auto error = routerErrorOf([&] { router->watchPresence("org"); });
    EXPECT_EQ(error, RouterError(Kind::malformed, "", "Arvex didn’t start watching."));
    // For the event poll an empty object is a valid answer that means no events, so the result is
    // 0 and nothing is thrown.
    sim.setTool("event_tail", [](const arvexsim::ToolCall&) { return nlohmann::json::object(); });
    EXPECT_EQ(router->presenceEvents("sub", 1), 0);
}

} // namespace
