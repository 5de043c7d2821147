// Sign-in through the browser flow and sign-out, against the relay simulator.

#include "RouterFixture.hpp"

#include "ArvexKit/NoRedirects.hpp"

#include <cctype>

using arvex::Router;
using arvex::RouterError;
using arvexkittest::Probe;
using arvexkittest::routerErrorOf;
using arvexkittest::RouterSim;
namespace fault = arvexkittest::fault;
using Kind = arvex::RouterError::Kind;

namespace {

// Compares the end of the name, so both "arvex_native" and "__Host-arvex_native" count as the
// verifier's cookie.
bool holdsVerifierCookie(platform::CookieStore& store) {
    for (const auto& cookie : store.cookies())
        if (cookie.name.ends_with("arvex_native")) return true;
    return false;
}

// The relay decides where its login page returns to; the client must take each such address.
class SignIn : public RouterSim, public ::testing::WithParamInterface<std::string> {
  protected:
    // The base class goes first because the relay must be running before its address is handed to
    // a second client. That client gets an empty store of its own, so a session in it can come
    // only from the sign-in under test, not from the cookies of the fixture's router.
    void SetUp() override {
        RouterSim::SetUp();
        sim.setApproveLogins(true);
        sim.setCallbackAddress(GetParam());
        outsider = platform::CookieStore::makeInMemory();
        client = std::make_unique<Router>(sim.baseURL(), outsider, "zinth-mac");
    }
    void TearDown() override {
        client.reset();
        RouterSim::TearDown();
    }

    // What the browser does: open the login address and stop at the redirect to the app.
    std::string callbackFor(const Router::PendingSignIn& pending) {
        platform::HttpRequest request(pending.url);
        // Without NoRedirects the session would go on to follow the 302 to an app address, and the
        // Location header wanted here would be lost.
        const auto answer = client->session().data(request, std::make_shared<arvex::NoRedirects>());
        EXPECT_EQ(answer.response.statusCode, 302);
        // A missing header becomes an empty string, which fails the check below with a message
        // instead of throwing. The checks are EXPECT because ASSERT cannot be used in a function
        // that returns a value.
        const auto location = answer.response.header("Location").value_or("");
        EXPECT_TRUE(location.starts_with(GetParam() + "?code=")) << location;
        return location;
    }

    std::shared_ptr<platform::CookieStore> outsider;
    std::unique_ptr<Router> client;
};

} // namespace

TEST_P(SignIn, EndToEnd) {
    EXPECT_FALSE(client->hasSession());
    const auto pending = client->startSignIn(Router::Provider::google);
    const auto callback = callbackFor(pending);
    ASSERT_TRUE(Router::isCallback(callback)) << callback;
    EXPECT_EQ(requestsTo("/auth/login").at(0).query.find("provider")->second, "google");

    // Dropping the login's requests leaves the trail below with just what finishSignIn sends: the
    // code exchange, then the token fetch.
    sim.clearRecords();
    client->finishSignIn(callback, pending.verifier);

    EXPECT_TRUE(client->hasSession());
    EXPECT_FALSE(holdsVerifierCookie(*outsider));
    EXPECT_EQ(trail(), (std::vector<std::string>{"GET /auth/native", "GET /auth/session"}));
    const auto exchange = requestsTo("/auth/native").at(0);
    EXPECT_EQ(exchange.query.find("code")->second, callback.substr(callback.find("code=") + 5));
    // Over http the cookie has no __Host- prefix (that prefix needs a secure origin).
    EXPECT_NE(exchange.header("Cookie").find("arvex_native=" + pending.verifier), std::string::npos)
        << exchange.header("Cookie");
    EXPECT_EQ(exchange.header("Cookie").find("__Host-"), std::string::npos);
    EXPECT_FALSE(exchange.hasHeader("Authorization"));

    // The token fetched at the end serves calls without another exchange.
    EXPECT_EQ(client->call<Probe>("probe", {}).user, "sim-user");
    EXPECT_EQ(sim.tokenExchanges(), 1);
}

TEST_P(SignIn, NoVerifierCookieIsLeftWhateverTheOutcome) {
    const struct {
        const char* name;
        bool wrongVerifier;
        std::optional<arvexsim::Fault> fault;
        bool stopped;
        Kind kind;
    } cases[] = {
        {"proof key refused", true, std::nullopt, false, Kind::refused},
        {"exchange answered 500", false, fault::answer(500, "{}"), false, Kind::refused},
        {"connection dropped", false, fault::drop(), false, Kind::transport},
        {"service gone", false, std::nullopt, true, Kind::transport},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A row with stopped set takes the relay down, so a row after it must bring the relay
        // back, on the same port because the client was built with that address.
        if (!sim.isRunning()) sim.start(sim.port());
        // The faults here are not wrapped in once, so one left over could also hit the next row's
        // exchange.
        sim.clearFaults();
        const auto pending = client->startSignIn(Router::Provider::hosted);
        const auto callback = callbackFor(pending);
        // Faults and the stop come after callbackFor, since the login itself has to succeed to
        // yield a code.
        if (c.fault) sim.injectFault("auth/native", *c.fault);
        if (c.stopped) stopRelay();

        const auto error = routerErrorOf(
            [&] { client->finishSignIn(callback, c.wrongVerifier ? Router::makeVerifier() : pending.verifier); });
        EXPECT_EQ(error.kind, c.kind) << error.message;
        if (c.kind == Kind::signedOut) {
            EXPECT_EQ(error, arvex::signedOutError());
        }
        EXPECT_FALSE(holdsVerifierCookie(*outsider));
        EXPECT_FALSE(client->hasSession());
    }
}

TEST_P(SignIn, ARefusedCodeLeavesTheSignInToTheRightCallback) {
    const auto pending = client->startSignIn(Router::Provider::hosted);
    const auto callback = callbackFor(pending);
    const auto code = callback.substr(callback.find("code=") + 5);
    bool exchanged = false;
    // The third argument runs only once the relay has taken the code, so the flag tells a spent
    // verifier from one that can be used again.
    const auto exchange = [&](const std::string& address) {
        client->finishSignIn(address, pending.verifier, [&] { exchanged = true; });
    };

    // An old or made-up code: the service refuses it, and the verifier has not been spent.
    const auto stale = routerErrorOf([&] { exchange(GetParam() + "?code=stale" + code); });
    EXPECT_EQ(stale, RouterError(Kind::refused, "sign_in_refused",
                                 "That sign-in code is unknown, expired or already used.", std::nullopt, 400));
    EXPECT_FALSE(exchanged);

    // A service failing: not "signed out", and the code can be tried again.
    sim.injectFault("auth/native", fault::once(fault::answer(502, "<html>Bad gateway</html>")));
    const auto failing = routerErrorOf([&] { exchange(callback); });
    EXPECT_EQ(failing.code, "unavailable") << failing.message;
    EXPECT_EQ(failing.status, 502);
    EXPECT_FALSE(exchanged);

    exchange(callback);
    EXPECT_TRUE(exchanged);
    EXPECT_TRUE(client->hasSession());
    EXPECT_FALSE(holdsVerifierCookie(*outsider));
}

// An address with an error and no code must fail before the verifier is stored or sent, hence the
// checks on both the records and the cookie store.
TEST_P(SignIn, ACallbackWithoutCodeSendsNothing) {
    sim.clearRecords();
    const auto error =
        routerErrorOf([&] { client->finishSignIn(GetParam() + "?error=access_denied", Router::makeVerifier()); });
    EXPECT_EQ(error, RouterError(Kind::malformed, "", "The sign-in didn’t finish. Try again."));
    EXPECT_TRUE(sim.requests().empty());
    EXPECT_TRUE(outsider->cookies().empty());
}

TEST_P(SignIn, ACodeCannotSmuggleOtherQueryItems) {
    const auto pending = client->startSignIn(Router::Provider::hosted);
    const auto callback = callbackFor(pending);
    sim.clearRecords();
    // "%26" decodes to "&": sent raw it would start a second item.
    routerErrorOf([&] { client->finishSignIn(callback + "%26return_token%3Dtrue", pending.verifier); });
    const auto exchange = requestsTo("/auth/native").at(0);
    EXPECT_EQ(exchange.query.count("return_token"), 0u);
    EXPECT_TRUE(exchange.query.find("code")->second.ends_with("&return_token=true"));
}

INSTANTIATE_TEST_SUITE_P(ReturnAddresses, SignIn,
                         ::testing::Values("arvex://signin", "arvex://callback", "arvex:", "ARVEX://relay/auth/done"),
                         [](const auto& info) {
                             std::string name;
                             for (const char c : info.param)
                                 if (std::isalnum(static_cast<unsigned char>(c))) name.push_back(c);
                             return name;
                         });

TEST_F(RouterSim, SignOutEndsTheSessionHere) {
    // This call makes the client fetch a token, so sign-out has both a token and cookies to drop.
    router->call<Probe>("probe", {});
    ASSERT_TRUE(router->hasSession());
    sim.clearRecords();
    router->signOut();
    EXPECT_EQ(trail(), (std::vector<std::string>{"DELETE /auth/session"}));
    EXPECT_FALSE(router->hasSession());
    EXPECT_TRUE(router->sessionCookies().empty());
    EXPECT_EQ(routerErrorOf([&] { router->call<Probe>("probe", {}); }), arvex::signedOutError());
}

TEST_F(RouterSim, SignOutWhileTheServiceIsDownStillEndsItHere) {
    router->call<Probe>("probe", {});
    stopRelay();
    router->signOut(); // must not throw
    EXPECT_FALSE(router->hasSession());
    EXPECT_TRUE(router->sessionCookies().empty());

    // The service never heard of the sign-out, so its session still works; the client must not
    // use it: no token kept, no cookie to get one with.
    sim.start(sim.port());
    sim.clearRecords();
    EXPECT_EQ(routerErrorOf([&] { router->call<Probe>("probe", {}); }), arvex::signedOutError());
    // One try for a token and no POST to the tool: the client asked without a cookie, was refused
    // and stopped there.
    EXPECT_EQ(trail(), (std::vector<std::string>{"GET /auth/session"}));
}
