/*
 * Decodes relay replies into Node records and derives display names, DNS names, paths and service
 * matches from their mostly optional fields. Decoding demands only ids and the device name, so a
 * sparse reply still gives a record, and each rule picks its own fallback for an absent field.
 * Naming rules work on user-perceived characters, not bytes. Tests of the operating system go
 * through lowercasedOS, so its case does not matter. The hash functions at the end fold fields one
 * after another through the shared mix helpers.
 */
#include "ArvexKit/Node.hpp"

#include "platform/Iso8601.hpp"
#include "platform/Unicode.hpp"

#include <algorithm>
#include <map>

namespace arvex {

namespace unicode = platform::unicode;

namespace {

// Words that device names spell in lower case but people write otherwise. Built on first use.
const std::map<std::string, std::string, std::less<>>& displayWords() {
    // Keys have to be lower case: displayName looks a word up only after all its characters passed
    // as lower case or numeric, so a key such as "TV" would never match.
    static const std::map<std::string, std::string, std::less<>> words{
        {"pc", "PC"},   {"tv", "TV"},           {"nas", "NAS"},   {"vm", "VM"},         {"gpu", "GPU"},
        {"mac", "Mac"}, {"macbook", "MacBook"}, {"imac", "iMac"}, {"iphone", "iPhone"}, {"ipad", "iPad"},
    };
    return words;
}

// Lower case in the sense of a user-perceived character: one scalar with the Lowercase
// property, or a cased character that lower-casing leaves alone ("e" with a combining accent).
bool isLowercase(const std::string& character) {
    const auto scalars = unicode::scalars(character);
    if (scalars.empty()) return false;
    if (scalars.size() == 1 && unicode::hasLowercaseProperty(scalars.front())) return true;
    // An upper-case letter changes under lower-casing and drops out here.
    if (unicode::lowercased(character) != character) return false;
    if (scalars.size() == 1) return unicode::isCased(scalars.front());
    // For several scalars, a change under upper-casing shows that the character is cased. "e" with
    // a combining accent passes, while a symbol sequence that neither conversion alters does not.
    return unicode::uppercased(character) != character;
}

// The first scalar alone decides, so a digit followed by a combining mark still counts.
bool isNumeric(const std::string& character) {
    const auto scalars = unicode::scalars(character);
    return !scalars.empty() && unicode::isNumber(scalars.front());
}

bool isSeparator(const std::string& character) {
    return character == "-" || character == "_";
}

// An absent system becomes empty text, which equals none of the names the callers compare with.
std::string lowercasedOS(const std::optional<std::string>& os) {
    return unicode::lowercased(os.value_or(""));
}

} // namespace

Node::Owner Node::Owner::decode(const ReplyDecoder& reply) {
    // Values fill the members by position. `email` and `name` have the same type, so swapping them
    // would compile unnoticed.
    return {reply.required<std::string>("id"), reply.optional<std::string>("email"),
            reply.optional<std::string>("name")};
}

Node::Connection Node::Connection::decode(const ReplyDecoder& reply) {
    return {reply.optional<std::string>("lastSeenAt")};
}

Node::GPU Node::GPU::decode(const ReplyDecoder& reply) {
    return {reply.optional<std::string>("kind")};
}

Node::Network Node::Network::decode(const ReplyDecoder& reply) {
    return {reply.required<std::string>("id"), reply.optional<std::string>("name")};
}

Node::Service Node::Service::decode(const ReplyDecoder& reply) {
    return {reply.required<std::string>("id"), reply.optional<std::string>("url")};
}

Node Node::decode(const ReplyDecoder& reply) {
    // Designated initialisers must follow the declaration order in the header, so a new field
    // needs the same place in both.
    return {
        .id = reply.required<std::string>("id"),
        .name = reply.required<std::string>("name"),
        .online = reply.optional<bool>("online"),
        .onlineAt = reply.optional<std::string>("onlineAt"),
        .offlineAt = reply.optional<std::string>("offlineAt"),
        .os = reply.optional<std::string>("os"),
        .platform = reply.optional<std::string>("platform"),
        .platformVersion = reply.optional<std::string>("platformVersion"),
        .model = reply.optional<std::string>("model"),
        .hostname = reply.optional<std::string>("hostname"),
        .cpus = reply.optional<int64_t>("cpus"),
        .memory = reply.optional<int64_t>("memory"),
        .disk = reply.optional<int64_t>("disk"),
        .owner = reply.optional<Owner>("owner"),
        .myAccess = reply.optional<std::string>("myAccess"),
        .user = reply.optional<std::string>("user"),
        .virtualization = reply.optional<std::string>("virtualization"),
        .bot = reply.optional<std::string>("bot"),
        .place = reply.optional<std::string>("place"),
        .agentVersion = reply.optional<std::string>("agentVersion"),
        .connection = reply.optional<Connection>("connection"),
        .gpu = reply.optional<GPU>("gpu"),
        .networks = reply.optional<std::vector<Network>>("networks"),
        .org = reply.optional<std::string>("org"),
        .sharedWithOrg = reply.optional<bool>("sharedWithOrg"),
        .mountReadable = reply.optional<bool>("mountReadable"),
        .services = reply.optional<std::vector<Service>>("services"),
    };
}

std::string Node::displayName() const {
    return displayName(name);
}

std::string Node::displayName(std::string_view text) {
    const auto characters = unicode::characters(text);
    for (const auto& character : characters) {
        // The first character outside the three groups settles it: "Anna-mac" returns unchanged at
        // "A", and "my phone" at the space.
        if (!isSeparator(character) && !isNumeric(character) && !isLowercase(character)) return std::string(text);
    }

    // Starting with one empty piece keeps pieces.back() valid. A separator opens a new piece only
    // after a filled one, so "-my--pc_" gives "my", "pc" and one empty piece at the end.
    std::vector<std::vector<std::string>> pieces(1);
    for (const auto& character : characters) {
        if (isSeparator(character)) {
            if (!pieces.back().empty()) pieces.emplace_back();
        } else {
            pieces.back().push_back(character);
        }
    }
    // Drops that empty last piece, so piece.front() below always has a character. Text that is
    // empty or all separators leaves no pieces and gives an empty result.
    if (pieces.back().empty()) pieces.pop_back();

    std::string result;
    for (const auto& piece : pieces) {
        if (!result.empty()) result += ' ';
        std::string word;
        for (const auto& character : piece)
            word += character;
        // Only a whole piece is looked up: "nas" becomes "NAS", but "nas2" is not in the table and
        // becomes "Nas2".
        if (auto known = displayWords().find(word); known != displayWords().end()) {
            result += known->second;
            continue;
        }
        result += unicode::uppercased(piece.front());
        for (std::size_t i = 1; i < piece.size(); ++i)
            result += piece[i];
    }
    return result;
}

std::string Node::dnsName(std::string_view text) {
    std::string result;
    for (const auto& character : unicode::characters(unicode::lowercased(text))) {
        const auto scalars = unicode::scalars(character);
        if (scalars.empty()) continue;
        // "\r\n" is one user-perceived character made of two scalars, so it needs its own test. It
        // then falls through to the whitespace branch and acts as a separator.
        const bool ascii = (scalars.size() == 1 && scalars.front() < 128) || character == "\r\n";
        if (ascii && (unicode::isLetter(scalars.front()) || unicode::isNumber(scalars.front()))) {
            result += character;
        } else if (unicode::isWhitespace(scalars.front()) || character == "-" || character == "_" || character == ".") {
            // A dash is added only after something other than a dash, so none can lead and runs
            // collapse: "My . Mac" gives "my-mac". Characters that reach neither branch vanish
            // without a dash, as in "Café 2", which gives "caf-2".
            if (!result.empty() && result.back() != '-') result += '-';
        }
    }
    // Removes the dash left by separators at the end. Text without a usable character, such as
    // "***", gives an empty string, which callers have to expect.
    while (!result.empty() && result.back() == '-')
        result.pop_back();
    return result;
}

std::optional<std::chrono::system_clock::time_point> Node::lastSeen() const {
    // A missing `online` flag counts as offline, so such a device can still report a time.
    if (isOnline()) return std::nullopt;
    std::optional<std::chrono::system_clock::time_point> latest;
    const std::optional<std::string> stamps[] = {offlineAt, connection ? connection->lastSeenAt : std::nullopt};
    for (const auto& stamp : stamps) {
        if (!stamp) continue;
        // An unreadable stamp is skipped and does not hide a readable one. The parsed times are
        // compared, not their text.
        if (auto time = platform::iso8601::parse(*stamp); time && (!latest || *time > *latest)) latest = time;
    }
    return latest;
}

bool Node::canUseFiles() const {
    // The level is compared in exact case, and an absent or unlisted level gives no access.
    const auto access = myAccess.value_or("");
    return access == "use" || access == "root" || access == "control";
}

bool Node::isPhone() const {
    const auto system = lowercasedOS(os);
    return system == "ios" || system == "android";
}

bool Node::isControlledPhone() const {
    // An absent `myAccess` compares unequal to "control", so it needs no separate test.
    return isPhone() && myAccess == "control";
}

std::string Node::deviceWord() const {
    // An iOS device counts as an iPhone unless its host name starts with "ipad" in any case, so a
    // missing host name gives "iPhone". Every other system, a computer included, gives "Phone".
    if (lowercasedOS(os) != "ios") return "Phone";
    return unicode::lowercased(hostname.value_or("")).starts_with("ipad") ? "iPad" : "iPhone";
}

std::string Node::homePath() const {
    if (!os) return "/";
    const auto system = lowercasedOS(os);
    const auto account = user.value_or("");
    // Without an account the drive root is returned, which already ends in a separator; path()
    // relies on removing it.
    if (system == "windows") return account.empty() ? "C:\\" : "C:\\Users\\" + account;
    if (system == "darwin") return account.empty() ? "/" : "/Users/" + account;
    if (system == "linux") {
        if (account.empty()) return "/";
        // The root account's home lies outside "/home".
        return account == "root" ? "/root" : "/home/" + account;
    }
    return "/";
}

std::string Node::path(const std::vector<std::string>& components) const {
    std::string result = homePath();
    if (components.empty()) return result;
    const char separator = lowercasedOS(os) == "windows" ? '\\' : '/';
    // Avoids a doubled separator: "C:\" and "Temp" give "C:\Temp", and "/" is emptied before
    // "/tmp" is built. Returning early when there are no components keeps a bare root intact.
    if (!result.empty() && result.back() == separator) result.pop_back();
    for (const auto& component : components) {
        result += separator;
        result += component;
    }
    return result;
}

std::string Node::sendFolder(std::string_view app) const {
    if (isPhone()) return "Inbox";
    // The comparison holds only when the flag is present and false. A Mac that does not report
    // `mountReadable` gets the "Downloads" folder like other computers.
    if (lowercasedOS(os) == "darwin" && mountReadable == false) return std::string(app);
    return "Downloads/" + std::string(app);
}

std::vector<Node::Service> Node::servicesFor(const PhoneFeature& feature) const {
    std::vector<Service> result;
    if (!services) return result;
    const auto target = feature.target();
    for (const auto& service : *services) {
        if (!service.url) continue;
        std::string_view url = *service.url;
        // Slashes are stripped from the stored address only, so the feature's target must not end
        // in "/" for a match. The view leaves the stored text unchanged.
        while (url.ends_with('/'))
            url.remove_suffix(1);
        if (url == target) result.push_back(service);
    }
    return result;
}

std::optional<Node::Service> Node::service(const PhoneFeature& feature) const {
    auto matching = servicesFor(feature);
    if (matching.empty()) return std::nullopt;
    // With several matches, the first in stored order wins.
    return matching.front();
}

} // namespace arvex

namespace {

// The running seed enters each step through the shifts, so the order of calls matters. For
// optional records the standard optional hash uses the specialisations declared in the header.
template <class T> void mix(std::size_t& seed, const T& value) {
    seed ^= std::hash<T>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// The standard library has no hash for these vectors, so the elements are mixed one by one.
// Presence goes in first because equality tells an absent list from an empty one.
template <class T> void mix(std::size_t& seed, const std::optional<std::vector<T>>& values) {
    mix(seed, values.has_value());
    if (!values) return;
    mix(seed, values->size());
    for (const auto& value : *values)
        mix(seed, value);
}

} // namespace

std::size_t std::hash<arvex::Node::Owner>::operator()(const arvex::Node::Owner& owner) const noexcept {
    std::size_t seed = 0;
    mix(seed, owner.id);
    mix(seed, owner.email);
    mix(seed, owner.name);
    return seed;
}

std::size_t std::hash<arvex::Node::Connection>::operator()(const arvex::Node::Connection& connection) const noexcept {
    std::size_t seed = 0;
    mix(seed, connection.lastSeenAt);
    return seed;
}

std::size_t std::hash<arvex::Node::GPU>::operator()(const arvex::Node::GPU& gpu) const noexcept {
    std::size_t seed = 0;
    mix(seed, gpu.kind);
    return seed;
}

std::size_t std::hash<arvex::Node::Network>::operator()(const arvex::Node::Network& network) const noexcept {
    std::size_t seed = 0;
    mix(seed, network.id);
    mix(seed, network.name);
    return seed;
}

std::size_t std::hash<arvex::Node::Service>::operator()(const arvex::Node::Service& service) const noexcept {
    std::size_t seed = 0;
    mix(seed, service.id);
    mix(seed, service.url);
    return seed;
}

std::size_t std::hash<arvex::Node>::operator()(const arvex::Node& n) const noexcept {
    // Covers the same fields as the defaulted equality. Hashing something that equality ignores
    // would break hashed containers, while leaving out a new field would only cost more
    // collisions. Replacing `services` changes the result, so a hash taken earlier no longer fits
    // the node.
    std::size_t seed = 0;
    mix(seed, n.id);
    mix(seed, n.name);
    mix(seed, n.online);
    mix(seed, n.onlineAt);
    mix(seed, n.offlineAt);
    mix(seed, n.os);
    mix(seed, n.platform);
    mix(seed, n.platformVersion);
    mix(seed, n.model);
    mix(seed, n.hostname);
    mix(seed, n.cpus);
    mix(seed, n.memory);
    mix(seed, n.disk);
    mix(seed, n.owner);
    mix(seed, n.myAccess);
    mix(seed, n.user);
    mix(seed, n.virtualization);
    mix(seed, n.bot);
    mix(seed, n.place);
    mix(seed, n.agentVersion);
    mix(seed, n.connection);
    mix(seed, n.gpu);
    mix(seed, n.networks);
    mix(seed, n.org);
    mix(seed, n.sharedWithOrg);
    mix(seed, n.mountReadable);
    mix(seed, n.services);
    return seed;
}
