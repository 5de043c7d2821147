// Enrollment: a device waiting to join is a registration session; a user reaches it by a
// pairing code (POST v1/code) or by its id, reads it, then approves it into one of the
// organisations the user runs, or denies it. Refusals are short plain-text sentences, except
// name and network problems (422), which are JSON objects of text values.

#include "sim/Crypto.hpp"
#include "sim/SimulatorImpl.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace arvexsim {

namespace {

// A user's first five wrong codes within the window are answered 404; the next claim gets 429
// without its code being looked up.
constexpr std::size_t wrongCodesAllowed = 5;
constexpr auto wrongCodeWindow = std::chrono::minutes(1);
constexpr std::size_t longestName = 63;

// A refusal of an enrollment request. With a body it goes out as JSON, else as the text.
struct Refusal {
    int status;
    std::string message;
    // Null marks a text refusal: serve tests this member to choose between message as plain text
    // and body as JSON.
    nlohmann::json body = nullptr;
};

// Unwinds out of the handler to the catch in serve, releasing the handler's lock on the way. Since
// it doesn't return, callers can use an iterator right after the check that refuses end().
[[noreturn]] void refuse(int status, std::string message) {
    throw Refusal{status, std::move(message)};
}

// The "suggested" member is present just when there is a free name to offer, so the network
// refusals and "bad_name" go out without it.
[[noreturn]] void refuseName(const std::string& error, const std::string& message, const std::string& suggested = {}) {
    nlohmann::json body = {{"error", error}, {"message", message}};
    if (!suggested.empty()) body["suggested"] = suggested;
    throw Refusal{422, message, std::move(body)};
}

// Registration ids are stored and looked up in lower case, so a caller may write them either way.
// The cast to unsigned char matters because std::tolower is undefined for a negative char.
std::string lower(std::string text) {
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Codes are stored in upper case by addEnrollmentCode and raised again by handleClaim, so "ab2c"
// claims the code "AB2C".
std::string upper(std::string text) {
    for (auto& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string newUUID() {
    auto bytes = crypto::randomBytes(16);
    // Sets the version and variant bits of a random (version 4) UUID: the high half of byte 6
    // becomes 4, so 0xab turns into 0x4b, and the top two bits of byte 8 become 10, so 0xff turns
    // into 0xbf.
    bytes[6] = static_cast<char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<char>((bytes[8] & 0x3f) | 0x80);
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // A hyphen goes in before bytes 4, 6, 8 and 10, which gives hex groups of 8, 4, 4, 4 and
        // 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        char hex[3];
        // Without the cast a negative char would widen to eight hex digits, and the buffer would
        // keep the leading "ff" instead of the byte's own two.
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(bytes[i]));
        out += hex;
    }
    return out;
}

// Four characters from an alphabet of 32. As 256 is a multiple of 32, the remainder favours no
// letter; byte 33, for example, gives index 1, "B".
std::string newCode() {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string code;
    for (unsigned char byte : crypto::randomBytes(4))
        code += alphabet[byte % alphabet.size()];
    return code;
}

// Records the request, applies faults and the bearer check, then runs `handle`, turning its
// refusals into answers.
template <class Handle>
void serve(Simulator::Impl& impl, const httplib::Request& request, httplib::Response& response, const char* target,
           Handle handle) {
    // Parsing is told not to throw: text that isn't JSON becomes null, so the request is still
    // recorded and gets its 400 further down, after the bearer check.
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_discarded()) body = nullptr;
    impl.record(request, {}, body);
    // A fault that applies ends the request here, before the bearer check and before the handler
    // can change a registration.
    if (impl.applyFault(target, request, {}, response)) return;
    try {
        auto user = impl.authenticate(request);
        // An empty body passes and reaches the handler as an empty object, so a GET or a bare deny
        // needs none. A body that is an array, or the text null, is refused.
        if (!request.body.empty() && !body.is_object()) refuse(400, "The request must be a JSON object.");
        impl.sendJSON(response, 200, handle(user, body.is_object() ? body : nlohmann::json::object()));
    } catch (const Refusal& refusal) {
        if (refusal.body.is_null()) {
            response.status = refusal.status;
            response.set_content(refusal.message, "text/plain; charset=utf-8");
        } else {
            impl.sendJSON(response, refusal.status, refusal.body);
        }
    } catch (const ToolError& error) {
        impl.sendError(response, error);
    }
}

// Under `mutex`: the session of an id, bound to `user` if nobody holds it yet.
Simulator::Impl::EnrollmentRecord& sessionFor(Simulator::Impl& impl, const std::string& id, const std::string& user) {
    // The returned reference points into the enrollments map, so it may be used just as long as
    // the caller holds the mutex.
    auto it = impl.enrollments.find(lower(id));
    if (it == impl.enrollments.end()) refuse(404, "There’s no registration " + id + ".");
    auto& record = it->second;
    // Binding comes before the ownership check, so the first user to read, approve or deny an
    // unheld session by its id keeps it, even if the handler then refuses for another reason.
    // Anyone else gets 403 from then on.
    if (record.state.user.empty()) record.state.user = user;
    if (record.state.user != user) refuse(403, "This registration belongs to another user.");
    return record;
}

// A missing key, null and "" all come back as the empty string, which callers take as "not given";
// a value of another type is a 400.
std::string optionalText(const nlohmann::json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return {};
    if (!it->is_string()) refuse(400, std::string("\"") + key + "\" must be text.");
    return it->get<std::string>();
}

} // namespace

// The id pattern stops at a slash, so a path ending in "/deny" can't be taken for an approval. The
// captured id is what the handlers read as matches[1].
void Simulator::Impl::installEnrollment() {
    auto& http = server.server();
    http.Post("/v1/code", [this](const auto& rq, auto& rs) { handleClaim(rq, rs); });
    http.Get("/v1/register/session/([^/]+)", [this](const auto& rq, auto& rs) { handleRegistration(rq, rs); });
    http.Post("/v1/register/session/([^/]+)", [this](const auto& rq, auto& rs) { handleApprove(rq, rs); });
    http.Post("/v1/register/session/([^/]+)/deny", [this](const auto& rq, auto& rs) { handleDeny(rq, rs); });
}

// Trades a code for a session id and binds the session to the user; the client then goes on with
// that id. Malformed requests are refused before the failure list is touched, so they don't count
// as wrong codes.
void Simulator::Impl::handleClaim(const httplib::Request& request, httplib::Response& response) {
    serve(*this, request, response, "v1/code", [&](const std::string& user, const nlohmann::json& body) {
        auto code = upper(optionalText(body, "code"));
        auto kind = optionalText(body, "kind");
        if (code.empty()) refuse(400, "Send the code to claim.");
        if (!kind.empty() && kind != "register") refuse(400, "Codes of the kind " + kind + " don’t exist.");

        std::lock_guard lock(mutex);
        auto& failures = failedClaims[user];
        // Failures are appended in clock order, so the oldest is at the front and the loop can
        // stop at the first recent one. Each counts for a minute of its own: one made at second 0
        // is gone at second 60.
        while (!failures.empty() && failures.front() + wrongCodeWindow <= clock())
            failures.pop_front();
        // Stands before the lookup, so even a right code is refused while the limit holds. The
        // refused try isn't added to the list, so trying again doesn't lengthen the wait.
        if (failures.size() >= wrongCodesAllowed) refuse(429, "Too many wrong codes. Wait a minute and try again.");

        auto it = codes.find(code);
        EnrollmentRecord* session = nullptr;
        // A code still works at the very moment it expires, and just while its session is waiting;
        // once that is approved, denied or cancelled, the code counts as unknown.
        if (it != codes.end() && it->second.expires >= clock()) {
            auto found = enrollments.find(it->second.session);
            if (found != enrollments.end() && found->second.state.status == "waiting") session = &found->second;
        }
        if (!session) {
            // A code that has expired or lost its session is dropped here. The answer is the same
            // as for a code that never existed, and both count as a failure.
            if (it != codes.end()) codes.erase(it);
            failures.push_back(clock());
            refuse(404, "unknown or expired code");
        }
        // The code is left in place and no failure is counted, so the rightful user can still
        // claim it.
        if (!session->state.user.empty() && session->state.user != user)
            refuse(403, "This code belongs to another user’s registration.");
        session->state.user = user;
        // Copied first, because erasing the code destroys the entry that `it` points to.
        auto id = it->second.session;
        codes.erase(it); // a code leads to its session once
        return nlohmann::json{{"session", id}};
    });
}

// Reading stays possible after approval or denial, so a client can follow the status here; a
// cancelled registration answers 410.
void Simulator::Impl::handleRegistration(const httplib::Request& request, httplib::Response& response) {
    std::string id = request.matches[1];
    serve(*this, request, response, "v1/register/session", [&](const std::string& user, const nlohmann::json&) {
        std::lock_guard lock(mutex);
        auto& record = sessionFor(*this, id, user);
        const auto& e = record.enrollment;
        const auto& state = record.state;
        if (state.status == "cancelled") refuse(410, "The device cancelled this registration.");

        auto choices = nlohmann::json::array();
        auto add = [&](const OrgRecord& org) {
            auto networks = nlohmann::json::array();
            for (const auto& network : org.org.networks)
                networks.push_back({{"id", network.id}, {"name", network.name}});
            choices.push_back({{"id", org.org.id}, {"name", org.org.name}, {"networks", std::move(networks)}});
        };
        // Must come before orgs.at, which throws if the user has no organisation yet. A user's own
        // organisation is keyed by the user's id; it goes first and the loop below skips it.
        ensureUser(user);
        add(orgs.at(user));
        for (const auto& [orgID, org] : orgs)
            if (orgID != user && runsOrg(orgID, user)) add(org);

        nlohmann::json reply = {{"hostname", e.hostname},
                                {"platform", e.platform},
                                {"city", e.city},
                                {"country", e.country},
                                {"suggested_name", e.suggestedName},
                                {"choice_required", e.choiceRequired},
                                {"orgs", std::move(choices)},
                                {"status", state.status}};
        if (!state.nodeId.empty()) reply["node_id"] = state.nodeId;
        return reply;
    });
}

// Checks everything before it changes any node: session state, then network, then name. One lock
// covers the whole of it, so two approvals can't both find the session waiting or the name free.
void Simulator::Impl::handleApprove(const httplib::Request& request, httplib::Response& response) {
    std::string id = request.matches[1];
    serve(*this, request, response, "v1/register/session", [&](const std::string& user, const nlohmann::json& body) {
        auto networkID = optionalText(body, "network_id");
        auto name = optionalText(body, "node_name");
        bool replace = false;
        if (auto it = body.find("replace"); it != body.end() && !it->is_null()) {
            if (!it->is_boolean()) refuse(400, "\"replace\" must be true or false.");
            replace = it->get<bool>();
        }

        std::lock_guard lock(mutex);
        auto& record = sessionFor(*this, id, user);
        auto& state = record.state;
        const auto& e = record.enrollment;
        if (state.status == "cancelled") refuse(410, "The device cancelled this registration.");
        // Cancelled was answered above, so what is left besides waiting is denied or registered,
        // and the message needs to tell just those two apart.
        if (state.status != "waiting")
            refuse(409,
                   "This registration was already " + std::string(state.status == "denied" ? "denied." : "approved."));

        ensureUser(user);
        // Without a network id the device joins the user's own organisation, whose key is the
        // user's id.
        std::string org = user;
        std::optional<Network> network;
        if (!networkID.empty()) {
            // Searches all organisations, not just those the user runs, so a network elsewhere
            // gets a 403 and an id that exists nowhere gets the 422.
            for (const auto& [orgID, candidate] : orgs) {
                for (const auto& n : candidate.org.networks) {
                    if (n.id != networkID) continue;
                    if (!runsOrg(orgID, user)) refuse(403, "You can’t add devices to " + candidate.org.name + ".");
                    org = orgID;
                    network = n;
                }
                if (network) break;
            }
            if (!network) refuseName("bad_network", "There’s no network " + networkID + ".");
        } else if (e.choiceRequired) {
            refuseName("network_required", "Choose a network for this device.");
        }

        if (name.empty()) name = e.suggestedName;
        if (name.empty() || name.size() > longestName)
            refuseName("bad_name", "Give the device a name of 1 to 63 characters.");
        // Names need to be unique within the target organisation, ignoring case: "Pixel" clashes
        // with "pixel" there but not with one in another organisation.
        auto sameName = [&](const std::string& candidate) {
            return std::find_if(nodes.begin(), nodes.end(), [&](const auto& entry) {
                return orgOf(entry.second) == org && lower(entry.second.name) == lower(candidate);
            });
        };
        if (auto clash = sameName(name); clash != nodes.end()) {
            std::string suggested;
            // Takes the first free number from 2 up: with "phone" and "phone-2" in use, it
            // suggests "phone-3".
            for (int n = 2; suggested.empty(); ++n)
                if (sameName(name + "-" + std::to_string(n)) == nodes.end()) suggested = name + "-" + std::to_string(n);
            // Tested before `replace`, so a connected device is never pushed out; `replace` works
            // on an offline one.
            if (clash->second.online)
                refuseName("name_taken", "A connected device is already called " + name + ".", suggested);
            if (!replace) refuseName("name_offline", "An offline device is already called " + name + ".", suggested);
            dropNode(clash->first);
            state.replaced = true;
        }

        Node node;
        node.id = "node-" + crypto::randomID(6);
        node.name = name;
        node.owner = user;
        // A node in its owner's own organisation carries an empty org rather than the user's id.
        // The audit call below still needs the real key, so it uses `org`.
        node.org = org == user ? "" : org;
        node.os = lower(e.platform);
        node.hostname = e.hostname;
        node.extra["platform"] = e.platform;
        // The nested braces make an array holding one object, not an array of pairs.
        if (network) node.extra["networks"] = nlohmann::json::array({{{"id", network->id}, {"name", network->name}}});
        putNode(node);

        AuditEntry entry;
        entry.action = "node.enroll";
        entry.actorId = user;
        entry.targetType = "node";
        entry.targetId = node.id;
        entry.targetName = name;
        entry.ok = true;
        audit(org, std::move(entry));

        // The outcome is written under the same lock as the node, so enrollment() shows either a
        // waiting session or one with its node id, network and name filled in.
        state.status = "registered";
        state.nodeId = node.id;
        state.network = network ? network->id : "";
        state.name = name;
        return nlohmann::json{{"status", "registered"}, {"node_id", node.id}};
    });
}

// Denying twice gives the same answer twice; an approved or cancelled registration can't be denied
// any more.
void Simulator::Impl::handleDeny(const httplib::Request& request, httplib::Response& response) {
    std::string id = request.matches[1];
    serve(*this, request, response, "v1/register/session", [&](const std::string& user, const nlohmann::json&) {
        std::lock_guard lock(mutex);
        auto& state = sessionFor(*this, id, user).state;
        if (state.status == "cancelled") refuse(410, "The device cancelled this registration.");
        if (state.status == "registered") refuse(409, "This registration was already approved.");
        state.status = "denied";
        return nlohmann::json{{"status", "denied"}};
    });
}

// --- Simulator

std::string Simulator::addEnrollment(Enrollment enrollment) {
    // Lower case here is what lets the other lookups, which lower the id they are given, find the
    // record.
    enrollment.id = enrollment.id.empty() ? newUUID() : lower(enrollment.id);
    if (enrollment.suggestedName.empty()) enrollment.suggestedName = enrollment.hostname;
    auto id = enrollment.id;
    auto code = enrollment.code;
    {
        std::lock_guard lock(impl_->mutex);
        if (!enrollment.user.empty()) impl_->ensureUser(enrollment.user);
        EnrollmentState state;
        state.status = "waiting";
        state.user = enrollment.user;
        // An id that is already registered gets a fresh waiting record in place of the old one.
        // `enrollment` is moved from here, which is why id and code were copied out above.
        impl_->enrollments[id] = Impl::EnrollmentRecord{std::move(enrollment), std::move(state)};
    }
    // Called after the block has ended, since addEnrollmentCode locks the same mutex itself.
    if (!code.empty()) addEnrollmentCode(id, code);
    return id;
}

// Returns the code in the upper-case form it is stored under. Adding a code that already exists
// points it at the new session with a new lifetime.
std::string Simulator::addEnrollmentCode(const std::string& session, std::string code, std::chrono::seconds lifetime) {
    code = code.empty() ? newCode() : upper(code);
    std::lock_guard lock(impl_->mutex);
    if (!impl_->enrollments.count(lower(session))) throw std::invalid_argument("no registration " + session);
    impl_->codes[code] = Impl::PairingCode{lower(session), impl_->clock() + lifetime};
    return code;
}

// Changes a waiting session and leaves a finished one as it is. Its codes stay in the map until a
// claim finds the session no longer waiting and drops the code it used.
void Simulator::cancelEnrollment(const std::string& session) {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->enrollments.find(lower(session));
    if (it == impl_->enrollments.end()) throw std::invalid_argument("no registration " + session);
    if (it->second.state.status == "waiting") it->second.state.status = "cancelled";
}

// Hands out a copy made under the lock, so the caller's state doesn't follow later changes.
EnrollmentState Simulator::enrollment(const std::string& session) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->enrollments.find(lower(session));
    if (it == impl_->enrollments.end()) throw std::invalid_argument("no registration " + session);
    return it->second.state;
}

} // namespace arvexsim
