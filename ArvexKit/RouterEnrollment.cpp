// Enrollment: plain authorised requests to fixed paths (not tool calls), whose failure answers
// become errors by one status table and one message rule.

#include "ArvexKit/NameTaken.hpp"
#include "ArvexKit/OrganisationReplies.hpp"
#include "ArvexKit/Pairing.hpp"
#include "ArvexKit/Registration.hpp"
#include "ArvexKit/Router.hpp"

#include "platform/UUID.hpp"
#include "platform/Unicode.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace arvex {

namespace {

// Ends in a slash because the callers append the session id directly; deny() then adds its own
// suffix after the id.
constexpr std::string_view sessionPath = "v1/register/session/";

// Works on decoded scalars, not bytes, so a multi-byte space is recognised as one. The range kept
// is [start, end); text that is all whitespace moves start up to end and gives an empty string.
std::u32string trimmed(std::u32string_view text) {
    std::size_t start = 0, end = text.size();
    while (start < end && platform::unicode::isWhitespace(text[start]))
        ++start;
    while (end > start && platform::unicode::isWhitespace(text[end - 1]))
        --end;
    return std::u32string(text.substr(start, end - start));
}

// The first "scheme:" of an absolute URL, by the URL grammar; nothing for other texts.
bool hasScheme(std::string_view text) {
    const auto colon = text.find(':');
    // A bare pairing code such as "ABCD" has no colon and stops here, so pairing() goes on to read
    // it as a code.
    if (colon == std::string_view::npos || colon == 0) return false;
    if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    for (std::size_t i = 1; i < colon; ++i) {
        // The cast matters: the cctype functions have undefined behaviour for negative values,
        // which bytes above 0x7f can be when char is signed.
        const auto c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

// A URL text may hold only printable ASCII without spaces; anything else is not a URL.
bool isURLText(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7f && c != '"' && c != '<' && c != '>' && c != '\\' && c != '^' && c != '`' &&
               c != '{' && c != '|' && c != '}';
    });
}

std::optional<std::string> percentDecoded(std::string_view text) {
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            result.push_back(text[i]);
            continue;
        }
        // Both digits must exist before they are read: in "a%4" the sign is at 1 and 1 + 2 reaches
        // the size 3, so the whole text is rejected. Checking them as hex also keeps std::stoi
        // from throwing.
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
            return std::nullopt;
        result.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
        // Skips the two digits; the loop's own step passes the percent sign.
        i += 2;
    }
    return result;
}

// The session id a link carries in its query ("session", any letter case, first one wins).
std::optional<std::string> sessionFromQuery(std::string_view url) {
    // The fragment goes first, so a "?" after "#" isn't taken for the start of a query.
    auto query = url.substr(0, url.find('#'));
    const auto mark = query.find('?');
    if (mark == std::string_view::npos) return std::nullopt;
    query.remove_prefix(mark + 1);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto item = query.substr(0, amp);
        // Advances before any test, so that continue below moves on to the next item instead of
        // repeating this one.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const auto equals = item.find('=');
        auto name = percentDecoded(item.substr(0, equals));
        if (!name || platform::unicode::lowercased(*name) != "session") continue;
        // The first "session" decides: without a value, or with one that isn't a UUID, the search
        // ends and later items aren't tried. pairing() then falls back to the path.
        if (equals == std::string_view::npos) return std::nullopt;
        auto value = percentDecoded(item.substr(equals + 1));
        if (!value || !platform::UUID::parse(*value)) return std::nullopt;
        return platform::unicode::lowercased(*value);
    }
    return std::nullopt;
}

// The last path component of an absolute URL, as the platform's URL type gives it.
std::string lastPathComponent(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    auto rest = url.substr(url.find(':') + 1);
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto slash = rest.find('/');
        // An address with a host but no path yields nothing, so a four-letter host name can't pass
        // for a code.
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    if (rest.empty()) return "";
    if (rest == "/") return "/";
    while (rest.size() > 1 && rest.ends_with('/'))
        rest.remove_suffix(1);
    const auto slash = rest.rfind('/');
    const auto last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    return percentDecoded(last).value_or(std::string(last));
}

std::string messageOf(const Router::Reply& reply) {
    // Invalid UTF-8 reads as replacement characters; the length counts what a person sees.
    const auto text = trimmed(platform::unicode::scalars(reply.body));
    const auto shown = platform::unicode::utf8(text);
    const auto length = platform::unicode::characters(shown).size();
    // An empty body, or one too long to show as a message, gives way to a sentence with the
    // status.
    if (length >= 1 && length <= 300) return shown;
    return "Arvex answered " + std::to_string(reply.status) + ".";
}

RouterError statusError(const Router::Reply& reply) {
    const auto message = messageOf(reply);
    std::string code;
    switch (reply.status) {
    case 403:
        // The status alone can't tell these two apart, so the wording does. It is searched in the
        // shortened message: a body over 300 characters has been replaced by then and gives
        // "forbidden".
        code = message.find("another user") != std::string::npos ? "not_yours" : "forbidden";
        break;
    case 404:
        code = "gone";
        break;
    case 409:
        code = "already_chosen";
        break;
    case 410:
        code = "cancelled";
        break;
    default:
        break;
    }
    // Server failures become transport, which RouterError::meaning() reads as unreachable; lower
    // statuses count as the service's own refusal.
    const auto kind = reply.status < 500 ? RouterError::Kind::refused : RouterError::Kind::transport;
    return RouterError(kind, code, message, std::nullopt, reply.status);
}

bool succeeded(const Router::Reply& reply) {
    return reply.status >= 200 && reply.status <= 299;
}

// A 422 answer naming a name clash ({"error": "name_<status>", "suggested": …}), if it is one.
std::optional<NameTaken> nameClash(const std::string& body) {
    // Parsing without exceptions: a body that isn't JSON gives a discarded value, which fails the
    // object test.
    auto json = nlohmann::json::parse(body, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    // One value of another type disqualifies the whole answer, which also means the string reads
    // below can't throw.
    for (const auto& [key, value] : json.items())
        if (!value.is_string()) return std::nullopt;
    auto error = json.find("error");
    if (error == json.end()) return std::nullopt;
    const auto text = error->get<std::string>();
    if (!text.starts_with("name_")) return std::nullopt;
    std::optional<std::string> suggested;
    if (auto it = json.find("suggested"); it != json.end()) suggested = it->get<std::string>();
    // Drops the five characters of "name_", so "name_taken" is passed on as "taken".
    return NameTaken(text.substr(5), suggested);
}

} // namespace

std::optional<Pairing> Router::pairing(std::string_view text) {
    const auto trimmedText = platform::unicode::utf8(trimmed(platform::unicode::scalars(text)));

    std::string candidate = trimmedText;
    // A link is searched for a session id first, and only then is its last path component tried as
    // a code. Any other text is tried as a code whole.
    if (isURLText(trimmedText) && hasScheme(trimmedText)) {
        if (auto session = sessionFromQuery(trimmedText)) return Pairing::session(*session);
        candidate = lastPathComponent(trimmedText);
    }

    std::string code;
    for (const auto& character : platform::unicode::characters(platform::unicode::uppercased(candidate))) {
        // Separators may stand anywhere: "ab-10" is upper-cased, loses its hyphen and becomes
        // "ABIO" after the digit swaps below.
        if (character == " " || character == "-") continue;
        const bool ascii = character.size() == 1 && static_cast<unsigned char>(character[0]) < 0x80;
        if (!ascii) return std::nullopt;
        char c = character[0];
        // The digits 0 and 1 are outside the accepted set (A to Z, 2 to 7), so they are read as
        // the letters they resemble rather than refused.
        if (c == '0') c = 'O';
        if (c == '1') c = 'I';
        const bool letter = c >= 'A' && c <= 'Z';
        if (!letter && (c < '2' || c > '7')) return std::nullopt;
        code.push_back(c);
    }
    if (code.size() != 4) return std::nullopt;
    return Pairing::code(code);
}

std::string Router::claim(const std::string& code) {
    const auto reply = send("POST", "v1/code", JSONObject{{"code", code}, {"kind", "register"}});
    if (succeeded(reply)) return decodeReply<replies::Claimed>(reply.body, "code").session;
    // Both statuses are handled before statusError(), which would give 429 an empty code and 404
    // the code "gone".
    if (reply.status == 429)
        throw RouterError(RouterError::Kind::refused, "rate_limited", messageOf(reply), std::nullopt, 429);
    if (reply.status == 404)
        throw RouterError(RouterError::Kind::refused, "unknown_code", "unknown or expired code", std::nullopt, 404);
    throw statusError(reply);
}

Registration Router::registration(const std::string& session) {
    const auto reply = send("GET", std::string(sessionPath) + session, std::nullopt);
    if (succeeded(reply)) return decodeReply<Registration>(reply.body, "register");
    throw statusError(reply);
}

void Router::approve(const std::string& session, const std::optional<std::string>& network,
                     const std::optional<std::string>& name, bool replace) {
    // Absent choices are left out of the body rather than sent as null or false.
    JSONObject body;
    if (network) body["network_id"] = *network;
    if (name) body["node_name"] = *name;
    if (replace) body["replace"] = true;
    const auto reply = send("POST", std::string(sessionPath) + session, body);
    if (succeeded(reply)) return;
    // A 422 that doesn't describe a name clash falls through to statusError() and becomes a
    // refusal with an empty code.
    if (reply.status == 422)
        if (auto clash = nameClash(reply.body)) throw *clash;
    throw statusError(reply);
}

void Router::deny(const std::string& session) {
    const auto reply = send("POST", std::string(sessionPath) + session + "/deny", std::nullopt);
    // A 404 counts as success, so denying a session the service no longer knows is not an error.
    if (succeeded(reply) || reply.status == 404) return;
    throw statusError(reply);
}

} // namespace arvex
