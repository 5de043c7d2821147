// The session: the client's construction, the bearer token and its single shared refresh,
// sign-out, and the browser sign-in with a proof key (S256).

#include "ArvexKit/NoRedirects.hpp"
#include "ArvexKit/Router.hpp"
#include "ArvexKit/RouterState.hpp"

#include "platform/Crypto.hpp"
#include "platform/Task.hpp"
#include "platform/URL.hpp"

#include <cstdlib>

#ifndef ARVEX_PRODUCTION_URL
#error "ARVEX_PRODUCTION_URL must be set by the build"
#endif
#ifndef ARVEX_COOKIE_DOMAIN
#error "ARVEX_COOKIE_DOMAIN must be set by the build"
#endif

namespace arvex {

namespace {

constexpr double exchangeTimeout = 60;

std::optional<std::string> accessToken(const nlohmann::json& object) {
    auto it = object.find("accessToken");
    if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
}

// The "exp" claim of a JWT's payload, unverified; nothing when the token can't be read.
std::optional<double> expiryOf(std::string_view token) {
    std::vector<std::string_view> pieces;
    while (!token.empty()) {
        const auto dot = token.find('.');
        const auto piece = token.substr(0, dot);
        if (!piece.empty()) pieces.push_back(piece);
        if (dot == std::string_view::npos) break;
        token.remove_prefix(dot + 1);
    }
    if (pieces.size() < 2) return std::nullopt;

    std::string payload(pieces[1]);
    for (char& c : payload) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    while (payload.size() % 4 != 0)
        payload.push_back('=');
    const auto bytes = platform::crypto::base64Decode(payload);
    if (!bytes) return std::nullopt;
    const auto claims = ReplyDecoder::parse(*bytes);
    if (!claims || !claims->is_object()) return std::nullopt;
    const auto exp = claims->find("exp");
    if (exp == claims->end() || !exp->is_number()) return std::nullopt;
    return exp->get<double>();
}

// A token counts as expired 30 s before its "exp", so it never expires on its way.
bool isStale(std::optional<double> expiry, std::chrono::system_clock::time_point now) {
    if (!expiry) return true;
    return std::chrono::duration<double>(now.time_since_epoch()).count() > *expiry - 30;
}

RouterError signInDidNotFinish() {
    return RouterError(RouterError::Kind::malformed, "", "The sign-in didn’t finish. Try again.");
}

std::string lowerASCII(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool isSuccess(int64_t status) {
    return status >= 200 && status <= 299;
}

RouterError unavailableError(int64_t status) {
    return RouterError(RouterError::Kind::refused, std::string(Router::unavailableCode),
                       "Arvex isn’t working right now (it answered HTTP " + std::to_string(status) +
                           "). You’re still signed in; try again in a while.",
                       std::nullopt, status);
}

// A token exchange's answer as a JSON object; anything else counts as an empty one. But the
// service failing is not the session ending: a 5xx answer, or an error answer that is not the
// service's JSON (a proxy's page, a cut-off body), must not send the user to sign in again.
nlohmann::json exchangeAnswer(const platform::DataResult& answer) {
    auto parsed = ReplyDecoder::parse(answer.body);
    const bool isObject = parsed && parsed->is_object();
    const int64_t status = answer.response.statusCode;
    if (status >= 500 || (!isSuccess(status) && !isObject)) throw unavailableError(status);
    return isObject ? std::move(*parsed) : nlohmann::json::object();
}

} // namespace

Router::Router(std::string base, std::shared_ptr<platform::CookieStore> cookies, std::optional<std::string> client)
    : state_(std::make_shared<State>(std::move(base), std::move(cookies), std::move(client))) {}

Router::~Router() = default;

const std::string& Router::production() {
    static const std::string base = [] {
        const char* override = std::getenv("ARVEX_BASE_URL");
        return std::string(override && *override ? override : ARVEX_PRODUCTION_URL);
    }();
    return base;
}

std::string_view Router::cookieDomain() {
    return ARVEX_COOKIE_DOMAIN;
}

const std::string& Router::baseURL() const {
    return state_->base;
}
const std::optional<std::string>& Router::client() const {
    return state_->client;
}
const std::shared_ptr<platform::CookieStore>& Router::cookies() const {
    return state_->cookies;
}
platform::HttpSession& Router::session() const {
    return state_->session;
}

std::vector<platform::Cookie> Router::sessionCookies() const {
    // Hosts and cookie domains are case-insensitive; the store keeps domains in lower case.
    const auto base = platform::URL::parse(state_->base);
    const std::string host = base ? lowerASCII(base->host()) : std::string();
    std::vector<std::string_view> labels;
    std::string_view rest = host;
    while (!rest.empty()) {
        const auto dot = rest.find('.');
        const auto label = rest.substr(0, dot);
        if (!label.empty()) labels.push_back(label);
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    std::string suffix;
    for (std::size_t i = labels.size() > 2 ? labels.size() - 2 : 0; i < labels.size(); ++i) {
        if (!suffix.empty()) suffix.push_back('.');
        suffix += labels[i];
    }
    std::vector<platform::Cookie> matching;
    for (auto& cookie : state_->cookies->cookies()) {
        if (lowerASCII(cookie.domain).ends_with(suffix)) matching.push_back(std::move(cookie));
    }
    return matching;
}

bool Router::hasSession() const {
    for (const auto& cookie : sessionCookies()) {
        std::string name = cookie.name;
        for (char& c : name) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        if (name.find("refresh") != std::string::npos) return true;
    }
    return false;
}

// ---- Token ----------------------------------------------------------------------------------

std::string Router::currentToken() {
    return State::currentToken(state_);
}

std::string Router::State::currentToken(const std::shared_ptr<State>& state) {
    std::unique_lock lock(state->mutex);
    if (state->token && !isStale(state->tokenExpiry, std::chrono::system_clock::now())) return *state->token;

    auto refresh = state->refreshing;
    if (!refresh) {
        const bool useRefresh = state->token.has_value() || state->mustRefresh;
        refresh = std::make_shared<Refresh>();
        state->refreshing = refresh;
        lock.unlock();
        // Detached, so that cancelling the caller who happened to start it cancels nobody else's
        // wait; it holds the state, so a Router destroyed meanwhile leaves it running.
        auto work = [state, refresh, useRefresh] {
            std::optional<std::string> token;
            std::exception_ptr error;
            try {
                token = state->fetchToken(useRefresh);
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard done(state->mutex);
            refresh->done = true;
            refresh->token = token;
            refresh->error = error;
            if (state->refreshing == refresh) state->refreshing.reset();
            if (token) {
                state->token = token;
                state->tokenExpiry = expiryOf(*token);
                state->mustRefresh = false;
            }
            state->refreshed.notify_all();
        };
        try {
            platform::detach(std::move(work));
        } catch (...) {
            std::lock_guard failed(state->mutex);
            refresh->done = true;
            refresh->error = std::current_exception();
            if (state->refreshing == refresh) state->refreshing.reset();
            state->refreshed.notify_all();
        }
        lock.lock();
    }

    if (!state->refreshed.wait(lock, platform::currentStopToken(), [&] { return refresh->done; })) {
        throw platform::CancellationError();
    }
    if (refresh->error) std::rethrow_exception(refresh->error);
    return *refresh->token;
}

std::string Router::fetchToken(bool refresh) {
    return state_->fetchToken(refresh);
}

std::string Router::State::fetchToken(bool refresh) {
    if (!refresh) {
        platform::HttpRequest get(url("auth/session") + "?" + platform::URL::encodeQuery({{"return_token", "true"}}));
        // Part of whichever call needed a token: as patient as that call.
        get.timeoutInterval = Router::idleTimeout(exchangeTimeout);
        const auto answer = exchangeAnswer(perform(get));
        if (auto token = accessToken(answer); token && !tokenIsStale(*token)) return *token;
        const auto hasRefresh = answer.find("hasRefreshToken");
        if (hasRefresh == answer.end() || *hasRefresh != true) throw signedOutError();
    }
    platform::HttpRequest post(url("auth/session"));
    post.method = "POST";
    post.timeoutInterval = Router::idleTimeout(exchangeTimeout);
    // Not tested for staleness: the service just made it, and a second round would not help.
    if (auto token = accessToken(exchangeAnswer(perform(post)))) return *token;
    throw signedOutError();
}

bool Router::tokenIsStale(std::string_view token, std::chrono::system_clock::time_point now) {
    return isStale(expiryOf(token), now);
}

// ---- Sign-out and sign-in -------------------------------------------------------------------

void Router::signOut() {
    platform::HttpRequest request(url("auth/session"));
    request.method = "DELETE";
    request.timeoutInterval = exchangeTimeout;
    request.maxResponseSize = maxReplySize;
    try {
        (void)state_->session.data(request);
    } catch (...) {
        // Signing out ends here locally whatever the service said, or whether it said anything.
    }
    {
        std::lock_guard lock(state_->mutex);
        state_->token.reset();
    }
    for (const auto& cookie : sessionCookies())
        state_->cookies->deleteCookie(cookie);
}

std::string Router::makeVerifier() {
    return platform::crypto::base64UrlEncode(platform::crypto::randomBytes(32));
}

std::string Router::challenge(std::string_view verifier) {
    const auto digest = platform::crypto::sha256(verifier);
    return platform::crypto::base64UrlEncode(
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Router::PendingSignIn Router::startSignIn(Provider provider) const {
    std::string verifier = makeVerifier();
    std::vector<std::pair<std::string, std::string>> items;
    if (provider == Provider::google) items.emplace_back("provider", "google");
    items.emplace_back("native_challenge", challenge(verifier));
    return PendingSignIn{url("auth/login") + "?" + platform::URL::encodeQuery(items), std::move(verifier)};
}

namespace {

// The scheme of an absolute address (RFC 3986: a letter, then letters, digits, "+", "-", "."),
// lower-cased; nothing when `url` has none or holds characters no address may (spaces,
// controls, anything beyond ASCII). Callbacks may have no authority ("arvex:?code=X"), which
// the URL type does not read, so they are split here.
std::optional<std::string> schemeOf(std::string_view url) {
    for (const char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return std::nullopt;
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const auto scheme = url.substr(0, colon);
    const auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!isLetter(scheme.front())) return std::nullopt;
    for (const char c : scheme)
        if (!isLetter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
    return lowerASCII(std::string(scheme));
}

} // namespace

bool Router::isCallback(std::string_view url) {
    return schemeOf(url) == callbackScheme;
}

std::optional<std::vector<platform::URL::QueryItem>> Router::callbackItems(std::string_view url) {
    if (!isCallback(url)) return std::nullopt;
    url = url.substr(0, url.find('#'));
    const auto question = url.find('?');
    if (question == std::string_view::npos) return std::nullopt;
    return platform::URL::queryItems(url.substr(question + 1));
}

void Router::finishSignIn(const std::string& callback, const std::string& verifier,
                          const std::function<void()>& exchanged) {
    // The service picks the rest of the address, so only the scheme is ours to check; a code
    // some other page put in an arvex: link is refused by the service, since it was issued for
    // another proof key.
    if (!isCallback(callback)) {
        throw RouterError(RouterError::Kind::malformed, "",
                          "That isn’t an arvex: address, the kind the sign-in returns to. Nothing was sent.");
    }
    std::optional<std::string> code;
    if (const auto items = callbackItems(callback)) {
        for (const auto& item : *items) {
            if (item.name != "code") continue;
            code = item.value;
            break;
        }
    }
    // An empty code can't be exchanged: stop before anything is stored or sent.
    if (!code || code->empty()) throw signInDidNotFinish();

    const auto base = platform::URL::parse(state_->base);
    const bool https = base && base->scheme() == "https";
    std::optional<platform::Cookie> verifierCookie;
    try {
        auto cookie =
            platform::Cookie::make(state_->base, "/", https ? "__Host-arvex_native" : "arvex_native", verifier, https);
        state_->cookies->setCookie(cookie);
        verifierCookie = std::move(cookie);
    } catch (const std::exception&) {
        // Without the cookie the service refuses the code; the exchange reports that.
    }
    struct RemoveVerifier {
        State& state;
        const std::optional<platform::Cookie>& cookie;
        ~RemoveVerifier() {
            if (!cookie) return;
            try {
                state.cookies->deleteCookie(*cookie);
            } catch (...) {
                // The store refused; nothing else to do from a destructor.
            }
        }
    } removeVerifier{*state_, verifierCookie};

    platform::HttpRequest exchange(url("auth/native") + "?" + platform::URL::encodeQuery({{"code", *code}}));
    exchange.timeoutInterval = exchangeTimeout;
    exchange.maxResponseSize = maxReplySize;
    // What counts is the cookies the answer sets, and whether the code was taken: an error status
    // means it was not (unknown, used, another sign-in's), so the caller's sign-in can still wait
    // for the right one.
    const auto answer =
        withTransportErrors([&] { return state_->session.data(exchange, std::make_shared<NoRedirects>()); });
    const int64_t status = answer.response.statusCode;
    if (status >= 500) throw unavailableError(status);
    if (status >= 400) {
        auto refused = errorFromReply(answer.body, status, "");
        // errorFromReply's fallback for a nameless call: the service gave no sentence of its own.
        const bool ownMessage = refused.message != " failed (" + std::to_string(status) + ").";
        throw RouterError(RouterError::Kind::refused, std::string(signInRefusedCode),
                          ownMessage ? refused.message
                                     : "Arvex didn’t accept this sign-in address: it was used already, has expired, "
                                       "or belongs to another sign-in.",
                          refused.callID, status);
    }
    if (exchanged) exchanged();

    {
        std::lock_guard lock(state_->mutex);
        state_->token.reset();
    }
    (void)currentToken();
}

} // namespace arvex
