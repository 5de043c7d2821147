// Sign-in and the session: the proof-key login, the session and refresh cookies, and the
// short-lived access tokens that tool calls carry.
//
// A session is one sign-in. Its cookie "arvex_session" names it; "arvex_refresh" holds its
// refresh token. GET auth/session trades a live session cookie for an access token; POST trades
// the refresh cookie (which outlives the session cookie) for one. Signing out, or revoking from a
// test, ends the session: its cookies and every access token minted for it stop working.

#include "sim/Crypto.hpp"
#include "sim/SimulatorImpl.hpp"

#include <algorithm>
#include <cctype>

namespace arvexsim {

namespace {

// How long a code from handleLogin can be redeemed at handleNative, measured on the simulator's
// clock.
constexpr auto loginLifetime = std::chrono::minutes(5);
// Setting, reading and clearing the cookies all go through these two names, which keeps them in
// step.
constexpr const char* sessionCookie = "arvex_session";
constexpr const char* refreshCookie = "arvex_refresh";

// The value of one cookie of a request's Cookie headers, or empty text.
std::string cookieValue(const httplib::Request& request, std::string_view name) {
    // A request may carry several Cookie headers; they are searched in turn and the first cookie
    // of the name wins.
    auto [begin, end] = request.headers.equal_range("Cookie");
    for (auto it = begin; it != end; ++it) {
        std::string_view rest = it->second;
        while (!rest.empty()) {
            // For "a=1; b=2" the first round takes "a=1" and leaves " b=2", whose leading space is
            // stripped below. The last pair has no semicolon and needs its own case: npos + 1
            // wraps to 0, so substr would return the same text and the loop would never end.
            auto semicolon = rest.find(';');
            auto pair = rest.substr(0, semicolon);
            rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
            while (!pair.empty() && pair.front() == ' ')
                pair.remove_prefix(1);
            // Split at the first equals sign, so a value may itself contain more of them. A pair
            // without one is skipped.
            auto equals = pair.find('=');
            if (equals != std::string_view::npos && pair.substr(0, equals) == name)
                return std::string(pair.substr(equals + 1));
        }
    }
    return {};
}

// RFC 7636: an S256 challenge is 43 characters of the URL-safe alphabet.
bool isChallenge(const std::string& text) {
    // 43 is what the 32 bytes of a SHA-256 digest take in base64 without padding. The lambda takes
    // unsigned char because isalnum is undefined for negative values.
    return text.size() == 43 && std::all_of(text.begin(), text.end(),
                                            [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

// The body is inserted as it stands, because callers pass markup in it.
std::string htmlPage(const std::string& title, const std::string& body) {
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title + "</title></head><body><h1>" + title +
           "</h1>" + body + "</body></html>\n";
}

} // namespace

// Fills both maps together: the handlers follow a refresh token to its session with sessions.at,
// which throws if the session is missing.
std::string Simulator::Impl::newSession(const std::string& user) {
    auto id = crypto::randomID(16);
    auto refresh = crypto::randomID(32);
    sessions[id] = Session{user, refresh, clock() + refreshLifetime};
    refreshTokens[refresh] = id;
    return id;
}

// Stores nothing. The token is tied to its session only by the "sid" claim, which authenticate
// looks up again. Times are whole seconds: minted at 1000 with a lifetime of 60, it carries an exp
// of 1060. The random "jti" keeps two tokens of the same second apart.
std::string Simulator::Impl::mintToken(const std::string& sessionID, const std::string& user,
                                       std::chrono::seconds lifetime) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(clock().time_since_epoch()).count();
    return signer.sign({{"iss", "arvex-sim"},
                        {"sub", user},
                        {"sid", sessionID},
                        {"iat", now},
                        {"exp", now + lifetime.count()},
                        {"jti", crypto::randomID(8)}});
}

// Both calls use the same header name, and httplib keeps both values. The session cookie has no
// Max-Age, so a browser drops it when its own session ends, while the refresh cookie stays for the
// refresh lifetime.
void Simulator::Impl::setSessionCookies(httplib::Response& response, const std::string& sessionID,
                                        const std::string& refresh) {
    response.set_header("Set-Cookie",
                        std::string(sessionCookie) + "=" + sessionID + "; Path=/; HttpOnly; SameSite=Lax");
    response.set_header("Set-Cookie", std::string(refreshCookie) + "=" + refresh + "; Path=/; Max-Age=" +
                                          std::to_string(refreshLifetime.count()) + "; HttpOnly; SameSite=Lax");
}

std::string Simulator::Impl::authenticate(const httplib::Request& request) {
    auto header = request.get_header_value("Authorization");
    constexpr std::string_view scheme = "Bearer ";
    // The scheme is matched exactly, including case and the single space, and "Bearer " with
    // nothing after it is refused too.
    if (header.size() <= scheme.size() || header.compare(0, scheme.size(), scheme) != 0)
        throw ToolError(401, "unauthenticated", "Sign in to use Arvex.");
    // Checked against the simulator's clock, so a test that moves that clock also ages the tokens.
    auto claims = signer.verify(header.substr(scheme.size()), clock());
    if (claims && claims->contains("sid") && (*claims)["sid"].is_string()) {
        // A good signature isn't enough. Looking the session up makes a revocation take effect at
        // once, even for tokens whose exp is still ahead. The user returned is the session's, not
        // the token's "sub".
        std::lock_guard lock(mutex);
        auto it = sessions.find((*claims)["sid"].get<std::string>());
        if (it != sessions.end() && !it->second.revoked) return it->second.user;
    }
    throw ToolError(401, "unauthenticated", "Your sign-in has expired. Sign in again.");
}

void Simulator::Impl::handleLogin(const httplib::Request& request, httplib::Response& response) {
    // Recorded before the fault is applied, so a request that a fault answers or drops still shows
    // up in the records. The other handlers here keep this order.
    record(request);
    if (applyFault("auth/login", request, {}, response)) return;
    auto challenge = request.get_param_value("native_challenge");
    if (!isChallenge(challenge)) {
        response.status = 400;
        response.set_content(htmlPage("Sign-in failed", "<p>The sign-in link has no valid proof-key challenge. "
                                                        "Start the sign-in again from the app.</p>"),
                             "text/html; charset=utf-8");
        return;
    }
    auto code = crypto::randomID(16);
    bool approve;
    std::string address;
    {
        std::lock_guard lock(mutex);
        // Sign-ins that were started but never finished are cleared here, since handleNative
        // erases only the code it is given.
        std::erase_if(logins, [&](const auto& entry) { return entry.second.expires < clock(); });
        logins[code] = PendingLogin{challenge, clock() + loginLifetime};
        // Both settings are copied under the mutex so that the reply can be built without it.
        approve = approveLogins;
        address = callbackAddress;
    }
    // Appends a parameter to the callback address, which may already have a query: "cb" becomes
    // "cb?code=X", and "cb?a=1" becomes "cb?a=1&code=X".
    const auto returnTo = [&](const std::string& item) {
        return address + (address.find('?') == std::string::npos ? "?" : "&") + item;
    };
    auto callback = returnTo("code=" + code);
    // With automatic approval the browser goes straight back to the app. Otherwise the page below
    // offers the same callback as a link; the code is already stored, so its five minutes run
    // while the user decides. Deny returns an error and leaves the code to expire.
    if (approve) {
        response.set_redirect(callback, 302);
        return;
    }
    response.set_content(htmlPage("Sign in to the Arvex simulator",
                                  "<p>Let the app use this simulator as user sim-user?</p><p><a href=\"" + callback +
                                      "\">Allow</a> &nbsp; <a href=\"" + returnTo("error=access_denied") +
                                      "\">Deny</a></p>"),
                         "text/html; charset=utf-8");
}

// Redeems a code from handleLogin. The client proves it started that sign-in by sending, in a
// cookie, the verifier whose hash it gave as the challenge; only then is a session made.
void Simulator::Impl::handleNative(const httplib::Request& request, httplib::Response& response) {
    record(request);
    if (applyFault("auth/native", request, {}, response)) return;
    auto code = request.get_param_value("code");
    // Over https the client names the cookie with the __Host- prefix.
    auto verifier = cookieValue(request, "__Host-arvex_native");
    if (verifier.empty()) verifier = cookieValue(request, "arvex_native");

    std::optional<PendingLogin> login;
    {
        std::lock_guard lock(mutex);
        // A code is good for one exchange, whatever its outcome.
        if (auto it = logins.find(code); it != logins.end()) {
            // The login is copied out before the erase, which destroys the entry. A code is still
            // good at the exact moment it expires, matching the strict comparison in handleLogin's
            // sweep.
            if (it->second.expires >= clock()) login = it->second;
            logins.erase(it);
        }
    }
    if (!login)
        return sendError(response,
                         ToolError(400, "invalid_grant", "That sign-in code is unknown, expired or already used."));
    if (verifier.empty())
        return sendError(response, ToolError(400, "missing_verifier", "The sign-in didn’t carry its proof key."));
    // The S256 check: the verifier is hashed and encoded the way the client built its challenge.
    // The code is already spent here, so after a mismatch the client must begin again at
    // handleLogin.
    if (!crypto::equalSecrets(crypto::base64URL(crypto::sha256(verifier)), login->challenge))
        return sendError(response, ToolError(403, "verifier_mismatch", "The proof key doesn’t match the sign-in."));

    std::string id, refresh;
    {
        // newSession expects the mutex held, and reading the refresh token under the same lock
        // saves a second lookup later.
        std::lock_guard lock(mutex);
        id = newSession("sim-user");
        refresh = sessions[id].refreshToken;
    }
    setSessionCookies(response, id, refresh);
    response.set_redirect("/", 302);
}

void Simulator::Impl::handleSessionGet(const httplib::Request& request, httplib::Response& response) {
    record(request);
    {
        std::lock_guard lock(mutex);
        // Counted before the fault, so exchanges that a fault answers are included. GET and POST
        // share this counter; signing out shares their fault name but isn't counted.
        ++tokenExchanges;
    }
    if (applyFault("auth/session", request, {}, response)) return;
    auto sessionID = cookieValue(request, sessionCookie);
    auto refresh = cookieValue(request, refreshCookie);

    std::optional<std::string> user;
    bool hasRefresh = false;
    std::chrono::seconds lifetime;
    {
        std::lock_guard lock(mutex);
        lifetime = tokenLifetime;
        // A session can be live while its cookie no longer counts. The user then stays unset, and
        // the reply depends on the refresh token alone.
        if (auto it = sessions.find(sessionID); it != sessions.end() && !it->second.revoked && it->second.cookieValid)
            user = it->second.user;
        // Judged from the refresh cookie by itself, whatever the session cookie said. The at call
        // relies on sessions being marked revoked, not erased, when they end.
        if (auto it = refreshTokens.find(refresh); it != refreshTokens.end()) {
            const auto& session = sessions.at(it->second);
            hasRefresh = !session.revoked && session.refreshExpires > clock();
        }
    }
    // Without a usable session cookie, a live refresh token still gives 200 with authenticated
    // false, which tells the client that a POST can renew the session. With neither, the answer is
    // 401 and carries an error.
    if (!user) {
        nlohmann::json body = {{"authenticated", false}, {"hasRefreshToken", hasRefresh}};
        if (!hasRefresh) body["error"] = {{"code", "unauthenticated"}, {"message", "You’re not signed in."}};
        return sendJSON(response, hasRefresh ? 200 : 401, body);
    }
    nlohmann::json body = {{"authenticated", true}, {"user", {{"id", *user}}}, {"hasRefreshToken", hasRefresh}};
    // Without return_token=true the call only reports the sign-in state, and no token is minted.
    if (request.get_param_value("return_token") == "true") {
        body["accessToken"] = mintToken(sessionID, *user, lifetime);
        body["expiresIn"] = lifetime.count();
    }
    sendJSON(response, 200, body);
}

void Simulator::Impl::handleSessionRefresh(const httplib::Request& request, httplib::Response& response) {
    record(request);
    {
        std::lock_guard lock(mutex);
        ++tokenExchanges;
    }
    if (applyFault("auth/session", request, {}, response)) return;
    auto refresh = cookieValue(request, refreshCookie);

    std::optional<std::pair<std::string, std::string>> session; // id, user
    std::chrono::seconds lifetime;
    {
        std::lock_guard lock(mutex);
        lifetime = tokenLifetime;
        if (auto it = refreshTokens.find(refresh); it != refreshTokens.end()) {
            auto& s = sessions.at(it->second);
            // Strictly later than now: a refresh token is refused at the very moment it expires.
            if (!s.revoked && s.refreshExpires > clock()) {
                // Makes the session cookie count again, so a later GET works with the same session
                // id.
                s.cookieValid = true;
                session.emplace(it->second, s.user);
            }
        }
    }
    if (!session)
        return sendError(response, ToolError(401, "unauthenticated", "Your session has ended. Sign in again."));
    // The same refresh token is sent back, not a new one. The expiry stored in the session doesn't
    // move.
    setSessionCookies(response, session->first, refresh);
    sendJSON(response, 200,
             {{"accessToken", mintToken(session->first, session->second, lifetime)},
              {"hasRefreshToken", true},
              {"expiresIn", lifetime.count()}});
}

void Simulator::Impl::handleSessionDelete(const httplib::Request& request, httplib::Response& response) {
    record(request);
    if (applyFault("auth/session", request, {}, response)) return;
    auto sessionID = cookieValue(request, sessionCookie);
    auto refresh = cookieValue(request, refreshCookie);
    {
        std::lock_guard lock(mutex);
        // Either cookie is enough to end its session, and both normally lead to the same one. The
        // entry is marked instead of erased because refreshTokens still points to it and
        // sessions.at would throw.
        if (auto it = sessions.find(sessionID); it != sessions.end()) it->second.revoked = true;
        if (auto it = refreshTokens.find(refresh); it != refreshTokens.end()) sessions.at(it->second).revoked = true;
    }
    // Max-Age=0 makes the client discard the cookies. Name and path have to match those in
    // setSessionCookies, or the old cookies would stay. The reply is the same when no session was
    // found, so signing out twice succeeds.
    for (const char* name : {sessionCookie, refreshCookie})
        response.set_header("Set-Cookie", std::string(name) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
    sendJSON(response, 200, {{"signedOut", true}});
}

} // namespace arvexsim
