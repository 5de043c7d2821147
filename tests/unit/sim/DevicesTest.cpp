// Devices as node_list shows them, and the tools that change them.

#include "SimFixture.hpp"

namespace simtest {
namespace {

// Puts two devices beside the fixture's own pixel: a laptop that belongs to the default caller and
// one owned by bob, which that caller should not see.
class Devices : public SimFixture {
  protected:
    void SetUp() override {
        SimFixture::SetUp();
        arvexsim::Node laptop;
        laptop.id = "mbp";
        laptop.name = "studio-mac";
        laptop.os = "darwin";
        laptop.hostname = "studio-mac.local";
        laptop.user = "ann";
        // These extra values are expected as top-level fields of the device in the full view, next
        // to the built-in ones.
        laptop.extra = {{"mount_readable", false}, {"gpu", {{"kind", "apple"}}}};
        sim.setNode(laptop);
        arvexsim::Node stranger;
        stranger.id = "other";
        stranger.owner = "bob";
        sim.setNode(stranger);
    }

    // Turns the list into an object keyed by id, so tests need not depend on its order. Two
    // entries with one id would collapse into the later one.
    json nodesByID(const json& reply) {
        json byID = json::object();
        for (const auto& node : reply["nodes"])
            byID[node["id"].get<std::string>()] = node;
        return byID;
    }
};

TEST_F(Devices, NodeListShowsTheCallersDevicesAndTheirConnection) {
    auto full = call("node_list", {{"view", "full"}});
    ASSERT_EQ(full.status, 200) << full.body;
    auto nodes = nodesByID(full.body);
    ASSERT_EQ(nodes.size(), 2u) << nodes; // bob's device stays hidden

    auto pixel = nodes["pixel"];
    EXPECT_EQ(pixel["name"], "pixel");
    EXPECT_EQ(pixel["os"], "android");
    EXPECT_EQ(pixel["online"], true);
    EXPECT_EQ(pixel["my_access"], "control");
    EXPECT_EQ(pixel["owner"]["id"], "sim-user");
    EXPECT_TRUE(pixel["connection"]["last_seen_at"].get<std::string>().ends_with("Z"));
    // The field is absent while the device is connected, not present with a null value.
    EXPECT_FALSE(pixel.contains("offline_at"));
    const auto& mac = nodes["mbp"];
    EXPECT_EQ(mac["hostname"], "studio-mac.local");
    EXPECT_EQ(mac["user"], "ann");
    EXPECT_EQ(mac["mount_readable"], false);
    EXPECT_EQ(mac["gpu"]["kind"], "apple");

    sim.setOffline("pixel", true);
    // The JSON held so far is a snapshot, so the list has to be fetched again to see the change.
    pixel = nodesByID(call("node_list", {{"view", "full"}}).body)["pixel"];
    EXPECT_EQ(pixel["online"], false);
    EXPECT_TRUE(pixel["offline_at"].is_string());
    // Once a device is offline its last contact is fixed at the moment it went offline.
    EXPECT_EQ(pixel["connection"]["last_seen_at"], pixel["offline_at"]);
    EXPECT_EQ(errorCode(call("fs_list", {{"node", "pixel"}, {"path", "/"}})), "node_offline");

    // Without a view argument the caller gets the short form, which has the name but not the
    // hostname.
    auto summary = nodesByID(call("node_list", json::object()).body)["mbp"];
    EXPECT_EQ(summary["name"], "studio-mac");
    EXPECT_FALSE(summary.contains("hostname"));
    // An unknown view is rejected, not treated as the default.
    EXPECT_EQ(call("node_list", {{"view", "everything"}}).status, 400);
}

TEST_F(Devices, CommonValuesMergedIntoEachDeviceGiveThePlainList) {
    // Taken before the switch below, as the reference that the merged form has to reproduce.
    auto plain = call("node_list", {{"view", "full"}});
    sim.setNodeListCommon(true);
    auto shared = call("node_list", {{"view", "full"}});
    ASSERT_EQ(shared.status, 200) << shared.body;
    const auto& common = shared.body["common"];
    EXPECT_EQ(common["my_access"], "control");
    EXPECT_EQ(common["owner"]["id"], "sim-user");
    // A value is shared only if it is the same for all listed devices: both have the same owner,
    // but one runs android and the other darwin.
    EXPECT_FALSE(common.contains("os")); // the two differ
    EXPECT_FALSE(common.contains("id"));

    // The loop below indexes both lists together, so it needs equal lengths and also relies on
    // both calls giving the same order.
    ASSERT_EQ(shared.body["nodes"].size(), plain.body["nodes"].size());
    for (std::size_t i = 0; i < plain.body["nodes"].size(); ++i) {
        auto node = shared.body["nodes"][i];
        // A shared value is moved out of the devices and not repeated in them.
        EXPECT_FALSE(node.contains("my_access"));
        for (const auto& [key, value] : common.items())
            node[key] = value;
        // Times that are "now" move between the two calls.
        for (auto* n : {&node, &plain.body["nodes"][i]})
            n->erase("connection");
        // Compares whole objects, so a field that was lost or added by the sharing would show up
        // here.
        EXPECT_EQ(node, plain.body["nodes"][i]);
    }
}

TEST_F(Devices, PublishAndDeleteServices) {
    json feature = {{"node", "pixel"}, {"title", "Phone camera"}, {"url", "http://127.0.0.1:47090"}, {"auth", true}};
    auto published = call("service_publish", feature);
    ASSERT_EQ(published.status, 200) << published.body;
    std::string id = published.body["service"]["id"];
    // Publishing the same address again updates it rather than adding another.
    feature["title"] = "Camera";
    // The url identifies the service on its device: a new title under the same url keeps the id.
    EXPECT_EQ(call("service_publish", feature).body["service"]["id"], id);

    auto services = nodesByID(call("node_list", {{"view", "full"}}).body)["pixel"]["services"];
    ASSERT_EQ(services.size(), 1u);
    // The entire object is compared, so the new title must have replaced the old one and no
    // further field may appear.
    EXPECT_EQ(services[0], (json{{"id", id}, {"title", "Camera"}, {"url", "http://127.0.0.1:47090"}, {"auth", true}}));

    EXPECT_EQ(call("service_delete", {{"service", id}}).status, 200);
    // Deleting is not silently repeatable: the second call for the same id reports that it is
    // gone.
    auto again = call("service_delete", {{"service", id}});
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(errorCode(again), "not_found");
    EXPECT_TRUE(nodesByID(call("node_list", {{"view", "full"}}).body)["pixel"]["services"].empty());

    struct Case {
        json arguments;
        int status;
        const char* code;
    };
    // Bob's device is reported as unknown, not as forbidden, so the answer doesn't reveal that it
    // exists. The other two lack the url or give auth as text instead of a boolean.
    const Case refused[] = {
        {{{"node", "other"}, {"title", "t"}, {"url", "http://x"}}, 404, "unknown_node"}, // bob's
        {{{"node", "pixel"}, {"title", "t"}}, 400, "invalid_arguments"},
        {{{"node", "pixel"}, {"title", "t"}, {"url", "http://x"}, {"auth", "yes"}}, 400, "invalid_arguments"},
    };
    for (const auto& c : refused) {
        auto reply = call("service_publish", c.arguments);
        EXPECT_EQ(reply.status, c.status) << c.arguments;
        EXPECT_EQ(errorCode(reply), c.code) << c.arguments;
    }
}

TEST_F(Devices, WhoamiNamesTheUserAndTheirOrganisations) {
    sim.addOrg({"acme", "Acme", {}});
    sim.addMember("acme", "sim-user", "admin");
    auto reply = call("whoami", json::object());
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body["user_id"], "sim-user");
    EXPECT_EQ(reply.body["email"], "sim-user@example.com");
    // The user's personal organisation has the user's own id and comes first with the role owner.
    // Arrays compare in order, so the added organisation must follow it.
    EXPECT_EQ(reply.body["orgs"], (json::array({{{"id", "sim-user"}, {"name", "Personal"}, {"role", "owner"}},
                                                {{"id", "acme"}, {"name", "Acme"}, {"role", "admin"}}})));
}

TEST_F(Devices, NodeDeleteWantsForceForAConnectedDeviceAndIsAudited) {
    struct Case {
        json arguments;
        int status;
        const char* code;
    };
    // A connected device needs force, hence the conflict for pixel. Bob's device gets the same
    // answer as one that doesn't exist, even with force.
    const Case refused[] = {
        {{{"node", "pixel"}}, 409, "node_online"},
        {{{"node", "other"}, {"force", true}}, 404, "not_found"}, // bob's, unseen
        {{{"node", "nothing"}, {"force", true}}, 404, "not_found"},
    };
    for (const auto& c : refused) {
        auto reply = call("node_delete", c.arguments);
        EXPECT_EQ(reply.status, c.status) << c.arguments;
        EXPECT_EQ(errorCode(reply), c.code) << c.arguments;
    }
    // A member who does not run the organisation sees the device but may not remove it.
    sim.addMember("sim-user", "carol", "member");
    // Force is given, so the refusal comes from carol's role and not from the device being
    // connected. The organisation is the personal one that pixel belongs to.
    EXPECT_EQ(errorCode(callAs("carol", "node_delete", {{"node", "pixel"}, {"force", true}})), "forbidden");

    // Posted directly instead of through call(), because the request needs a client header whose
    // value is looked for in the audit entry below.
    auto removed = client().Post("/api/v1/tools/node_delete",
                                 {{"Authorization", "Bearer " + token()}, {"X-Arvex-Client", "zinth-mac"}},
                                 R"({"node":"pixel","force":true})", "application/json");
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->status, 200) << removed->body;
    EXPECT_FALSE(sim.node("pixel"));
    // The device is gone for the file tools too, which now call it unknown and no longer offline
    // or refused.
    EXPECT_EQ(errorCode(call("fs_list", {{"node", "pixel"}})), "unknown_node");

    auto log = sim.auditEntries("sim-user");
    // Exactly one entry: the refused attempts above, carol's included, must leave none in this
    // organisation's log.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].action, "node.delete");
    EXPECT_EQ(log[0].actorId, "sim-user");
    EXPECT_EQ(log[0].targetId, "pixel");
    EXPECT_EQ(log[0].metadata.at("client_name"), "zinth-mac");
}

} // namespace
} // namespace simtest
