#pragma once
// The relay simulator: a loopback HTTP server that speaks the relay's wire over phones kept in
// local folders. Tests run it in-process; the arvex-sim program serves it for demos.
//
// Wire it serves (paths below the base URL):
//   GET  auth/login?native_challenge=C[&provider=P]  sign-in page, or a redirect to
//        <callback address>?code=X when logins are approved at once (arvex://signin unless
//        set otherwise: the relay chooses the address, the client must take any arvex: one)
//   GET  auth/native?code=X  + cookie arvex_native / __Host-arvex_native = verifier
//        checks the proof key, sets the cookies "arvex_session" and "arvex_refresh"
//   GET  auth/session?return_token=true   {"accessToken", "hasRefreshToken"}
//   POST auth/session                     refresh: {"accessToken", "hasRefreshToken"} or 401
//   DELETE auth/session                   sign-out: ends the session, clears the cookies
//   POST api/v1/tools/<name>              tool call with "Authorization: Bearer <JWT>"
//   GET/PUT transfer/<id>                 file bytes of an fs_read / fs_write address
//   POST v1/code {"code", "kind": "register"}     claims a pairing code: {"session": id}
//   GET  v1/register/session/<id>                 the enrollment's state (registration record)
//   POST v1/register/session/<id> {"network_id", "node_name", "replace"}   approves it
//   POST v1/register/session/<id>/deny            denies it
//        Enrollment refusals are plain-text sentences with the status (403 another user's or not
//        allowed, 404 unknown, 409 already decided, 410 cancelled by the device, 429 too many
//        wrong codes); a 422 is JSON {"error": "name_taken" | "name_offline" | "bad_network" |
//        "network_required", "suggested"?: name}, every value text.
//
// Tools besides the file tools: whoami, node_list, service_publish, service_delete, node_delete,
// node_access_list, org_members_list, org_audit_list, presence_subscribe, event_tail,
// event_unsubscribe. Each user has a personal organisation whose id is the user's id; a device
// without an organisation of its own belongs to its owner's. A caller sees the devices it owns,
// those of the organisations it belongs to, and those that list it in their access list.
//
// Trees of the file tools:
//   "node": N                 the phone's disk: Phone::disk. "/" is that folder; a relative
//                             path is read from it too ("Zinth/Inbox" == "/Zinth/Inbox").
//   "node": N, "storage": true  the phone's storage area: Phone::storage (refused when unset).
//   "share": S                a shared network folder registered with addShare().
// Entry paths in replies keep the form the caller used ("Zinth/Inbox/a" for "Zinth/Inbox",
// "/Zinth/Inbox/a" for "/Zinth/Inbox"). Every path is confined to its tree's folder: "..",
// and symbolic links that lead out of it, are refused.
//
// Every accessor is thread-safe; settings may change while the server runs and apply to the
// next request.

#include "sim/ToolError.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace arvexsim {

// How the transfer address of fs_read / fs_write is written.
enum class TransferURI {
    absolute,     // "http://127.0.0.1:PORT/transfer/ID"
    absolutePath, // "/transfer/ID"
    relativePath, // "transfer/ID"
};

struct TransferStyle {
    TransferURI uri = TransferURI::absolutePath;
    // true: the reply says "auth": "bearer" and the transfer demands the bearer token;
    // false: the unguessable address alone grants access.
    bool bearer = true;
    // true: a transfer GET answers a Range header as HTTP/1.1 says (206, or 416 past the end);
    // false: the header is ignored and the whole body comes with 200.
    bool ranges = true;
};

struct Phone {
    std::string id;                               // the node id
    std::filesystem::path disk;                   // folder standing for the phone's disk ("/")
    std::optional<std::filesystem::path> storage; // folder of the "storage" tree, if any
    // Absolute phone paths the phone lets the relay reach ("/sdcard/DCIM"); empty: everything.
    std::vector<std::string> allowRoots;
    std::optional<TransferStyle> transfers; // absent: Options::transfers
    bool offline = false;
    // The device record that node_list shows for the phone is made from these when the phone is
    // added and no device of that id exists yet; setNode() changes it afterwards.
    std::string name;  // empty: the id
    std::string owner; // empty: defaultUser
};

// The user that sign-ins and createSession() give by default.
inline constexpr const char* defaultUser = "sim-user";

// --- devices, users and organisations

struct User {
    std::string id;
    std::string email; // empty: not sent
    std::string name;  // empty: not sent
};

struct Network {
    std::string id;
    std::string name;
};

struct Org {
    std::string id;
    std::string name;
    std::vector<Network> networks; // where enrolled devices can be put
};

struct NodeService {
    std::string id; // empty: one is made up
    std::string title;
    std::string url;
    bool auth = false;
};

// Someone besides the owner who may use a device. Levels: "use", "root", "control", ...
struct NodeAccess {
    std::string user;
    std::string level = "use";
};

// A device as node_list shows it. Phones added with addPhone() get one of these made for them.
struct Node {
    std::string id;
    std::string name; // empty: the id
    std::string owner = defaultUser;
    std::string org;            // empty: the owner's personal organisation
    std::string os = "android"; // "android", "ios", "darwin", "linux", "windows"
    std::string hostname;       // empty: not sent
    std::string user;           // account name on the device; empty: not sent
    bool online = true;
    std::string onlineAt;   // ISO 8601; empty: set when it comes online
    std::string offlineAt;  // ISO 8601; empty: set when it goes offline
    std::string lastSeenAt; // ISO 8601; empty: kept up to date while online
    std::vector<NodeService> services;
    std::vector<NodeAccess> access; // the owner always has "control"
    std::string myAccess;           // forces the caller's "my_access"; empty: derived
    // Further fields sent as they are ("model", "platform", "gpu": {"kind"}, "tags", ...).
    nlohmann::json extra = nlohmann::json::object();
};

struct AuditEntry {
    std::string id;         // empty: made up
    std::string action;     // "node.delete", "fs.read", ...
    std::string actorId;    // empty: not sent
    std::string targetType; // empty: not sent (same for the two below)
    std::string targetId;
    std::string targetName;
    std::optional<bool> targetDeleted;
    std::optional<bool> ok;
    std::string code;                            // empty: not sent
    std::string createdAt;                       // ISO 8601; empty: now
    std::map<std::string, std::string> metadata; // "client_name": the acting program
};

// --- camera

// What a phone's camera does with a request file written to <folder>/.camera/request:
//   photo   writes <id>.jpg, growing from 0 bytes to the whole JPEG in `steps` writes
//   error   writes <id>.err holding `error`
//   silent  writes nothing (nobody is holding the phone)
// A request is noticed when it is written through fs_write (inline chunks or a transfer) or
// when its camera folder is listed; each capture id is answered once. The id must be a plain
// name (letters, digits, "-", "_"), else the request is ignored. Writing a request makes a
// missing .camera folder, as the phone's app keeps it ready.
// fs_write takes inline content too: "chunk" (text), "encoding" ("utf8" or "base64"), "done";
// chunks are collected until the one marked done, which puts the whole file in place.
enum class CameraMode { photo, error, silent };

struct Camera {
    CameraMode mode = CameraMode::photo;
    std::chrono::milliseconds delay{1000}; // from the request to the answer's first write
    std::string error = "Camera busy";
    int steps = 4;
    std::chrono::milliseconds stepInterval{100};
    int width = 640;
    int height = 480;
};

// --- enrollment

struct Enrollment {
    std::string id;   // empty: a fresh lower-case UUID
    std::string user; // who may decide it; empty: the first user to claim or read it
    std::string hostname = "new-phone";
    std::string platform = "android"; // also the os of the device it becomes
    std::string city = "Lisbon";
    std::string country = "PT";
    std::string suggestedName;   // empty: the hostname
    bool choiceRequired = false; // approval must name a network
    std::string code;            // a pairing code leading to it (valid 10 minutes); empty: none
};

struct EnrollmentState {
    std::string status;    // "waiting", "registered", "denied", "cancelled"
    std::string user;      // who it is bound to (empty until claimed or read)
    std::string nodeId;    // the device it became
    std::string network;   // the network chosen, if any
    std::string name;      // the device name it got
    bool replaced = false; // an offline device of that name was replaced
};

// Error bodies: {"error": {"code", "message", "call_id"}} or the same keys at the top level.
enum class ErrorForm { nested, flat };

// What a listing's "next" is, sent back as "offset" for the following page. Either way a folder
// that changes between pages neither skips nor repeats an entry that stayed: the simulator
// remembers where each position it handed out stands in name order.
enum class PagePositions {
    index, // the number of entries before the following page, as plain offset/limit APIs give it
    token, // a number meaningful only to the simulator, larger for each page it hands out
};

// Ways an answer can go wrong on the wire, after the request was read in full.
enum class WireFault {
    none,
    resetBeforeHeaders, // the connection is reset instead of any answer
    resetMidBody,       // 200 announcing `size` bytes; the connection is reset after half of them
    shortBody,          // 200 announcing `size` bytes; the connection closes in order after half
    stallMidBody,       // 200 announcing `size` bytes; half, then silence for `stall`, then a close
    hugeBody,           // 200 and a JSON object of `size` bytes, made as it is sent (never held)
};

// An answer forced on requests to a target. Target names: a tool name ("fs_list"), "auth/login",
// "auth/native", "auth/session", "transfer" (GET and PUT of transfer addresses), "v1/code", or
// "v1/register/session" (its GET, POST and deny).
// Effects apply in this order: delay, then drop, garbage, status+body, or wire (the first one
// set); with none of those the request is then served normally (a tool call's answer held back
// for `late`).
struct Fault {
    std::chrono::milliseconds delay{0}; // wait first; cut short when the simulator stops
    bool drop = false;                  // close the connection without any answer
    bool garbage = false;               // answer 200 with a body that is not JSON
    int status = 0;                     // non-zero: answer with this status and body
    std::string body;
    std::string contentType = "application/json";
    WireFault wire = WireFault::none;
    std::uint64_t size = 64 * 1024;     // bytes the wire fault's answer announces
    std::chrono::milliseconds stall{0}; // stallMidBody: how long it stays silent; cut short on stop
    // A tool call answered at once and its answer held this long before it is sent (a slow
    // network's answer, made before the client's next change); cut short on stop.
    std::chrono::milliseconds late{0};

    // A 200 whose body is a JSON object holding arrays nested `depth` deep.
    static Fault nested(int depth);

    std::string method; // only requests with this method ("GET", "PUT"); empty: any
    std::string path;   // only this phone path (the tool's "path", the transfer's file); empty: any
    int times = -1;     // how many matching requests it applies to; -1: all
};

// Header names compare without regard to case.
struct HeaderNameLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

// One request as it arrived.
struct RecordedRequest {
    std::string method;
    std::string path; // "/api/v1/tools/fs_list"
    std::multimap<std::string, std::string> query;
    std::multimap<std::string, std::string, HeaderNameLess> headers;
    std::string tool;         // tool name for tool calls, else empty
    nlohmann::json arguments; // the tool call's JSON body (null when not a tool call or unreadable)

    // The first value of a header, or empty text.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const { return headers.count(name) > 0; }
};

struct Cookie {
    std::string name;
    std::string value;
};

// A tool call as a handler sees it.
struct ToolCall {
    std::string tool;
    nlohmann::json arguments; // always an object
    std::string user;         // the signed-in user of the bearer token
    std::string client;       // the X-Arvex-Client header, or empty
};

// Answers a tool call with its record (before the optional envelope), or throws ToolError.
using ToolHandler = std::function<nlohmann::json(const ToolCall&)>;

class Simulator {
  public:
    struct Options {
        std::vector<Phone> phones;
        std::chrono::seconds tokenLifetime{std::chrono::minutes(15)};
        std::chrono::seconds refreshLifetime{std::chrono::hours(24 * 30)};
        // Key of the access tokens' HMAC; empty: a fresh random key per simulator.
        std::string signingSecret;
        // auth/login redirects to the arvex: callback at once instead of showing a page.
        bool approveLogins = false;
        // Where the sign-in returns to the app; "?code=X" (or "&code=X" after a query) is added.
        std::string callbackAddress = "arvex://signin";
        TransferStyle transfers;
        // Source of the time written into and checked against tokens; empty: the system clock.
        std::function<std::chrono::system_clock::time_point()> clock;
        // Every request is kept for requests() and toolCalls(). A simulator that serves for
        // hours turns this off: it then only counts them (toolCallCount, transferCount).
        bool keepRequests = true;
    };

    Simulator();
    explicit Simulator(Options options);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Serves 127.0.0.1 on the port (0 picks a free one; restarting with port() reuses it).
    // Throws std::runtime_error when the port cannot be bound.
    void start(int port = 0);
    // Ends delays and transfers in flight, closes the listener and waits for the workers.
    // Sessions, phones, faults and records survive a restart.
    void stop();
    bool isRunning() const;
    int port() const;
    std::string baseURL() const; // "http://127.0.0.1:PORT/"

    // Phones and trees.
    void addPhone(const std::string& id, const std::filesystem::path& disk);
    void addPhone(Phone phone); // replaces a phone with the same id
    void removePhone(const std::string& id);
    // A phone's or any device's connection: node_list shows it, file tools refuse an offline
    // phone, and presence subscribers get an "online" or "offline" event.
    void setOffline(const std::string& id, bool offline);
    void setAllowRoots(const std::string& id, std::vector<std::string> roots);
    void setStorage(const std::string& id, std::optional<std::filesystem::path> storage);
    void setTransferStyle(const std::string& id, TransferStyle style);
    void setTransferStyle(TransferStyle style); // the default of phones without their own
    void addShare(const std::string& network, const std::filesystem::path& dir);

    // Devices, users and organisations.
    void addUser(User user); // replaces; a user's personal organisation is made too
    void addOrg(Org org);    // replaces the name and networks; members stay
    void addMember(const std::string& org, const std::string& user, const std::string& role = "member");
    void addNetwork(const std::string& org, Network network); // org may be a personal one (user id)
    // Adds or replaces a device; a new one is announced to presence subscribers ("added").
    void setNode(Node node);
    std::optional<Node> node(const std::string& id) const;
    std::vector<Node> nodes() const;
    // Removes a device (and the phone of that id), announcing "removed".
    void removeNode(const std::string& id);
    // node_list sends the values every listed device shares once, under "common".
    void setNodeListCommon(bool on);
    // node_access_list answers {"node_access": {"entries": [...]}} instead of {"entries": [...]}.
    void setNodeAccessNested(bool on);
    void addAuditEntry(const std::string& org, AuditEntry entry);
    std::vector<AuditEntry> auditEntries(const std::string& org) const; // oldest first
    // Tells presence subscribers that a device came or went ("online", "offline", "added",
    // "removed", ...) without changing it; a waiting event_tail answers at once.
    void emitPresence(const std::string& node, const std::string& kind = "online");

    // Camera of a phone (every phone starts with a default Camera: photo mode).
    void setCamera(const std::string& phone, Camera camera);
    // Capture ids the phone's camera received, in order.
    std::vector<std::string> cameraRequests(const std::string& phone) const;

    // Enrollment. Returns the session id.
    std::string addEnrollment(Enrollment enrollment);
    // Another pairing code for a session; empty code: a random one. Returns the code.
    std::string addEnrollmentCode(const std::string& session, std::string code = {},
                                  std::chrono::seconds lifetime = std::chrono::minutes(10));
    // The device gave up: the session answers 410 from now on.
    void cancelEnrollment(const std::string& session);
    // Throws std::invalid_argument for an unknown session.
    EnrollmentState enrollment(const std::string& session) const;

    // Session.
    void setApproveLogins(bool approve);
    void setCallbackAddress(std::string address);
    void setTokenLifetime(std::chrono::seconds lifetime);
    // A signed-in session made without the browser sign-in: the cookies to put in a client's
    // store (for the host 127.0.0.1, path "/").
    std::vector<Cookie> createSession(const std::string& user = defaultUser);
    // Ends every session: access tokens, session and refresh cookies stop working.
    void revokeSessions();
    // Ends only the session cookies: GET auth/session then gives no token but says a refresh
    // token exists, so the client must POST.
    void expireSessionCookies();
    // A signed access token of the given lifetime (may be negative) for a fresh session.
    std::string mintAccessToken(std::chrono::seconds lifetime, const std::string& user = defaultUser);

    // Tool replies.
    void setEnvelope(bool on);                          // every tool
    void setEnvelope(const std::string& tool, bool on); // one tool (wins over every-tool)
    void setErrorForm(ErrorForm form);
    // Each page of a listing comes out in a random order instead of sorted by name (the pages
    // still split the folder in name order).
    void setShuffleListings(bool on);
    void setPagePositions(PagePositions form);
    // A fault: fs_list ignores "offset" and answers every call with the first page.
    void setIgnorePagePositions(bool on);
    // Runs after each fs_list page is made and before it is sent, without any simulator lock
    // held, with the call's arguments: a test changes the phone between pages. Empty: none.
    void setAfterListingPage(std::function<void(const nlohmann::json& arguments)> hook);
    // Adds or replaces a tool. Handlers run without any simulator lock held.
    void setTool(const std::string& name, ToolHandler handler);

    // Faults.
    void injectFault(const std::string& target, Fault fault);
    // Transfer GETs send their first `after` bytes of the file, then wait until the hold is lifted
    // (nothing) or the simulator stops. Only bytes at positions from `after` on wait.
    void holdTransfers(std::optional<std::uint64_t> after);
    void clearFaults(const std::string& target);
    void clearFaults();
    // The next `count` requests to a path starting with `pathPrefix` that arrive on a
    // kept-alive connection that already served one are answered by resetting the connection,
    // unread (clearFaults() cancels what is left).
    void resetReusedConnections(int count, const std::string& pathPrefix = "/");
    // How many connections were reset that way so far.
    int reusedConnectionsReset() const;

    // Records (copies).
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> toolCalls(const std::string& tool) const;
    int tokenExchanges() const; // GET and POST of auth/session
    void clearRecords();        // requests, their counts and the token-exchange count
    // Counted whether or not requests are kept: calls of a tool, and requests with a method to
    // transfer addresses.
    std::size_t toolCallCount(const std::string& tool) const;
    std::size_t transferCount(const std::string& method) const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

} // namespace arvexsim
