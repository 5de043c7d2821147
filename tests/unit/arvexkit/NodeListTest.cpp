/*
 * Checks how the replies to node_list and whoami turn into records, and how they fail. A device
 * list may carry shared values under "common", which are laid under each device's own values
 * before the device is decoded. Decoding is all or nothing: one bad element raises a RouterError
 * for the whole reply, and the tests compare that error with the one a reader would be shown.
 */
#include "ArvexKit/NodeList.hpp"
#include "ArvexKit/Router.hpp"
#include "ArvexKit/Whoami.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using arvex::Node;
using arvex::NodeList;
using arvex::RouterError;

// Compared as a whole, so every unreadable body below has to give this same error, whichever part
// of it was at fault.
const RouterError unreadableList(RouterError::Kind::malformed, "",
                                 "Arvex answered node_list in a way this app can’t read.");

TEST(NodeList, CommonValuesFillEveryDeviceUnderItsOwn) {
    // Device "a" takes both shared values. Device "b" has its own os, so it stays "android" and
    // takes only the access level.
    const auto list = NodeList::decode(R"({
        "common": {"os": "ios", "my_access": "control"},
        "nodes": [{"id": "a", "name": "x"}, {"id": "b", "name": "y", "os": "android"}]
    })");
    ASSERT_EQ(list.nodes.size(), 2u);
    EXPECT_EQ(list.nodes[0], (Node{.id = "a", .name = "x", .os = "ios", .myAccess = "control"}));
    EXPECT_EQ(list.nodes[1], (Node{.id = "b", .name = "y", .os = "android", .myAccess = "control"}));
}

TEST(NodeList, OwnValueWinsWhateverItsSpelling) {
    // Both spellings name one field; the device's own must not lose to the shared one.
    const auto list = NodeList::decode(R"({
        "common": {"myAccess": "use", "mount_readable": true},
        "nodes": [{"id": "a", "name": "x", "my_access": "control", "mountReadable": false}]
    })");
    ASSERT_EQ(list.nodes.size(), 1u);
    EXPECT_EQ(list.nodes[0].myAccess, "control");
    // An own value of false still counts as present, so the shared true must not replace it.
    EXPECT_EQ(list.nodes[0].mountReadable, false);
}

TEST(NodeList, SharedValuesOfAnotherShapeAreIgnored) {
    // A string, an array, null and no "common" at all must each leave the device exactly as if
    // nothing were shared.
    const char* bodies[] = {
        R"({"common": "ios", "nodes": [{"id": "a", "name": "x"}]})",
        R"({"common": ["os", "ios"], "nodes": [{"id": "a", "name": "x"}]})",
        R"({"common": null, "nodes": [{"id": "a", "name": "x"}]})",
        R"({"nodes": [{"id": "a", "name": "x"}]})",
    };
    for (const char* body : bodies) {
        EXPECT_EQ(NodeList::decode(body).nodes, (std::vector<Node>{{.id = "a", .name = "x"}})) << body;
    }
    // Shared values alone create no device, and an empty list is a valid reply, unlike a missing
    // one.
    EXPECT_TRUE(NodeList::decode(R"({"common": {"os": "ios"}, "nodes": []})").nodes.empty());
}

TEST(NodeList, AnythingUnreadableFailsTheWholeList) {
    // The rows cover a wrong top level, text that is not JSON, a missing or misshapen "nodes", and
    // single bad elements. In the last row 1.5 is refused because cpus takes whole numbers only.
    const char* bodies[] = {
        R"([{"id": "a", "name": "x"}])",
        R"({})",
        R"("nodes")",
        "not json",
        "",
        R"({"common": {"os": "ios"}})",
        R"({"nodes": {"id": "a", "name": "x"}})",
        // One device without a name spoils the list; shared values do not rescue it.
        R"({"nodes": [{"id": "a", "name": "x"}, {"id": "b"}]})",
        R"({"common": {"os": "ios"}, "nodes": [{"id": "a", "name": "x"}, {"id": "b", "os": "android"}]})",
        R"({"common": {"os": "ios"}, "nodes": [{"id": "a", "name": "x"}, "b"]})",
        R"({"nodes": [{"id": "a", "name": "x", "cpus": 1.5}]})",
    };
    for (const char* body : bodies) {
        try {
            NodeList::decode(body);
            // Reached only if decode returned normally. The try block is used so that the caught
            // error can be compared too; an exception of another type leaves the loop and fails
            // the test.
            ADD_FAILURE() << "read: " << body;
        } catch (const RouterError& error) {
            EXPECT_EQ(error, unreadableList) << body;
        }
    }
}

TEST(Whoami, Decodes) {
    const auto me = arvex::Router::decodeReply<arvex::Whoami>(
        R"({"user_id": "u1", "email": "anna@example.org",
            "orgs": [{"id": "o1", "name": "Acme", "role": "admin"}, {"id": "o2"}]})",
        "whoami");
    // The second organisation has only an id, so its name and role stay empty instead of failing
    // the reply.
    EXPECT_EQ(me, (arvex::Whoami{"u1", "anna@example.org",
                                 std::vector<arvex::Whoami::Org>{{"o1", "Acme", "admin"}, {"o2", {}, {}}}}));
    // The camel-case key is accepted as well, and the user id alone is enough.
    EXPECT_EQ(arvex::Router::decodeReply<arvex::Whoami>(R"({"userId": "u1"})", "whoami"),
              (arvex::Whoami{"u1", {}, {}}));

    // These lack the user id, lack an organisation's id, or have an array at the top level.
    for (const char* body : {R"({"email": "a@b"})", R"({"user_id": "u1", "orgs": [{"name": "Acme"}]})", "[]"}) {
        try {
            arvex::Router::decodeReply<arvex::Whoami>(body, "whoami");
            ADD_FAILURE() << "read: " << body;
        } catch (const RouterError& error) {
            EXPECT_EQ(error.message, "Arvex answered whoami in a way this app can’t read.") << body;
        }
    }
}

} // namespace
