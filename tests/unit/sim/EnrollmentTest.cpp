// Enrollment: pairing codes, reading a registration, approving or denying it.

#include "SimFixture.hpp"

#include <functional>

namespace simtest {
namespace {

// Tests plant an enrollment straight into the simulator, drive it over HTTP with send(), and then
// check both the reply and what sim.enrollment(id) holds. The session id is what ties the helpers
// together: waiting() returns it, at() turns it into the session's path, and approved() carries a
// new session one step further. A test can therefore mix direct simulator calls with requests on
// the same session.
class Enrollment : public SimFixture {
  protected:
    std::string waiting(const std::string& user = {}) {
        arvexsim::Enrollment e;
        e.hostname = "studio-mac";
        e.platform = "darwin";
        e.user = user;
        return sim.addEnrollment(e);
    }
    static std::string at(const std::string& id) { return "/v1/register/session/" + id; }
    // A session approved under a name of its own.
    std::string approved() {
        auto id = waiting();
        // All these sessions share the hostname "studio-mac", so a second approval under the
        // suggested name would be refused as taken. Using the id as the name keeps them apart. The
        // check is an EXPECT because ASSERT can't be used in a function that returns a value.
        EXPECT_EQ(send("POST", at(id), R"({"node_name":")" + id + R"("})").status, 200);
        return id;
    }
};

TEST_F(Enrollment, CodeLeadsToASessionThatApprovalTurnsIntoADevice) {
    sim.addNetwork("sim-user", {"net-home", "Home"});
    arvexsim::Enrollment e;
    e.hostname = "studio-mac";
    e.platform = "darwin";
    e.code = "ab2c";
    auto id = sim.addEnrollment(e);

    // The code was stored as "ab2c" and is claimed as "AB2C": letter case must not matter.
    auto claimed = send("POST", "/v1/code", R"({"code":"AB2C","kind":"register"})");
    ASSERT_EQ(claimed.status, 200) << claimed.body;
    EXPECT_EQ(claimed.parsed()["session"], id);
    // The enrollment was planted without a user; claiming its code is what ties it to the caller.
    EXPECT_EQ(sim.enrollment(id).user, "sim-user");

    auto read = send("GET", at(id));
    ASSERT_EQ(read.status, 200) << read.body;
    auto registration = read.parsed();
    EXPECT_EQ(registration["hostname"], "studio-mac");
    EXPECT_EQ(registration["suggested_name"], "studio-mac");
    EXPECT_EQ(registration["choice_required"], false);
    EXPECT_EQ(registration["status"], "waiting");
    // The inner braces make objects of key and value pairs, and json::array keeps the single
    // organisation wrapped in a list. The outer parentheses stop the macro from splitting its
    // arguments at the commas.
    EXPECT_EQ(
        registration["orgs"],
        (json::array(
            {{{"id", "sim-user"}, {"name", "Personal"}, {"networks", {{{"id", "net-home"}, {"name", "Home"}}}}}})));

    auto approved = send("POST", at(id), R"({"network_id":"net-home","node_name":"Studio"})");
    ASSERT_EQ(approved.status, 200) << approved.body;
    auto state = sim.enrollment(id);
    EXPECT_EQ(state.status, "registered");
    EXPECT_EQ(state.network, "net-home");
    // The session's nodeId leads to the device that approval made. Its name comes from the
    // request, not from the hostname, and its os from the enrollment's platform.
    auto node = sim.node(state.nodeId);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->name, "Studio");
    EXPECT_EQ(node->os, "darwin");
    EXPECT_TRUE(node->online);

    registration = send("GET", at(id)).parsed();
    EXPECT_EQ(registration["status"], "registered");
    EXPECT_EQ(registration["node_id"], state.nodeId);
}

TEST_F(Enrollment, RefusalsCarryTheirStatus) {
    // The phone "pixel" is a connected device of sim-user; "old" is an offline one.
    arvexsim::Node old;
    old.id = "old";
    old.name = "Old";
    old.online = false;
    sim.setNode(old);

    // One row: session prepares the state and returns an id, then method, suffix and body make the
    // request whose refusal is checked.
    struct Case {
        const char* name;
        // Called when its row runs, not when the table is built, so each row's setup happens just
        // before its request.
        std::function<std::string(arvexsim::Simulator&)> session; // the session id to use
        const char* method;
        const char* suffix; // after the session path; "code" posts to v1/code instead
        std::string body;
        int status;
        std::string contains; // in the body
    };
    auto fresh = [this](arvexsim::Simulator&) { return waiting(); };
    const Case cases[] = {
        {"unknown code", fresh, "POST", "code", R"({"code":"ZZZZ","kind":"register"})", 404, "unknown or expired code"},
        {"expired code",
         [this](arvexsim::Simulator& s) {
             // A lifetime of minus one second makes the code expired from the start, so nothing
             // has to wait. The reply is the same as for a code that never existed.
             s.addEnrollmentCode(waiting(), "QQQQ", std::chrono::seconds(-1));
             return "";
         },
         "POST", "code", R"({"code":"QQQQ","kind":"register"})", 404, "unknown or expired code"},
        {"unknown session", [](arvexsim::Simulator&) { return "5f1b7f3e-0000-4000-8000-000000000000"; }, "GET", "", "",
         404, "no registration"},
        {"another user's", [this](arvexsim::Simulator&) { return waiting("bob"); }, "GET", "", "", 403, "another user"},
        {"cancelled by the device",
         [this](arvexsim::Simulator& s) {
             auto id = waiting();
             s.cancelEnrollment(id);
             return id;
         },
         "POST", "", "{}", 410, "cancelled"},
        {"already approved", [this](arvexsim::Simulator&) { return approved(); }, "POST", "", "{}", 409,
         "already approved"},
        {"approve after deny",
         [this](arvexsim::Simulator&) {
             auto id = waiting();
             send("POST", at(id) + "/deny");
             return id;
         },
         "POST", "", "{}", 409, "already denied"},
        {"deny after approve", [this](arvexsim::Simulator&) { return approved(); }, "POST", "/deny", "", 409,
         "already approved"},
        {"deny cancelled",
         [this](arvexsim::Simulator& s) {
             auto id = waiting();
             s.cancelEnrollment(id);
             return id;
         },
         "POST", "/deny", "", 410, "cancelled"},
        {"unknown network", fresh, "POST", "", R"({"network_id":"net-x"})", 422, R"("error":"bad_network")"},
        {"name of a connected device", fresh, "POST", "", R"({"node_name":"PIXEL"})", 422,
         R"("error":"name_taken","message":"A connected device is already called PIXEL.","suggested":"PIXEL-2")"},
        {"name of an offline device", fresh, "POST", "", R"({"node_name":"Old"})", 422,
         R"("error":"name_offline","message":"An offline device is already called Old.","suggested":"Old-2")"},
        {"replace a connected device", fresh, "POST", "", R"({"node_name":"pixel","replace":true})", 422,
         R"("error":"name_taken")"},
        {"not json", fresh, "POST", "", "[1]", 400, "JSON object"},
    };
    // The rows share one simulator, so its state adds up. Two rows send a wrong code;
    // TooManyWrongCodesAreSlowedDown shows that after five the caller gets 429, so only a few more
    // such rows would fit here.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto id = c.session(sim);
        // The suffix becomes a std::string so that the text is compared, not the pointers. For any
        // other suffix the path is the session's plus the suffix, such as
        // "/v1/register/session/<id>/deny".
        auto path = std::string(c.suffix) == "code" ? std::string("/v1/code") : at(id) + c.suffix;
        auto reply = send(c.method, path, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        // The raw body is searched, so a row that spans error, message and suggested also fixes
        // their order and spacing.
        EXPECT_NE(reply.body.find(c.contains), std::string::npos) << reply.body;
    }
    // None of the refused approvals replaced the offline device.
    EXPECT_TRUE(sim.node("old"));
}

TEST_F(Enrollment, ReplacingAnOfflineDeviceTakesItsName) {
    arvexsim::Node old;
    old.id = "old";
    old.name = "studio-mac";
    old.online = false;
    sim.setNode(old);
    auto id = waiting();
    EXPECT_EQ(send("POST", at(id), "{}").status, 422); // the suggested name is the offline device's
    // The refusal left the session open, so the same id can be tried again. No node_name is sent,
    // so the device gets the suggested name, "studio-mac".
    auto replaced = send("POST", at(id), R"({"replace":true})");
    ASSERT_EQ(replaced.status, 200) << replaced.body;
    // The old record is gone rather than renamed: the new device is found under the session's own
    // nodeId.
    EXPECT_FALSE(sim.node("old"));
    auto state = sim.enrollment(id);
    EXPECT_TRUE(state.replaced);
    EXPECT_EQ(sim.node(state.nodeId)->name, "studio-mac");
}

TEST_F(Enrollment, DenyIsFinalAndRepeatable) {
    auto id = waiting();
    EXPECT_EQ(send("POST", at(id) + "/deny").status, 200);
    // A second denial succeeds again, while approving after a denial gets 409, as the table of
    // refusals checks.
    EXPECT_EQ(send("POST", at(id) + "/deny").status, 200);
    EXPECT_EQ(sim.enrollment(id).status, "denied");
    EXPECT_EQ(send("GET", at(id)).parsed()["status"], "denied");
    // A denied session still belongs to the user who denied it.
    EXPECT_EQ(send("GET", at(id), {}, "bob").status, 403);
}

TEST_F(Enrollment, TooManyWrongCodesAreSlowedDown) {
    auto id = waiting();
    auto code = sim.addEnrollmentCode(id);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(send("POST", "/v1/code", R"({"code":"WXYZ","kind":"register"})").status, 404);
    // The sixth try carries the right code and is still refused. It must not use the code up
    // either, as bob claims it next.
    auto limited = send("POST", "/v1/code", R"({"code":")" + code + R"(","kind":"register"})");
    EXPECT_EQ(limited.status, 429);
    EXPECT_FALSE(limited.body.empty());
    // The limit is the caller's own; another user's right code still works, once.
    auto other = send("POST", "/v1/code", R"({"code":")" + code + R"(","kind":"register"})", "bob");
    EXPECT_EQ(other.status, 200) << other.body;
    EXPECT_EQ(send("POST", "/v1/code", R"({"code":")" + code + R"(","kind":"register"})", "bob").status, 404);
    EXPECT_EQ(send("GET", at(id)).status, 403); // bob holds it now
}

TEST_F(Enrollment, EndpointsWantTheBearer) {
    auto id = waiting();
    auto reply = client().Get(at(id).c_str());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 401);
    // A request refused for its missing bearer must not tie the session to anyone.
    EXPECT_EQ(sim.enrollment(id).user, "");
}

} // namespace
} // namespace simtest
