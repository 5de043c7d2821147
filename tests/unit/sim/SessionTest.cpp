// Sign-in with the proof key, token exchanges, bearer checks and sign-out, read off the wire.

#include "SimFixture.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace simtest {
namespace {

// A verifier and its S256 challenge, computed outside this code base.
constexpr const char* verifier = "Zk3vQ9pLr2Xw8sTn5bYc1mHj7uGd4aEf6iOo0KqWzRx";
// Under S256 the challenge is the unpadded base64url of the verifier's SHA-256, so the two
// constants can only change together. Sign-in sends this one; the verifier itself appears later,
// in a cookie.
constexpr const char* challenge = "pR4YO9VK0aqLfqkfJFYU08r4gvVnWMZtQFsG5fl7DkI";

// Undoes the URL alphabet and the missing padding, then lets OpenSSL decode. The input must be
// non-empty, valid base64url, because the end of the text is inspected and the decoder's result is
// used as a length.
std::string fromBase64URL(std::string text) {
    for (auto& c : text)
        c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (text.size() % 4)
        text += '=';
    std::string out(text.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // EVP_DecodeBlock counts padding as zero bytes, so they are taken off again. A 32-byte MAC
    // arrives as 43 characters, is padded to 44, decodes to 33, and one '=' brings it back to 32.
    out.resize(static_cast<std::size_t>(n) - std::count(text.end() - 2, text.end(), '='));
    return out;
}

// The cookies an answer sets, as "name=value" in a Cookie header.
std::string cookiesOf(const httplib::Result& reply) {
    std::string header;
    // Set-Cookie may repeat, hence the range rather than a single lookup. Cutting at the first ';'
    // drops attributes such as Path; a value without one is kept whole.
    for (auto [it, end] = reply->headers.equal_range("Set-Cookie"); it != end; ++it)
        header += it->second.substr(0, it->second.find(';')) + "; ";
    return header;
}

class Session : public SimFixture {
  protected:
    void SetUp() override {
        // The base class starts the simulator first; the two settings after it apply to a server
        // that is already running.
        SimFixture::SetUp();
        sim.setApproveLogins(true);
        sim.setTokenLifetime(std::chrono::seconds(600));
    }

    // Every call makes a new client and nothing stores cookies between requests, so a test has to
    // pass each Cookie header itself.
    httplib::Client http() const { return client(); }

    // The code of an approved sign-in for the challenge above.
    std::string loginCode() {
        // httplib does not follow redirects unless told to, which is why the 302 and its Location
        // can be read here.
        auto login = http().Get(std::string("/auth/login?provider=google&native_challenge=") + challenge);
        EXPECT_EQ(login->status, 302);
        auto location = login->get_header_value("Location");
        EXPECT_TRUE(location.starts_with("arvex://")) << location;
        // Takes everything after "code=", so the code has to be the last parameter of the address.
        return location.substr(location.find("code=") + 5);
    }
};

TEST_F(Session, RoundTripFromSignInToSignOut) {
    // Trades the code for session cookies. The verifier travels in a cookie, and must hash to the
    // challenge that loginCode() sent.
    auto native =
        http().Get(("/auth/native?code=" + loginCode()).c_str(), {{"Cookie", std::string("arvex_native=") + verifier}});
    ASSERT_TRUE(native);
    auto cookies = cookiesOf(native);
    EXPECT_NE(cookies.find("arvex_session="), std::string::npos) << cookies;
    EXPECT_NE(cookies.find("refresh"), std::string::npos) << cookies;

    auto session = http().Get("/auth/session?return_token=true", {{"Cookie", cookies}});
    ASSERT_EQ(session->status, 200);
    auto body = json::parse(session->body);
    EXPECT_EQ(body["hasRefreshToken"], true);
    std::string token = body["accessToken"];

    // An HS256 JWT under the configured key, valid for the configured lifetime.
    auto dot1 = token.find('.'), dot2 = token.rfind('.');
    // The first and last dot coincide when there are fewer than two, so this guards the slicing
    // below.
    ASSERT_NE(dot1, dot2);
    EXPECT_EQ(json::parse(fromBase64URL(token.substr(0, dot1)))["alg"], "HS256");
    auto claims = json::parse(fromBase64URL(token.substr(dot1 + 1, dot2 - dot1 - 1)));
    EXPECT_EQ(claims["exp"].get<std::int64_t>() - claims["iat"].get<std::int64_t>(), 600);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The signature covers header, dot and claims, which is the first dot2 characters. For
    // "aa.bb.cc", dot1 is 2 and dot2 is 5, so the MAC runs over "aa.bb".
    HMAC(EVP_sha256(), signingSecret, static_cast<int>(std::strlen(signingSecret)),
         reinterpret_cast<const unsigned char*>(token.data()), dot1 + (dot2 - dot1), mac, &length);
    EXPECT_EQ(fromBase64URL(token.substr(dot2 + 1)), std::string(reinterpret_cast<char*>(mac), length));

    auto tool = [&](const std::string& bearer) {
        return http().Post("/api/v1/tools/fs_list",
                           {{"Authorization", "Bearer " + bearer}, {"X-Arvex-Client", "zinth-mac"}},
                           R"({"node":"pixel","path":"/"})", "application/json");
    };
    EXPECT_EQ(tool(token)->status, 200);
    auto recorded = sim.toolCalls("fs_list");
    // Only one tool call has been made so far, so the record checked below must be that one. The
    // header lookups use different letter case from the request on purpose of matching either way.
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].header("Authorization"), "Bearer " + token);
    EXPECT_EQ(recorded[0].header("x-arvex-client"), "zinth-mac");
    EXPECT_EQ(recorded[0].arguments["node"], "pixel");

    // A POST to the session address refreshes, while the GET above only reads. The same cookies
    // are sent again, and the new token must work like the first.
    auto refresh = http().Post("/auth/session", {{"Cookie", cookies}}, "", "");
    ASSERT_EQ(refresh->status, 200);
    std::string refreshed = json::parse(refresh->body)["accessToken"];
    EXPECT_EQ(tool(refreshed)->status, 200);
    EXPECT_EQ(sim.tokenExchanges(), 2);

    EXPECT_EQ(http().Delete("/auth/session", {{"Cookie", cookies}})->status, 200);
    // Both tokens are well inside their 600 seconds, so a 401 here comes from the sign-out and not
    // from expiry.
    for (const auto& bearer : {token, refreshed}) {
        auto refused = tool(bearer);
        EXPECT_EQ(refused->status, 401);
        EXPECT_EQ(json::parse(refused->body)["error"]["code"], "unauthenticated");
    }
    // The old cookies are still sent after sign-out, so these two checks show that the server
    // itself has ended the session, for reading and for refreshing alike.
    EXPECT_FALSE(json::parse(http().Get("/auth/session?return_token=true", {{"Cookie", cookies}})->body)
                     .contains("accessToken"));
    EXPECT_EQ(http().Post("/auth/session", {{"Cookie", cookies}}, "", "")->status, 401);
    // The count stood at 2 before sign-out, so the requests since then must add exactly two
    // between them, although the last refresh was refused.
    EXPECT_EQ(sim.tokenExchanges(), 4);
}

TEST_F(Session, CodeExchangeDemandsTheMatchingVerifierOnce) {
    struct Case {
        const char* name;
        std::string cookie;
        int status;
    };
    // A missing verifier and a wrong one give different statuses, 400 and 403. The last case shows
    // that the __Host- cookie name is accepted as well as the plain one used elsewhere.
    const Case cases[] = {
        {"no verifier", "", 400},
        {"wrong verifier", "arvex_native=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 403},
        {"secure name", std::string("__Host-arvex_native=") + verifier, 302},
    };
    for (const auto& c : cases) {
        // Each case needs its own code, since the one before has been used up.
        auto code = loginCode();
        httplib::Headers headers;
        if (!c.cookie.empty()) headers.emplace("Cookie", c.cookie);
        auto first = http().Get(("/auth/native?code=" + code).c_str(), headers);
        EXPECT_EQ(first->status, c.status) << c.name;
        // Cookies may come only with the successful redirect; a refused exchange must not leave a
        // session behind.
        EXPECT_EQ(first->has_header("Set-Cookie"), c.status == 302) << c.name;
        // Whatever the outcome, the code is spent.
        auto again =
            http().Get(("/auth/native?code=" + code).c_str(), {{"Cookie", std::string("arvex_native=") + verifier}});
        // The second try carries the right verifier, so only the spent code can explain the 400. A
        // wrong guess therefore costs the code, and verifiers cannot be tried one after another.
        EXPECT_EQ(again->status, 400) << c.name;
        EXPECT_FALSE(again->has_header("Set-Cookie")) << c.name;
    }
}

TEST_F(Session, ToolsRefuseBearersThatAreMissingForgedOrExpired) {
    arvexsim::Simulator other; // its tokens are signed with another key
    struct Case {
        const char* name;
        std::string header;
    };
    // Each entry breaks one thing. The expired token is minted with a lifetime of minus one
    // second, so no waiting is needed, and the Basic entry holds a token that would pass under
    // Bearer.
    const Case cases[] = {
        {"missing", ""},
        {"not a token", "Bearer abc"},
        {"other key", "Bearer " + other.mintAccessToken(std::chrono::seconds(600))},
        {"expired", "Bearer " + sim.mintAccessToken(std::chrono::seconds(-1))},
        {"wrong scheme", "Basic " + sim.mintAccessToken(std::chrono::seconds(600))},
    };
    for (const auto& c : cases) {
        httplib::Headers headers;
        if (!c.header.empty()) headers.emplace("Authorization", c.header);
        auto reply =
            http().Post("/api/v1/tools/fs_list", headers, R"({"node":"pixel","path":"/"})", "application/json");
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->status, 401) << c.name;
        auto error = json::parse(reply->body)["error"];
        EXPECT_EQ(error["code"], "unauthenticated") << c.name;
        // Even a call refused before it runs must carry a call_id.
        EXPECT_TRUE(error["call_id"].is_string()) << c.name;
    }
    // The same request with a good bearer succeeds, which pins the refusals above on the header
    // and not on the path or body.
    auto valid = http().Post("/api/v1/tools/fs_list",
                             {{"Authorization", "Bearer " + sim.mintAccessToken(std::chrono::seconds(600))}},
                             R"({"node":"pixel","path":"/"})", "application/json");
    EXPECT_EQ(valid->status, 200);
}

TEST_F(Session, ExpiredSessionCookieLeavesOnlyTheRefresh) {
    std::string cookie;
    for (const auto& c : sim.createSession())
        cookie += c.name + "=" + c.value + "; ";
    // The cookies were collected before this call, so the test presents a session cookie that has
    // since expired next to a refresh cookie that still works.
    sim.expireSessionCookies();
    auto session = json::parse(http().Get("/auth/session?return_token=true", {{"Cookie", cookie}})->body);
    // Reading the session must not refresh it silently: it reports that a refresh is possible, and
    // the POST below is what yields a token.
    EXPECT_FALSE(session.contains("accessToken"));
    EXPECT_EQ(session["hasRefreshToken"], true);
    auto refresh = http().Post("/auth/session", {{"Cookie", cookie}}, "", "");
    ASSERT_EQ(refresh->status, 200);
    EXPECT_FALSE(json::parse(refresh->body)["accessToken"].get<std::string>().empty());
}

} // namespace
} // namespace simtest
