/*
 * Checks how failed calls become RouterError values that can be compared and shown. errorFromReply
 * reads an error reply and its status, unwrapReply strips an envelope before decodeReply reads the
 * record, and withTransportErrors turns exceptions thrown during a call into the same error type.
 * The tests compare whole errors, so a change in kind, code, message, call id or status is
 * noticed. Cancellation is the exception: it has to stay a CancellationError.
 */
#include "ArvexKit/Router.hpp"

#include "platform/CancellationError.hpp"
#include "platform/URLError.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

using arvex::Router;
using arvex::RouterError;
using Kind = arvex::RouterError::Kind;

namespace {

struct Entry {
    std::string name;
    std::optional<int64_t> size;
    static Entry decode(const arvex::ReplyDecoder& reply) {
        return {reply.required<std::string>("name"), reply.optional<int64_t>("size")};
    }
};

struct Listing {
    std::vector<Entry> entries;
    static Listing decode(const arvex::ReplyDecoder& reply) { return {reply.required<std::vector<Entry>>("entries")}; }
};

} // namespace

TEST(RouterError, FieldsEqualityAndTheFixedSignedOutError) {
    // The arguments are kind, code, message, call id and status. The lines below change one at a
    // time to show that equality looks at them.
    const RouterError a(Kind::refused, "not_found", "Gone.", "c1", 404);
    EXPECT_STREQ(a.what(), "Gone.");
    EXPECT_EQ(a, RouterError(Kind::refused, "not_found", "Gone.", "c1", 404));
    EXPECT_NE(a, RouterError(Kind::refused, "not_found", "Gone.", std::nullopt, 404));
    EXPECT_NE(a, RouterError(Kind::timedOut, "not_found", "Gone.", "c1", 404));
    EXPECT_NE(a, RouterError(Kind::refused, "not_found", "Gone.", "c1", 0));

    const auto& signedOut = arvex::signedOutError();
    EXPECT_EQ(signedOut,
              RouterError(Kind::signedOut, "unauthenticated", "You’re signed out. Sign in again.", std::nullopt, 0));
    // Compares addresses: both calls must return the same object, so a reference to it stays
    // usable.
    EXPECT_EQ(&signedOut, &arvex::signedOutError());
}

TEST(Router, ErrorFromReply) {
    // When "error" is an object, the code and the call id come from there alone, while the message
    // may fall back to the top level. When "error" is a text, it is the message. Without a usable
    // message the text is built from the tool and the status, as in "fs_stat failed (500).". The
    // kind is chosen in order: status 401 or one of the two sign-in codes means signedOut, then
    // "timeout" means timedOut, and the rest is refused.
    const struct {
        const char* name;
        std::string body;
        int64_t status;
        RouterError expected;
    } cases[] = {
        {"nested",
         R"({"error":{"code":"not_found","message":"No such file.","call_id":"c-1"}})",
         404,
         {Kind::refused, "not_found", "No such file.", "c-1", 404}},
        {"flat",
         R"({"code":"not_found","message":"No such file.","call_id":"c-1"})",
         404,
         {Kind::refused, "not_found", "No such file.", "c-1", 404}},
        {"call id only from the inner object",
         R"({"error":{"code":"not_found"},"call_id":"c-2","message":"Top."})",
         404,
         {Kind::refused, "not_found", "Top.", std::nullopt, 404}},
        {"error as text",
         R"({"error":"Phone is asleep."})",
         503,
         {Kind::refused, "", "Phone is asleep.", std::nullopt, 503}},
        {"inner message wins",
         R"({"error":{"message":"Inner."},"message":"Top."})",
         400,
         {Kind::refused, "", "Inner.", std::nullopt, 400}},
        {"not JSON", "<html>oops</html>", 500, {Kind::refused, "", "fs_stat failed (500).", std::nullopt, 500}},
        {"empty", "", 502, {Kind::refused, "", "fs_stat failed (502).", std::nullopt, 502}},
        {"array", R"([{"code":"timeout"}])", 500, {Kind::refused, "", "fs_stat failed (500).", std::nullopt, 500}},
        {"values of other types",
         R"({"error":{"code":7,"message":false,"call_id":9}})",
         418,
         {Kind::refused, "", "fs_stat failed (418).", std::nullopt, 418}},
        {"401 without body", "", 401, {Kind::signedOut, "", "fs_stat failed (401).", std::nullopt, 401}},
        {"unauthenticated",
         R"({"error":{"code":"unauthenticated","message":"M"}})",
         403,
         {Kind::signedOut, "unauthenticated", "M", std::nullopt, 403}},
        {"unauthorized",
         R"({"error":{"code":"unauthorized"}})",
         403,
         {Kind::signedOut, "unauthorized", "fs_stat failed (403).", std::nullopt, 403}},
        {"codes are case-sensitive",
         R"({"code":"Unauthorized"})",
         403,
         {Kind::refused, "Unauthorized", "fs_stat failed (403).", std::nullopt, 403}},
        {"timeout code",
         R"({"error":{"code":"timeout","message":"M"}})",
         409,
         {Kind::timedOut, "timeout", "M", std::nullopt, 409}},
        {"401 wins over timeout",
         R"({"code":"timeout"})",
         401,
         {Kind::signedOut, "timeout", "fs_stat failed (401).", std::nullopt, 401}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Router::errorFromReply(c.body, c.status, "fs_stat"), c.expected) << c.name;
    }
    // The same empty reply under another tool name shows that the name in the message comes from
    // the argument.
    EXPECT_EQ(Router::errorFromReply("", 500, "fs_list").message, "fs_list failed (500).");
}

TEST(Router, EnvelopeNamedAfterTheToolIsRemovedOnlyWhenItHoldsAnObject) {
    const std::string record = R"({"entries":[{"name":"a"}]})";
    // The second form has the tool's name as a nested key and as a value, and a brace inside a
    // string, so searching the text for the name or counting braces blindly would cut the wrong
    // piece. The third spells the underscore as an escape, so keys must be compared after
    // decoding.
    for (const auto& wrapped : {R"({"fs_list":)" + record + "}",
                                R"({"meta":{"fs_list":1,"n":"}"},"note":"fs_list","fs_list":)" + record + "}",
                                R"( {"fs\u005flist":)" + record + "}"})
        EXPECT_EQ(nlohmann::json::parse(Router::unwrapReply(wrapped, "fs_list")), nlohmann::json::parse(record))
            << wrapped;
    // These must come back byte for byte, even when they are not JSON. unwrapReply doesn't judge
    // the body; an unreadable one is reported later by decodeReply.
    const std::string unchanged[] = {
        record,
        R"({"fs_list":[{"name":"a"}],"entries":[]})",       // envelope value not an object
        R"({"fs_stat":{"entry":null}})",                    // another tool's name
        R"({"entries":[{"fs_list":{}}],"kind":"fs_list"})", // the name deeper down, or as a value
        "not json",
        "[1,2]",
        "",
    };
    for (const auto& body : unchanged)
        EXPECT_EQ(Router::unwrapReply(body, "fs_list"), body) << body;

    // Either form reads as the same record.
    const auto wrapped =
        Router::decodeReply<Listing>(Router::unwrapReply(R"({"fs_list":)" + record + "}", "fs_list"), "fs_list");
    const auto bare = Router::decodeReply<Listing>(Router::unwrapReply(record, "fs_list"), "fs_list");
    // Ends the test before the first entry is read from an empty list.
    ASSERT_EQ(wrapped.entries.size(), 1u);
    EXPECT_EQ(wrapped.entries[0].name, bare.entries[0].name);
}

TEST(Router, UnreadableReplyIsMalformedNamingTheTool) {
    // Has no code, no call id and no status, because the failure comes from reading the reply and
    // not from what the service said.
    const RouterError expected(Kind::malformed, "", "Arvex answered fs_list in a way this app can’t read.");
    // An empty body, a missing list, a missing name and a size of the wrong type all give the same
    // error, so the caller never sees which field was at fault.
    for (const char* body : {"", "{}", R"({"entries":[{"size":1}]})", R"({"entries":[{"name":"a","size":"1"}]})"}) {
        try {
            Router::decodeReply<Listing>(body, "fs_list");
            ADD_FAILURE() << "decoded " << body;
        } catch (const RouterError& error) {
            EXPECT_EQ(error, expected) << body;
        }
    }
}

TEST(Router, TransportFailuresAreTranslated) {
    using platform::URLError;
    // Runs the thrower inside withTransportErrors and returns the RouterError that comes out, or
    // nothing when the call succeeds. Exceptions of another type pass through and fail the test,
    // so a missing translation can't go unnoticed.
    auto outcome = [](auto thrower) -> std::optional<RouterError> {
        try {
            Router::withTransportErrors([&] { thrower(); });
        } catch (const RouterError& error) {
            return error;
        }
        return std::nullopt;
    };
    // A timeout keeps a kind of its own, while other URL errors and ordinary exceptions become
    // transport. In each of these the original text is kept as the message.
    EXPECT_EQ(outcome([] { throw URLError(URLError::Code::timedOut, "The request timed out."); }),
              RouterError(Kind::timedOut, "", "The request timed out."));
    EXPECT_EQ(outcome([] { throw URLError(URLError::Code::other, "Couldn't connect to server"); }),
              RouterError(Kind::transport, "", "Couldn't connect to server"));
    EXPECT_EQ(outcome([] { throw std::runtime_error("disk full"); }), RouterError(Kind::transport, "", "disk full"));
    const RouterError own(Kind::refused, "x", "Own.", "c", 409);
    // An error that is already a RouterError passes unchanged; wrapping it again would lose its
    // code, call id and status.
    EXPECT_EQ(outcome([&] { throw own; }), own);

    // Cancellation is never wrapped, whichever way it arrives.
    EXPECT_THROW(Router::withTransportErrors([] { throw URLError(URLError::Code::cancelled, "cancelled"); }),
                 platform::CancellationError);
    // A URLError with the code cancelled becomes this type, and one thrown as CancellationError
    // keeps it, so callers have one type to catch.
    EXPECT_THROW(Router::withTransportErrors([] { throw platform::CancellationError(); }), platform::CancellationError);
    // On success the wrapped function's result is handed back as it is.
    EXPECT_EQ(Router::withTransportErrors([] { return 7; }), 7);
}
