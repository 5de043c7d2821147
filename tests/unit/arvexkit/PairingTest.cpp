/*
 * Feeds typed text and links to Router::pairing, and JSON bodies to Router::decodeReply, and
 * compares the results as plain values. The pairing rows go through one call and don't depend on
 * each other. The enrollment tests cover two decisions, whether a taken name can be replaced and
 * whether a node counts as registered, and then the decoding of a registration with its nested
 * organisations.
 */
#include "ArvexKit/Pairing.hpp"
#include "ArvexKit/NameTaken.hpp"
#include "ArvexKit/Registration.hpp"
#include "ArvexKit/Router.hpp"

#include <gtest/gtest.h>

namespace {

using arvex::Pairing;
using arvex::Router;

TEST(Pairing, ReadsCodesAndSessionLinks) {
    struct Case {
        std::string text;
        std::optional<Pairing> expected;
    };
    const std::string uuid = "7D4C2A10-9F3B-4E61-A2C8-5B0E1D9F3A77";
    const std::string lower = "7d4c2a10-9f3b-4e61-a2c8-5b0e1d9f3a77";
    // Spaces, line breaks and hyphens drop out, letters become capitals, 0 is read as O and 1 as
    // I, so "o1z3" is expected as OIZ3. Exactly four characters must remain, which is why "abcde"
    // is refused.
    const std::vector<Case> cases = {
        {"  abcd \n", Pairing::code("ABCD")},
        {"ab-cd", Pairing::code("ABCD")},
        {"AB CD", Pairing::code("ABCD")},
        {"0I23", Pairing::code("OI23")},
        {"o1z3", Pairing::code("OIZ3")},
        {"abc8", std::nullopt},
        {"abcde", std::nullopt},
        {"abé2", std::nullopt},
        {"ＡＢＣＤ", std::nullopt}, // full-width letters are not the code's alphabet
        {"", std::nullopt},
        {"   ", std::nullopt},
        // Links: the session wins when it is a UUID, in any letter case of "session".
        {"https://relay.arvex.example/enroll?Session=" + uuid, Pairing::session(lower)},
        {"arvex://enroll?x=1&session=" + lower + "&session=other", Pairing::session(lower)},
        {"https://relay.arvex.example/pair/wxyz?session=not-a-uuid", Pairing::code("WXYZ")},
        {"https://relay.arvex.example/pair/wx-yz/", Pairing::code("WXYZ")},
        {"arvex:q2r3", Pairing::code("Q2R3")},
        {"https://relay.arvex.example/", std::nullopt},
        // Without a scheme a link is just text, and text with "/" is no code.
        {"relay.arvex.example/pair/wxyz", std::nullopt},
        {"session=" + lower, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Router::pairing(c.text), c.expected) << "text: " << c.text;
}

TEST(Enrollment, NameClashAndRegisteredNode) {
    EXPECT_TRUE(arvex::NameTaken("offline", "studio-2").canReplace());
    EXPECT_FALSE(arvex::NameTaken("taken", std::nullopt).canReplace());

    arvex::Registration waiting;
    waiting.status = "waiting";
    waiting.nodeId = "n-1";
    // A node id alone is not enough: the status must be exactly "registered", in lower case,
    // before the id is handed out.
    EXPECT_EQ(waiting.registeredNode(), std::nullopt);
    auto registered = waiting;
    registered.status = "registered";
    EXPECT_EQ(registered.registeredNode(), "n-1");
    registered.status = "Registered";
    EXPECT_EQ(registered.registeredNode(), std::nullopt);
}

TEST(Enrollment, RegistrationReadsSnakeCaseAndRejectsBadOrgs) {
    auto registration = Router::decodeReply<arvex::Registration>(
        R"({"hostname":"h","suggested_name":"s","choice_required":true,"status":"registered","node_id":"n-9",
            "orgs":[{"id":"o","name":"Org","networks":[{"id":"net","name":"Home"}]}],"extra":1})",
        "register");
    EXPECT_EQ(registration.suggestedName, "s");
    EXPECT_EQ(registration.choiceRequired, true);
    EXPECT_EQ(registration.registeredNode(), "n-9");
    // Stops the test here when the list is absent, since the next line dereferences it.
    ASSERT_TRUE(registration.orgs);
    EXPECT_EQ(registration.orgs->at(0).networks.at(0).id, "net");

    try {
        // The missing name sits inside a list element, yet it fails the whole registration.
        Router::decodeReply<arvex::Registration>(R"({"orgs":[{"id":"o","networks":[]}]})", "register");
        ADD_FAILURE() << "an organisation without a name was accepted";
    } catch (const arvex::RouterError& error) {
        EXPECT_EQ(error.kind, arvex::RouterError::Kind::malformed);
        // The tool's name in the message is the second argument of decodeReply, not something read
        // from the body.
        EXPECT_EQ(error.message, "Arvex answered register in a way this app can’t read.");
    }
}

} // namespace
