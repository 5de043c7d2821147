// The device tools on the wire: what each call sends, and how its reply is read.

#include "DeviceFixture.hpp"

#include "ArvexKit/Node.hpp"
#include "ArvexKit/PhoneFeature.hpp"
#include "ArvexKit/Whoami.hpp"

#include "sim/ToolError.hpp"

#include <algorithm>

namespace arvexkittest {
namespace {

using arvex::Node;
using arvex::PhoneFeature;
using arvex::RouterError;
using nlohmann::json;

class DeviceTools : public DeviceSim {};

TEST_F(DeviceTools, WhoamiSendsNothingAndReadsTheUser) {
    // The handler hands back the user of the call itself, so the "sim-user" expected below also
    // shows that the request was made as the signed-in user.
    sim.setTool("whoami", [](const arvexsim::ToolCall& call) {
        return json{{"user_id", call.user},
                    {"email", "anna@example.org"},
                    {"orgs", json::array({{{"id", "o1"}, {"name", "Acme"}, {"role", "admin"}}})}};
    });
    const auto me = router->whoami();
    EXPECT_EQ(
        me, (arvex::Whoami{"sim-user", "anna@example.org", std::vector<arvex::Whoami::Org>{{"o1", "Acme", "admin"}}}));
    // One call exactly, and its arguments are an empty object rather than null.
    ASSERT_EQ(sim.toolCalls("whoami").size(), 1u);
    EXPECT_EQ(sim.toolCalls("whoami")[0].arguments, json::object());

    // This reply has an email but neither user_id nor orgs. It must end in a malformed error that
    // names the tool, not in a half-filled user.
    sim.setTool("whoami", [](const arvexsim::ToolCall&) { return json{{"email", "anna@example.org"}}; });
    EXPECT_EQ(routerErrorOf([&] { router->whoami(); }),
              RouterError(RouterError::Kind::malformed, "", "Arvex answered whoami in a way this app can’t read."));
}

TEST_F(DeviceTools, NodesAsksForTheFullViewAndMergesSharedValues) {
    // Values under "common" fill in what a node leaves out, and a node's own value wins: "z" takes
    // "ios" from there, "a" keeps "android", and both get "control" as their access.
    sim.setTool("node_list", [](const arvexsim::ToolCall&) {
        return json::parse(R"({
            "common": {"os": "ios", "my_access": "control"},
            "nodes": [
                {"id": "z", "name": "zed", "services": [{"id": "s1", "url": "http://127.0.0.1:47090/"}]},
                {"id": "a", "name": "annas-ipad", "os": "android", "online": true}
            ]})");
    });
    // The same nodes must come out with the simulator's envelope setting off and on, and in the
    // order of the reply: "z" stays ahead of "a".
    for (bool envelope : {false, true}) {
        sim.setEnvelope("node_list", envelope);
        const auto nodes = router->nodes();
        ASSERT_EQ(nodes.size(), 2u) << "envelope " << envelope;
        EXPECT_EQ(nodes[0], (Node{.id = "z",
                                  .name = "zed",
                                  .os = "ios",
                                  .myAccess = "control",
                                  .services = std::vector<Node::Service>{{"s1", "http://127.0.0.1:47090/"}}}));
        EXPECT_EQ(nodes[1],
                  (Node{.id = "a", .name = "annas-ipad", .online = true, .os = "android", .myAccess = "control"}));
        EXPECT_TRUE(nodes[0].isControlledPhone());
        // The service has only an id and a url, so the camera is recognised by its address. The
        // url here ends in a slash, while publish sends it without one; both forms must count as
        // the camera.
        EXPECT_EQ(nodes[0].service(PhoneFeature::camera)->id, "s1");
    }
    for (const auto& call : sim.toolCalls("node_list"))
        EXPECT_EQ(call.arguments, (json{{"view", "full"}}));

    // A node with an id but no name makes the whole reply malformed; it is not skipped.
    sim.setTool("node_list", [](const arvexsim::ToolCall&) { return json{{"nodes", json::array({{{"id", "b"}}})}}; });
    EXPECT_EQ(routerErrorOf([&] { router->nodes(); }),
              RouterError(RouterError::Kind::malformed, "", "Arvex answered node_list in a way this app can’t read."));
}

TEST_F(DeviceTools, PublishSendsTheFeatureAndIgnoresTheReply) {
    sim.setTool("service_publish", [](const arvexsim::ToolCall&) { return json{{"service", {{"id", "svc-1"}}}}; });
    router->publish(PhoneFeature::camera, "pixel");
    ASSERT_EQ(sim.toolCalls("service_publish").size(), 1u);
    EXPECT_EQ(sim.toolCalls("service_publish")[0].arguments,
              (json{{"node", "pixel"}, {"title", "Phone camera"}, {"url", "http://127.0.0.1:47090"}, {"auth", true}}));

    // The fault is limited to one call, so it is used up by the publish of photos and the refusal
    // set up further down is answered by the tool itself.
    arvexsim::Fault garbage;
    garbage.garbage = true;
    garbage.times = 1;
    sim.injectFault("service_publish", garbage);
    EXPECT_NO_THROW(router->publish(PhoneFeature::photos, "pixel"));

    sim.setTool("service_publish", [](const arvexsim::ToolCall&) -> json {
        throw arvexsim::ToolError(403, "forbidden", "You can’t publish on this device.");
    });
    // The tool's code, message and status must reach the caller unchanged, with 403 read as a
    // refusal.
    const auto error = routerErrorOf([&] { router->publish(PhoneFeature::files, "pixel"); });
    EXPECT_EQ(error.kind, RouterError::Kind::refused);
    EXPECT_EQ(error.code, "forbidden");
    EXPECT_EQ(error.message, "You can’t publish on this device.");
    EXPECT_EQ(error.status, 403);
}

TEST_F(DeviceTools, UnpublishTakesAMissingServiceAsRemoved) {
    // Status and code must both match for a failure to count as removed: 404 with "not_found"
    // passes, 404 with "gone" does not, and neither does 500 with "not_found_yet", which merely
    // begins like the accepted code.
    const struct {
        int status; // 0: the tool succeeds
        const char* code;
        bool fails;
    } cases[] = {
        {0, "", false},           {404, "not_found", false},    {404, "gone", true},
        {403, "forbidden", true}, {500, "not_found_yet", true},
    };
    for (const auto& c : cases) {
        // The case is captured by value because the simulator keeps the handler after this pass of
        // the loop has ended.
        sim.setTool("service_delete", [c](const arvexsim::ToolCall&) -> json {
            if (c.status) throw arvexsim::ToolError(c.status, c.code, "No.");
            return json::object();
        });
        // Without this the calls of earlier cases would still be counted, and the check for a
        // single call would fail from the second case on.
        sim.clearRecords();
        if (c.fails) {
            const auto error = routerErrorOf([&] { router->unpublish("svc-1"); });
            EXPECT_EQ(error.code, c.code);
            EXPECT_EQ(error.status, c.status);
        } else {
            EXPECT_NO_THROW(router->unpublish("svc-1")) << c.code;
        }
        // Holds for the failing cases too, so a refused or failed removal is not tried again.
        ASSERT_EQ(sim.toolCalls("service_delete").size(), 1u);
        EXPECT_EQ(sim.toolCalls("service_delete")[0].arguments, (json{{"service", "svc-1"}}));
    }
}

// The simulator's own device tools, written apart from this client: the two must agree.
TEST_F(DeviceTools, PublishedFeatureRoundTrip) {
    EXPECT_EQ(router->whoami().userId, "sim-user");
    arvexsim::Node laptop;
    laptop.id = "laptop";
    laptop.name = "annas-macbook";
    laptop.os = "darwin";
    laptop.user = "anna";
    sim.setNode(laptop);
    sim.setNodeListCommon(true);

    router->publish(PhoneFeature::camera, "pixel");
    const auto nodes = router->nodes();
    // Nodes are looked up by id because their order in the list is not part of what is tested.
    // Both ASSERTs that follow must come before the iterators are used, as end() can't be
    // dereferenced.
    const auto pixel = std::find_if(nodes.begin(), nodes.end(), [](const Node& n) { return n.id == "pixel"; });
    const auto mac = std::find_if(nodes.begin(), nodes.end(), [](const Node& n) { return n.id == "laptop"; });
    ASSERT_NE(pixel, nodes.end());
    ASSERT_NE(mac, nodes.end());
    EXPECT_TRUE(pixel->isPhone());
    EXPECT_TRUE(pixel->canUseFiles());
    // Both values are derived from the plain fields: "annas-macbook" becomes a readable title, and
    // "darwin" with the user "anna" puts the folder under /Users/anna.
    EXPECT_EQ(mac->displayName(), "Annas MacBook");
    EXPECT_EQ(mac->path({"Downloads"}), "/Users/anna/Downloads");
    const auto service = pixel->service(PhoneFeature::camera);
    ASSERT_TRUE(service);
    EXPECT_FALSE(pixel->service(PhoneFeature::photos));

    // Publish hands back no id, so the one to remove has to come from the node list read after
    // publishing.
    router->unpublish(service->id);
    for (const auto& node : router->nodes())
        EXPECT_FALSE(node.service(PhoneFeature::camera)) << node.id;
    EXPECT_NO_THROW(router->unpublish(service->id)); // already gone
}

} // namespace
} // namespace arvexkittest
