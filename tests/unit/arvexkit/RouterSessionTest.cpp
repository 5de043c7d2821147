/*
 * Checks the session side of Router: when a token needs renewal, how a sign-in starts and returns,
 * which cookies make a session, and how requests and addresses are built. A sign-in runs in two
 * steps: startSignIn gives an address and a verifier, and finishSignIn takes the address the login
 * came back to together with that verifier. The tests give each Router an in-memory cookie store,
 * so they can look at the store directly afterwards. Where a request could be sent, the base URL
 * points to a loopback port, so nothing depends on a real service.
 */
#include "ArvexKit/Router.hpp"

#include "platform/CookieStore.hpp"
#include "platform/Crypto.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

using arvex::Router;
using arvex::RouterError;
using namespace std::chrono_literals;

namespace {

// Builds a token of three pieces joined by dots: header, claims, and a fixed text in the place of
// the signature. That is enough here because tokenIsStale reads the claims alone.
std::string jwt(const std::string& claims) {
    return platform::crypto::base64UrlEncode(R"({"alg":"HS256"})") + "." + platform::crypto::base64UrlEncode(claims) +
           ".c2lnbmF0dXJl";
}

// The value is the same for all cookies, since these tests tell them apart by name and domain.
platform::Cookie cookie(const std::string& name, const std::string& domain) {
    platform::Cookie c;
    c.name = name;
    c.value = "v";
    c.domain = domain;
    return c;
}

} // namespace

TEST(Router, TokenIsStale) {
    // The time is passed in and not read from the clock, so the cases right at the limit give the
    // same result on every run.
    const auto now = std::chrono::system_clock::time_point(1'700'000'000s);
    // Builds a token that expires the given number of seconds after now; exp(-5) has run out five
    // seconds ago.
    const auto exp = [](int64_t seconds) {
        return jwt(R"({"sub":"u","exp":)" + std::to_string(1'700'000'000 + seconds) + "}");
    };
    // A token is stale once fewer than 30 seconds remain: at exactly 30 it is still good, at 20 it
    // is not. One that can't be read counts as stale as well, so the answer is never an exception.
    // In the row with empty pieces, dropping them leaves the payload as the first and only piece,
    // so there is no second one to read.
    const struct {
        const char* name;
        std::string token;
        bool stale;
    } cases[] = {
        {"40 s before expiry", exp(40), false},
        {"20 s before expiry", exp(20), true},
        {"exactly 30 s before expiry", exp(30), false},
        {"expired", exp(-5), true},
        {"fractional exp", jwt(R"({"exp":1700000040.5})"), false},
        // Its payload is "eyJleHAiOjE3MDAwMDAxMDAsIm4iOiI-In0": a "-" and no padding.
        {"URL-safe alphabet without padding", jwt(R"({"exp":1700000100,"n":">"})"), false},
        {"one piece", "abc", true},
        {"empty pieces dropped", "." + platform::crypto::base64UrlEncode(R"({"exp":1700000100})") + "..", true},
        {"payload not base64", "head.%%%%.sig", true},
        {"payload not JSON", "head." + platform::crypto::base64UrlEncode("not json") + ".sig", true},
        {"payload not an object", "head." + platform::crypto::base64UrlEncode("[1700000100]") + ".sig", true},
        {"no exp", jwt(R"({"sub":"u"})"), true},
        {"exp as text", jwt(R"({"exp":"1700000100"})"), true},
        {"empty", "", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Router::tokenIsStale(c.token, now), c.stale) << c.name;
    // Two pieces are enough: the signature is never checked here.
    EXPECT_FALSE(Router::tokenIsStale("h." + platform::crypto::base64UrlEncode(R"({"exp":1700000100})"), now));
}

TEST(Router, ProofKey) {
    // RFC 7636, Appendix B.
    EXPECT_EQ(Router::challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");

    const auto a = Router::makeVerifier();
    const auto b = Router::makeVerifier();
    // RFC 7636 asks for at least 43 characters, so a shorter verifier would not be valid.
    EXPECT_EQ(a.size(), 43u);
    EXPECT_NE(a, b);
    // The cast matters: std::isalnum is undefined for negative values, which a plain char can
    // hold.
    EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    })) << a;
    // A SHA-256 digest has 32 bytes, or 256 bits; at 6 bits a character that makes 43 in Base64
    // without padding, however long the verifier is.
    EXPECT_EQ(Router::challenge(a).size(), 43u);
}

TEST(Router, SignInAddress) {
    Router router("https://relay.arvex.example/", platform::CookieStore::makeInMemory());
    const auto hosted = router.startSignIn(Router::Provider::hosted);
    // Just the challenge goes into the address. The verifier stays with the caller, who hands it
    // to finishSignIn later. The base URL's trailing slash must not be doubled.
    EXPECT_EQ(hosted.url,
              "https://relay.arvex.example/auth/login?native_challenge=" + Router::challenge(hosted.verifier));
    const auto google = router.startSignIn(Router::Provider::google);
    EXPECT_EQ(google.url, "https://relay.arvex.example/auth/login?provider=google&native_challenge=" +
                              Router::challenge(google.verifier));
    // Each start makes a new verifier, so one from an earlier attempt doesn't fit a later address.
    EXPECT_NE(hosted.verifier, google.verifier);
}

TEST(Router, SessionCookiesAreThoseOfTheServiceDomain) {
    auto store = platform::CookieStore::makeInMemory();
    Router router("https://relay.arvex.example/", store);
    EXPECT_FALSE(router.hasSession());

    store->setCookie(cookie("arvex_refresh", "other.example"));
    store->setCookie(cookie("session", "relay.arvex.example"));
    EXPECT_FALSE(router.hasSession()) << "the refresh cookie belongs to another domain";
    // The "session" cookie belongs to the service and is listed, but hasSession also needs a
    // cookie with "refresh" in its name.
    EXPECT_EQ(router.sessionCookies().size(), 1u);

    // The word may stand anywhere in the name and in any letter case. The cookies are set for the
    // parent domain of the base URL's host, which counts as the service's too.
    for (const char* name : {"refresh_token", "RefreshToken", "x-REFRESH"}) {
        auto withRefresh = platform::CookieStore::makeInMemory();
        withRefresh->setCookie(cookie(name, ".arvex.example"));
        EXPECT_TRUE(Router("https://relay.arvex.example/", withRefresh).hasSession()) << name;
    }
}

TEST(Router, TheBaseURLsHostMatchesCookiesInAnyLetterCase) {
    auto store = platform::CookieStore::makeInMemory();
    store->setCookie(cookie("arvex_refresh", "localhost"));
    store->setCookie(cookie("kept", "other.example"));
    // Port 9 on loopback: the sign-out's request fails at once, and the cookies go all the same.
    Router router("http://LocalHost:9/", store);
    EXPECT_TRUE(router.hasSession());
    router.signOut();
    EXPECT_FALSE(router.hasSession());
    ASSERT_EQ(store->cookies().size(), 1u);
    // Signing out removes the service's cookies and leaves those of other domains alone.
    EXPECT_EQ(store->cookies()[0].name, "kept");
}

TEST(Router, CallbackWithoutCodeFailsBeforeAnythingHappens) {
    auto store = platform::CookieStore::makeInMemory();
    // Port 9 on loopback: were any request sent, it would fail as transport, not malformed.
    Router router("http://127.0.0.1:9/", store);
    const RouterError expected(RouterError::Kind::malformed, "", "The sign-in didn’t finish. Try again.");
    // All of these are arvex: addresses, so they get past the address check and fail because no
    // usable code is found: it is missing, empty, misspelt, badly percent-encoded or placed behind
    // "#". The message differs from the one for foreign addresses in the next test, which shows
    // which check refused them.
    for (const char* callback : {"arvex://signin", "arvex://signin?", "arvex://signin?state=1", "arvex://signin?code",
                                 "arvex://signin?code=", "arvex://signin?xcode=1", "arvex://signin?code=%zz",
                                 "arvex://signin#code=1", "ARVEX://SignIn/?state=1", "arvex:", "arvex:?code=",
                                 "arvex://callback?code", "arvex://callback?error=access_denied", "arvex:#?code=1"}) {
        try {
            router.finishSignIn(callback, Router::makeVerifier());
            ADD_FAILURE() << callback;
        } catch (const RouterError& error) {
            EXPECT_EQ(error, expected) << callback;
        }
        // A refused callback must not leave a half-made session behind.
        EXPECT_TRUE(store->cookies().empty()) << callback;
    }
}

// The service chooses where its login page returns to; any arvex: address is the sign-in's.
TEST(Router, EveryArvexAddressIsACallbackAndNoOtherIs) {
    for (const char* callback : {"arvex://signin?code=1", "arvex://callback?code=1", "arvex:?code=1",
                                 "ARVEX://SignIn/?code=1", "Arvex:callback?code=1", "arvex://signin?code=1#x",
                                 "arvex://relay.example/auth/done?state=s&code=1", "arvex:/x/y?code=1"}) {
        EXPECT_TRUE(Router::isCallback(callback)) << callback;
        const auto items = Router::callbackItems(callback);
        ASSERT_TRUE(items) << callback;
        // The code may come after other items, and a fragment is cut off first, so "code=1#x"
        // gives "1".
        const auto code =
            std::find_if(items->begin(), items->end(), [](const auto& item) { return item.name == "code"; });
        ASSERT_NE(code, items->end()) << callback;
        EXPECT_EQ(code->value, "1") << callback;
    }

    auto store = platform::CookieStore::makeInMemory();
    Router router("http://127.0.0.1:9/", store);
    const RouterError expected(RouterError::Kind::malformed, "",
                               "That isn’t an arvex: address, the kind the sign-in returns to. Nothing was sent.");
    // The scheme must be the whole word "arvex": a longer or shorter one, or none, doesn't count.
    // Raw spaces and line breaks are refused as well, and so is a leading space, which is not
    // trimmed away.
    for (const char* callback :
         {"http://signin?code=1", "https://relay.arvex.example/?code=1", "arvexx://signin?code=1", "xarvex:?code=1",
          "arvex-x:?code=1", "signin?code=1", "/signin?code=1", "//signin?code=1", "?code=1", ":?code=1",
          "1arvex:?code=1", " arvex:?code=1", "arvex:?code=1 2", "arvex:?code=\n1", "not a url", ""}) {
        EXPECT_FALSE(Router::isCallback(callback)) << callback;
        EXPECT_FALSE(Router::callbackItems(callback)) << callback;
        try {
            // The third argument would be called once the exchange starts. Its call is a failure
            // here, because the address has to be refused before that.
            router.finishSignIn(callback, Router::makeVerifier(), [&] { ADD_FAILURE() << "exchanged " << callback; });
            ADD_FAILURE() << callback;
        } catch (const RouterError& error) {
            EXPECT_EQ(error, expected) << callback;
        }
        EXPECT_TRUE(store->cookies().empty()) << callback;
    }
}

TEST(Router, AuthorisedRequest) {
    Router withClient("https://relay.arvex.example/", platform::CookieStore::makeInMemory(), "zinth-mac");
    const auto post =
        withClient.authorisedRequest("POST", "api/v1/tools/fs_list", R"({"path":"/"})", std::nullopt, "T");
    EXPECT_EQ(post.url, "https://relay.arvex.example/api/v1/tools/fs_list");
    EXPECT_EQ(post.method, "POST");
    // Without a timeout from the caller the request gets 60 seconds.
    EXPECT_EQ(post.timeoutInterval, 60.0);
    EXPECT_EQ(post.value("Authorization"), "Bearer T");
    EXPECT_EQ(post.value("X-Arvex-Client"), "zinth-mac");
    EXPECT_EQ(post.value("Content-Type"), "application/json");
    EXPECT_EQ(post.body, R"({"path":"/"})");
    // Counting the headers makes sure that nothing beyond the three above is sent along.
    EXPECT_EQ(post.headers.size(), 3u);

    // Written without the trailing slash, the base must still give the same kind of address as
    // above.
    Router bare("https://relay.arvex.example", platform::CookieStore::makeInMemory());
    const auto get = bare.authorisedRequest("GET", "v1/register/session/abc", std::nullopt, 20.0, "T");
    EXPECT_EQ(get.url, "https://relay.arvex.example/v1/register/session/abc");
    EXPECT_EQ(get.timeoutInterval, 20.0);
    EXPECT_FALSE(get.value("X-Arvex-Client"));
    // The content type goes with the body, so a request without one carries neither. Likewise the
    // client header is left out when the router has no client name.
    EXPECT_FALSE(get.value("Content-Type"));
    EXPECT_FALSE(get.body);
}

TEST(Router, PathsCannotReachIntoQueryOrFragment) {
    Router router("https://relay.arvex.example/base/", platform::CookieStore::makeInMemory());
    // The base's own path is kept. A leading slash in the argument is dropped and does not jump
    // back to the host's root, as ordinary URL resolution would.
    EXPECT_EQ(router.url("api/v1/tools/fs_list"), "https://relay.arvex.example/base/api/v1/tools/fs_list");
    EXPECT_EQ(router.url("/auth/session"), "https://relay.arvex.example/base/auth/session");
    // "?", "#", the space and "%" are encoded as %3F, %23, %20 and %25, so an id taken from input
    // stays part of the path, while "/" still separates its components.
    EXPECT_EQ(router.url("v1/register/session/a?b#c d%"),
              "https://relay.arvex.example/base/v1/register/session/a%3Fb%23c%20d%25");
}

TEST(Router, ProductionDefaultsToTheBuildSetting) {
    // The variable takes the place of the build setting, so with it set the check below would say
    // nothing about the default.
    if (getenv("ARVEX_BASE_URL")) GTEST_SKIP() << "ARVEX_BASE_URL is set in this environment";
    EXPECT_TRUE(Router::production().starts_with("https://")) << Router::production();
}
