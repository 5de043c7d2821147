// Tool calls against the relay simulator: token sharing and renewal, the wire, cancellation and
// replies that are broken on purpose.

#include "RouterFixture.hpp"

#include "platform/CancellationError.hpp"
#include "platform/Task.hpp"
#include "platform/TaskGroup.hpp"

#include <set>

using arvex::JSONObject;
using arvex::Router;
using arvex::RouterError;
using arvexkittest::Probe;
using arvexkittest::routerErrorOf;
using arvexkittest::RouterSim;
namespace fault = arvexkittest::fault;
using Kind = arvex::RouterError::Kind;
using namespace std::chrono_literals;

// When several callers find no token, one exchange has to serve them all. Otherwise ten calls at
// start-up would mean ten exchanges and perhaps ten different tokens.
TEST_F(RouterSim, ConcurrentCallsWithoutATokenShareOneExchange) {
    // Holding the exchange open makes sure all ten calls are waiting for it together.
    sim.injectFault("auth/session", fault::once(fault::delay(300ms)));
    platform::TaskGroup<Probe> group;
    // The loop counter is captured by value, so each task sends its own number even if it starts
    // after the loop has moved on.
    for (int i = 0; i < 10; ++i)
        group.spawn([this, i] { return router->call<Probe>("probe", {{"i", i}}); });
    // The probe tool returns the arguments it was sent. Ten different numbers in the set show that
    // every caller got the reply to its own call and that none was mixed up or lost.
    std::set<int64_t> seen;
    while (auto probe = group.next()) {
        EXPECT_EQ(probe->user, "sim-user");
        seen.insert(probe->echo.at("i").get<int64_t>());
    }
    EXPECT_EQ(seen.size(), 10u);

    EXPECT_EQ(sim.tokenExchanges(), 1);
    const auto exchanges = requestsTo("/auth/session");
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(exchanges[0].method, "GET");
    const auto calls = sim.toolCalls("probe");
    ASSERT_EQ(calls.size(), 10u);
    // Comparing each call with the first proves that they all used the one shared token, which the
    // number of exchanges alone would not show.
    for (const auto& call : calls)
        EXPECT_EQ(call.header("Authorization"), calls[0].header("Authorization"));
}

// With a lifetime of 20 s, every token is already inside the 30 s margin. The router still has to
// use the one the refresh gives it, or it would never get as far as the call itself.
TEST_F(RouterSim, AStaleTokenIsRenewedThroughTheRefreshExchange) {
    // Every token counts as stale from 30 s before expiry: these are stale when minted.
    sim.setTokenLifetime(20s);
    router->call<Probe>("probe", {});
    router->call<Probe>("probe", {});
    // Three requests belong to the first call and two to the second. The second leaves out the GET
    // because the router already knows that it needs a refresh.
    EXPECT_EQ(trail(), (std::vector<std::string>{
                           "GET /auth/session",  // gives a stale token but says a refresh exists
                           "POST /auth/session", // its token is taken as it is
                           "POST /api/v1/tools/probe",
                           "POST /auth/session", // held token stale: straight to the refresh
                           "POST /api/v1/tools/probe",
                       }));
}

// The first call only obtains a token, and its records are cleared, so the trail starts with the
// refused call. The fault applies once, which lets the repeat succeed.
TEST_F(RouterSim, ASignedOutAnswerRenewsTheTokenAndRepeatsTheCallOnce) {
    router->call<Probe>("probe", {});
    sim.clearRecords();
    sim.injectFault("probe", fault::once(fault::answer(401, R"({"error":{"code":"unauthenticated"}})")));

    // The echo shows that the repeated call carried the same arguments as the refused one.
    EXPECT_EQ(router->call<Probe>("probe", {{"n", 1}}).echo, (nlohmann::json{{"n", 1}}));
    EXPECT_EQ(trail(),
              (std::vector<std::string>{"POST /api/v1/tools/probe", "POST /auth/session", "POST /api/v1/tools/probe"}));
}

// This fault is not limited to one use, so the repeat is refused too. The trail has to end there:
// one renewal and one repeat, with no further attempts.
TEST_F(RouterSim, StillSignedOutAfterTheRepeatGivesTheFixedError) {
    router->call<Probe>("probe", {});
    sim.clearRecords();
    // Not 401, but the code says signed out; the service's message and call id are dropped.
    sim.injectFault("probe", fault::answer(403, R"({"error":{"code":"unauthorized","message":"No.","call_id":"c9"}})"));

    EXPECT_EQ(routerErrorOf([&] { router->call<Probe>("probe", {}); }), arvex::signedOutError());
    EXPECT_EQ(trail(),
              (std::vector<std::string>{"POST /api/v1/tools/probe", "POST /auth/session", "POST /api/v1/tools/probe"}));
}

// How the answers of the exchange are judged. A token that is still good is used at once. Without
// one, a refresh is tried only when the flag is the Boolean true; otherwise the session has ended.
// Among the failing statuses here, only a 401 with readable JSON ends the session, and the others
// mean that the service is unavailable.
TEST_F(RouterSim, TokenExchangeAnswers) {
    // Minted with 20 s to live, which is below the 30 s margin, so the router treats it as stale
    // from the start.
    const std::string stale = sim.mintAccessToken(20s);
    // What a case should lead to. The stale token has a value of its own because there the exact
    // token is compared, while for a fresh one it is enough that it is not stale.
    enum Outcome { freshToken, theStaleToken, signedOut, unavailable };
    // Each fault names its method, so a case can script the GET and the POST of one exchange
    // separately. A case without faults uses the simulator's own answers, with the session cookies
    // expired.
    const struct {
        const char* name;
        std::vector<arvexsim::Fault> faults;
        std::vector<std::string> trail;
        Outcome outcome;
    } cases[] = {
        {"stale token with a refresh available",
         {fault::answer(200, R"({"accessToken":")" + stale + R"(","hasRefreshToken":true})", "GET")},
         {"GET /auth/session", "POST /auth/session"},
         freshToken},
        {"stale token without a refresh",
         {fault::answer(200, R"({"accessToken":")" + stale + R"(","hasRefreshToken":false})", "GET")},
         {"GET /auth/session"},
         signedOut},
        {"refresh flag that is not a Boolean",
         {fault::answer(200, R"({"hasRefreshToken":"true"})", "GET")},
         {"GET /auth/session"},
         signedOut},
        {"not JSON", {fault::garbage("GET")}, {"GET /auth/session"}, signedOut},
        {"session cookie gone, refresh cookie alive", {}, {"GET /auth/session", "POST /auth/session"}, freshToken},
        {"refresh answers a stale token: taken as it is",
         {fault::answer(200, R"({"hasRefreshToken":true})", "GET"),
          fault::answer(200, R"({"accessToken":")" + stale + R"("})", "POST")},
         {"GET /auth/session", "POST /auth/session"},
         theStaleToken},
        {"refresh answers an empty token",
         {fault::answer(200, R"({"hasRefreshToken":true})", "GET"),
          fault::answer(200, R"({"accessToken":""})", "POST")},
         {"GET /auth/session", "POST /auth/session"},
         signedOut},
        // The service failing is not the session ending.
        {"500 with a page",
         {fault::answer(500, "<html><h1>Internal error</h1></html>", "GET")},
         {"GET /auth/session"},
         unavailable},
        {"503 with JSON",
         {fault::answer(503, R"({"hasRefreshToken":false})", "GET")},
         {"GET /auth/session"},
         unavailable},
        {"404 with a page", {fault::answer(404, "<html>not here</html>", "GET")}, {"GET /auth/session"}, unavailable},
        {"401 with truncated JSON",
         {fault::answer(401, R"({"hasRefreshTok)", "GET")},
         {"GET /auth/session"},
         unavailable},
        {"401 with the service's JSON",
         {fault::answer(401, R"({"error":"no session"})", "GET")},
         {"GET /auth/session"},
         signedOut},
        {"refresh answered 502",
         {fault::answer(200, R"({"hasRefreshToken":true})", "GET"), fault::answer(502, "Bad Gateway", "POST")},
         {"GET /auth/session", "POST /auth/session"},
         unavailable},
        {"refresh answered 401 with JSON",
         {fault::answer(200, R"({"hasRefreshToken":true})", "GET"),
          fault::answer(401, R"({"code":"unauthenticated"})", "POST")},
         {"GET /auth/session", "POST /auth/session"},
         signedOut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets a new router and new cookies, because a token or a signed-out state left
        // from the case before would change which requests are sent.
        Router fresh(sim.baseURL(), signedInStore());
        // The router's cookies have to exist before this line, as it expires the ones already
        // handed out. Doing it earlier would leave the new session alive.
        if (c.faults.empty()) sim.expireSessionCookies();
        sim.clearFaults();
        sim.clearRecords();
        for (const auto& fault : c.faults)
            sim.injectFault("auth/session", fault);
        switch (c.outcome) {
        case freshToken:
            EXPECT_FALSE(Router::tokenIsStale(fresh.currentToken()));
            break;
        case theStaleToken:
            EXPECT_EQ(fresh.currentToken(), stale);
            break;
        case signedOut:
            EXPECT_EQ(routerErrorOf([&] { fresh.currentToken(); }), arvex::signedOutError());
            break;
        case unavailable: {
            const auto error = routerErrorOf([&] { fresh.currentToken(); });
            EXPECT_EQ(error.kind, Kind::refused) << error.message;
            EXPECT_EQ(error.code, "unavailable");
            // The expected text takes its number from the error itself, so it only proves that
            // message and status agree. The check for at least 400 shows that the status is a real
            // failure.
            EXPECT_EQ(error.message, "Arvex isn’t working right now (it answered HTTP " + std::to_string(error.status) +
                                         "). You’re still signed in; try again in a while.");
            EXPECT_GE(error.status, 400);
            EXPECT_TRUE(fresh.hasSession()) << "the session's cookies are kept";
            break;
        }
        }
        // The trail holds exchanges only, since currentToken makes no tool call. An extra or
        // missing refresh shows up here even when the outcome is right.
        EXPECT_EQ(trail(), c.trail);
        // The exchange is identified by its cookies. It is what supplies the token, so it must not
        // carry one itself.
        for (const auto& exchange : requestsTo("/auth/session")) {
            EXPECT_FALSE(exchange.hasHeader("Authorization"));
            EXPECT_FALSE(exchange.hasHeader("X-Arvex-Client"));
        }
    }
}

TEST_F(RouterSim, TheWire) {
    // Text, a number, a Boolean and a nested object, so that each of these kinds passes through
    // the serialiser.
    const JSONObject arguments{{"path", "/DCIM"},
                               {"limit", 500},
                               {"recursive", true},
                               {"select", arvex::JSONValue::object({{"owner", "any"}})}};
    router->call<Probe>("probe", arguments);
    const auto call = sim.toolCalls("probe").at(0);
    EXPECT_EQ(call.method, "POST");
    EXPECT_EQ(call.path, "/api/v1/tools/probe");
    // Both sides are compared as parsed JSON, so the order of the keys and the spacing do not
    // matter.
    EXPECT_EQ(call.arguments, nlohmann::json::parse(arvex::JSONValue::serialized(arguments)));
    EXPECT_TRUE(call.header("Authorization").starts_with("Bearer ey")) << call.header("Authorization");
    EXPECT_EQ(call.header("X-Arvex-Client"), "zinth-mac");
    EXPECT_EQ(call.header("Content-Type"), "application/json");

    // Without a client identifier there is no client header; without a body no content type.
    Router anonymous(sim.baseURL(), store);
    sim.clearRecords();
    anonymous.call<Probe>("probe", {});
    EXPECT_FALSE(sim.toolCalls("probe").at(0).hasHeader("X-Arvex-Client"));
    // Unlike call, send returns a failing answer as it is, so the 404 arrives as a status and not
    // as an exception. The address does not need to exist, as only the headers of the request are
    // of interest.
    const auto reply = anonymous.send("GET", "transfer/00", std::nullopt);
    EXPECT_EQ(reply.status, 404);
    const auto get = requestsTo("/transfer/00").at(0);
    EXPECT_FALSE(get.hasHeader("Content-Type"));
    // The path lies on the relay, so the token goes along even though this is not a tool call.
    EXPECT_TRUE(get.hasHeader("Authorization"));
}

// A content type describes a body, so a request without one must not name any. Two different
// requests are checked because both are POSTs, where such a header is easily added.
TEST_F(RouterSim, PostsWithoutABodyCarryNoContentType) {
    // The refresh exchange is a POST without a body.
    Router fresh(sim.baseURL(), signedInStore());
    // With the session cookies expired, the GET can't supply a token, and that forces the refresh
    // this test wants to look at.
    sim.expireSessionCookies();
    EXPECT_FALSE(Router::tokenIsStale(fresh.currentToken()));
    // The GET of the exchange goes to the same path, so the method has to tell the two apart.
    std::vector<arvexsim::RecordedRequest> posts;
    for (const auto& request : requestsTo("/auth/session"))
        if (request.method == "POST") posts.push_back(request);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_FALSE(posts[0].hasHeader("Content-Type")) << posts[0].header("Content-Type");

    // So is the denial of an enrollment.
    sim.clearRecords();
    const std::string session = "5b0e1d9f-0000-4000-8000-000000000001";
    // The simulator need not know this enrollment and may refuse the denial. The count below still
    // fails the test if the request was never sent.
    try {
        router->deny(session);
    } catch (const RouterError&) {
        // Only what went out matters here.
    }
    const auto denials = requestsTo("/v1/register/session/" + session + "/deny");
    ASSERT_EQ(denials.size(), 1u);
    const auto& post = denials[0];
    EXPECT_EQ(post.method, "POST");
    EXPECT_FALSE(post.hasHeader("Content-Type")) << post.header("Content-Type");
}

// A limit on the size of replies keeps a runaway answer from filling the memory. Crossing it is an
// error of its own kind, so that it is not mistaken for a refusal or a lost session.
TEST_F(RouterSim, RepliesTooLargeToReadAreAbandoned) {
    router->call<Probe>("probe", {});
    const RouterError tooLarge(Kind::malformed, "", "Arvex sent a reply too large to read.");
    // Plain, and sent compressed: the limit counts what the reply inflates to.
    std::string big = R"({"user":"u","echo":")" + std::string(Router::maxReplySize, 'a') + R"("})";
    // The text around the filler is 22 bytes long, so this body is 22 bytes over the limit.
    sim.injectFault("probe", fault::answer(200, big));
    // Clearing a string does not give back its memory, so the request to shrink follows. The next
    // body is nearly as large, and without this both could be held at once.
    big.clear();
    big.shrink_to_fit();
    EXPECT_EQ(routerErrorOf([&] { router->call<Probe>("probe", {}); }), tooLarge);

    // A reply just under the limit is still read.
    sim.clearFaults();
    // Here the filler is 64 bytes shorter than the limit and the text around it adds 22, which
    // leaves the reply 42 bytes below. Together with the case above, this ties the limit down from
    // both sides.
    sim.injectFault(
        "probe", fault::answer(200, R"({"user":"u","echo":")" + std::string(Router::maxReplySize - 64, 'b') + R"("})"));
    EXPECT_EQ(router->call<Probe>("probe", {}).user, "u");

    // The token exchange is held to it too, and says so instead of "signed out".
    sim.clearFaults();
    // One byte too many, and nothing but spaces. Read to the end, this would be an answer without
    // JSON and so count as signed out, which is why the test insists on the other error.
    sim.injectFault("auth/session", fault::answer(200, std::string(Router::maxReplySize + 1, ' ')));
    Router fresh(sim.baseURL(), signedInStore());
    EXPECT_EQ(routerErrorOf([&] { fresh.currentToken(); }), tooLarge);
}

// A reply may be the record itself or an object holding the record under the tool's name. Callers
// must not notice the difference, so the same call is made both ways and the results are compared.
TEST_F(RouterSim, EnvelopedAndBareRepliesReadTheSame) {
    const JSONObject arguments{{"x", "y"}};
    sim.setEnvelope("probe", false);
    const auto bare = router->call<Probe>("probe", arguments);
    sim.setEnvelope("probe", true);
    EXPECT_NE(router->rawCall("probe", arguments).find("\"user\""), std::string::npos);
    const auto wrapped = router->call<Probe>("probe", arguments);
    EXPECT_EQ(bare.user, wrapped.user);
    EXPECT_EQ(bare.echo, wrapped.echo);
}

// Each kind of failure has to arrive as its own kind of error. The status tells whether there was
// an answer: a timeout reported by the service keeps its 504, while one that ran out on this side
// has 0. Where the body can't be read, the message is made from the tool's name and the status.
TEST_F(RouterSim, FailuresReachTheCallerAsRouterErrors) {
    router->call<Probe>("probe", {}); // holds a token from here on
    const struct {
        const char* name;
        arvexsim::Fault fault;
        // In seconds; without a value the router's own default applies.
        std::optional<double> timeout;
        RouterError expected; // message ignored when empty
    } cases[] = {
        {"refusal",
         fault::answer(404, R"({"code":"not_found","message":"Nothing there.","call_id":"c1"})"),
         std::nullopt,
         {Kind::refused, "not_found", "Nothing there.", "c1", 404}},
        {"refusal without a readable body",
         fault::answer(500, "<h1>oops</h1>"),
         std::nullopt,
         {Kind::refused, "", "probe failed (500).", std::nullopt, 500}},
        {"service-side timeout",
         fault::answer(504, R"({"error":{"code":"timeout","message":"The phone took too long."}})"),
         std::nullopt,
         {Kind::timedOut, "timeout", "The phone took too long.", std::nullopt, 504}},
        {"no answer in time", fault::delay(3s), 0.3, {Kind::timedOut, "", "", std::nullopt, 0}},
        {"connection dropped", fault::drop(), std::nullopt, {Kind::transport, "", "", std::nullopt, 0}},
        {"not JSON",
         fault::garbage(),
         std::nullopt,
         {Kind::malformed, "", "Arvex answered probe in a way this app can’t read.", std::nullopt, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim.clearFaults();
        sim.injectFault("probe", c.fault);
        const auto start = std::chrono::steady_clock::now();
        auto error = routerErrorOf([&] { router->call<Probe>("probe", {}, c.timeout); });
        // The delayed answer takes 3 s, so staying below 2.5 s shows that the limit of 0.3 s ended
        // the call.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
        // The text for timeouts and lost connections is not fixed by this test, which only asks
        // that there is one. It is then emptied so that all the other fields can be compared in
        // one step.
        if (c.expected.message.empty()) {
            EXPECT_FALSE(error.message.empty());
            error.message.clear();
        }
        EXPECT_EQ(error, c.expected) << error.message;
    }
    sim.clearFaults();
    // With the relay gone no connection can be made at all, which differs from one that is dropped
    // later. Both have to be reported as a transport failure with no status.
    stopRelay();
    const auto error = routerErrorOf([&] { router->call<Probe>("probe", {}); });
    EXPECT_EQ(error.kind, Kind::transport) << error.message;
    EXPECT_EQ(error.status, 0);
}

// A caller who cancels must be able to tell this from a failure, so it arrives as a separate
// exception type and not as a RouterError.
TEST_F(RouterSim, CancellingACallIsCancellationNotAnError) {
    router->call<Probe>("probe", {});
    sim.injectFault("probe", fault::delay(10s));
    platform::Task<void> task([this] { router->call<Probe>("probe", {}); });
    // The first call has already been recorded, so a count of 2 means that the task's own call has
    // reached the simulator. Cancelling earlier could stop the task before it had sent anything.
    ASSERT_TRUE(eventually([&] { return sim.toolCalls("probe").size() == 2; }));
    const auto start = std::chrono::steady_clock::now();
    task.cancel();
    EXPECT_THROW(task.value(), platform::CancellationError);
    // The answer is held back for 10 s, so a cancellation that waited for it would miss this limit
    // by far.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// Either task may be the one that starts the exchange, so it must not depend on its starter
// staying alive. Cancelling one caller ends only that caller's wait.
TEST_F(RouterSim, ACancelledWaiterLeavesTheSharedRefreshToTheOthers) {
    sim.injectFault("auth/session", fault::once(fault::delay(1500ms)));
    platform::Task<void> cancelled([this] { router->currentToken(); });
    platform::Task<std::string> patient([this] { return router->currentToken(); });
    // The exchange has to be under way before the cancellation, otherwise the first task might
    // simply never have taken part in it.
    ASSERT_TRUE(eventually([&] { return sim.tokenExchanges() == 1; }));
    const auto start = std::chrono::steady_clock::now();
    cancelled.cancel();
    EXPECT_THROW(cancelled.value(), platform::CancellationError);
    // The exchange is held for 1.5 s, so leaving within 1 s shows that the cancelled caller did
    // not sit it out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "the cancelled caller waited for the exchange";

    EXPECT_FALSE(Router::tokenIsStale(patient.value()));
    // Still one: the remaining caller got the result of the first exchange and did not have to
    // start another.
    EXPECT_EQ(sim.tokenExchanges(), 1);
    // The token stays for later calls.
    router->call<Probe>("probe", {});
    EXPECT_EQ(sim.tokenExchanges(), 1);
}

// Every body is sent twice, once with status 200 and once with 500. Broken content must never
// surface as a parser exception or end the process; the caller sees a record or a RouterError and
// nothing else.
TEST_F(RouterSim, HostileRepliesNeverEscapeAsAnythingButRouterError) {
    router->call<Probe>("probe", {});
    // A parser that calls itself for each level could run out of stack on 200,000 nested arrays.
    // That would end the process, which no handler can catch.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    // The same danger with objects: 100,000 levels around the number 1. This is well-formed JSON,
    // so it has to be turned down for its depth alone.
    const std::string deepObjects = [] {
        std::string text;
        for (int i = 0; i < 100000; ++i)
            text += R"({"a":)";
        return text + "1" + std::string(100000, '}');
    }();
    // The length is given explicitly because a string made from the pointer alone would stop at
    // the NUL in the middle. One is taken off the array size for the terminator that the literal
    // adds.
    const std::string withNUL = [] {
        const char bytes[] = "{\"user\":\"u\0\",\"echo\":1}";
        return std::string(bytes, sizeof bytes - 1);
    }();
    // This is 16,777,216 bytes, a large but acceptable reply: its case expects it to be read, so
    // the size limit has to stay above it.
    const std::string huge(16 << 20, 'a');
    // Some results are less obvious than others. A null field counts as missing, and deep nesting
    // is refused even under a key that nobody reads, since the whole reply is parsed. If the
    // tool's name holds plain text it is not an envelope, and the outer object is read as the
    // record. A byte order mark at the start is skipped.
    const struct {
        const char* name;
        std::string body;
        bool readable; // as a 200 answer
    } cases[] = {
        {"empty", "", false},
        {"truncated", R"({"user":"u","echo":{"a":[1,2)", false},
        {"wrong types", R"({"user":5,"echo":{}})", false},
        {"missing field", R"({"user":"u"})", false},
        {"null field", R"({"user":"u","echo":null})", false},
        {"JSON null", "null", false},
        {"array", "[]", false},
        {"number", "12", false},
        {"deep nesting", deep, false},
        {"deep nesting inside the envelope", R"({"probe":{"user":"u","echo":)" + deep + "}}", false},
        {"deep nesting in an ignored key", R"({"user":"u","echo":1,"x":)" + deep + "}", false},
        {"deeply nested objects", deepObjects, false},
        {"unclosed nesting", std::string(200000, '['), false},
        {"invalid UTF-8", "{\"user\":\"\xff\xfe\",\"echo\":1}", false},
        {"NUL byte in a string", withNUL, false},
        {"number overflow", R"({"user":"u","echo":1e999999})", false},
        {"envelope holding text", R"({"probe":"x","user":"u","echo":2})", true},
        {"huge string", R"({"user":")" + huge + R"(","echo":1})", true},
        {"byte order mark", "\xEF\xBB\xBF{\"user\":\"u\",\"echo\":1}", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim.clearFaults();
        sim.injectFault("probe", fault::answer(200, c.body));
        // Only RouterError is caught. An exception of any other type leaves the test body and
        // fails the test, which is the promise being checked.
        try {
            router->call<Probe>("probe", {});
            EXPECT_TRUE(c.readable) << "read as a record";
        } catch (const RouterError& error) {
            EXPECT_FALSE(c.readable) << error.message;
            EXPECT_EQ(error, Router::malformedReply("probe"));
        }

        sim.clearFaults();
        // With a failing status the body can only add details. It must not change the outcome, so
        // even the bodies that were readable above lead to a refusal with status 500.
        sim.injectFault("probe", fault::answer(500, c.body));
        const auto error = routerErrorOf([&] { router->call<Probe>("probe", {}); });
        EXPECT_EQ(error.kind, Kind::refused);
        EXPECT_EQ(error.status, 500);
    }
}
