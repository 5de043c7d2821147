#pragma once
// The simulator's state and request handlers, shared by the Simulator*.cpp files:
//   Simulator.cpp           lifecycle, settings, records, faults, error bodies
//   SimulatorSession.cpp    sign-in, cookies, access tokens
//   SimulatorTools.cpp      the tool endpoint and its dispatch table
//   SimulatorFiles.cpp      the file tools
//   SimulatorTransfers.cpp  transfer GET and PUT
//   SimulatorDevices.cpp    users, organisations, devices and their tools
//   SimulatorOrg.cpp        members, audit log and presence events
//   SimulatorEnrollment.cpp pairing codes and registration sessions
//   SimulatorCamera.cpp     the phones' cameras
//
// One mutex guards all mutable state. Handlers copy what they need under it and do every file
// or network operation without it, so a slow request never holds up another.

#include "sim/ConfinedFolder.hpp"
#include "sim/ConnectionDrop.hpp"
#include "sim/FolderCache.hpp"
#include "sim/Scheduler.hpp"
#include "sim/Simulator.hpp"
#include "sim/TestServer.hpp"
#include "sim/TokenSigner.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

namespace arvexsim {

// Partial uploads live next to their target under this prefix until they are complete.
inline constexpr std::string_view uploadPrefix = ".arvex-upload-";

// Removes partial uploads that a simulator ended mid-upload left anywhere below `folder`.
void removeStaleUploads(const std::filesystem::path& folder);

struct Simulator::Impl {
    using Clock = std::chrono::system_clock;

    explicit Impl(Options options);

    // --- fixed at construction
    TestServer server;
    TokenSigner signer;
    std::function<Clock::time_point()> clock;
    const bool keepRequests;

    // --- stop signal: wakes delays and ends transfers in flight
    std::mutex stopMutex;
    std::condition_variable stopSignal;
    std::atomic<bool> stopping{false};
    // Waits up to `delay`; false when the simulator started stopping first.
    bool sleep(std::chrono::milliseconds delay);
    // Transfer GETs wait here before sending bytes at or past the hold; guarded by stopMutex.
    std::optional<std::uint64_t> transferHold;
    // Waits until bytes up to `end` may go; false when the simulator started stopping first.
    bool passHold(std::uint64_t end);

    // --- state guarded by `mutex`
    struct Session {
        std::string user;
        std::string refreshToken;
        Clock::time_point refreshExpires;
        bool cookieValid = true; // the session cookie still stands for the session
        bool revoked = false;
    };
    struct PendingLogin {
        std::string challenge;
        Clock::time_point expires;
    };
    // Where a transfer address leads. Resolved again when the bytes move.
    struct Transfer {
        bool write = false;
        bool bearer = true;
        std::string phone;   // the node, or empty for a share
        std::string network; // the share, or empty
        bool storage = false;
        std::string path; // the phone path as the tool call gave it
        Clock::time_point expires;
    };
    struct FaultEntry {
        std::string target;
        Fault fault;
    };

    mutable std::mutex mutex;
    std::chrono::seconds tokenLifetime;
    std::chrono::seconds refreshLifetime;
    bool approveLogins;
    std::string callbackAddress;
    TransferStyle defaultTransfers;
    std::map<std::string, Phone> phones;
    std::map<std::string, std::filesystem::path> shares;
    std::map<std::string, Session> sessions;          // by session id
    std::map<std::string, std::string> refreshTokens; // refresh token -> session id
    std::map<std::string, PendingLogin> logins;       // by code
    std::map<std::string, Transfer> transfers;        // by id
    // fs_write with inline chunks: the hidden file collecting them, by tree and phone path.
    std::map<std::string, std::filesystem::path> pendingWrites;
    std::map<std::string, ToolHandler> tools;
    bool envelopeAll = false;
    std::map<std::string, bool> envelope;
    ErrorForm errorForm = ErrorForm::nested;
    bool shuffleListings = false;
    PagePositions pagePositions = PagePositions::index;
    bool ignorePagePositions = false;
    std::function<void(const nlohmann::json&)> afterListingPage;
    // Where each position handed out stands: the listing it belongs to and the key of the entry
    // its page ended with. Only the newest are kept.
    struct PageMark {
        std::string listing;
        std::string after;
    };
    std::map<std::int64_t, PageMark> tokenMarks;                            // by token
    std::map<std::pair<std::string, std::int64_t>, std::string> indexMarks; // by listing, index
    std::deque<std::pair<std::string, std::int64_t>> indexMarkOrder;
    std::int64_t nextPageToken = 100003;
    // Thread-safe on its own, and not guarded by `mutex`: listings read the disk through it.
    FolderCache folders{std::string(uploadPrefix)};
    std::vector<FaultEntry> faults;
    std::vector<RecordedRequest> records;
    std::map<std::string, std::size_t> toolCallCounts;
    std::map<std::string, std::size_t> transferCounts; // by method
    int tokenExchanges = 0;
    std::uint64_t nextCall = 1;

    // devices and organisations
    struct OrgRecord {
        Org org;
        std::vector<std::pair<std::string, std::string>> members; // user, role; in order of joining
        std::vector<AuditEntry> audit;                            // oldest first
    };
    struct Subscription {
        std::string user;
        std::string org;
        std::string owner; // "any" or a user id
        std::deque<nlohmann::json> events;
    };
    std::map<std::string, User> users;
    std::map<std::string, OrgRecord> orgs;
    std::map<std::string, Node> nodes;
    std::map<std::string, Subscription> subscriptions;
    std::condition_variable presenceSignal; // with `mutex`: an event arrived or the simulator stops
    std::uint64_t nextEvent = 1;
    bool nodeListCommon = false;
    bool nodeAccessNested = false;

    // enrollment
    struct EnrollmentRecord {
        Enrollment enrollment;
        EnrollmentState state;
    };
    struct PairingCode {
        std::string session;
        Clock::time_point expires;
    };
    std::map<std::string, EnrollmentRecord> enrollments;               // by session id
    std::map<std::string, PairingCode> codes;                          // by upper-case code
    std::map<std::string, std::deque<Clock::time_point>> failedClaims; // by user

    // cameras
    std::map<std::string, Camera> cameras;                    // by phone; absent: a default Camera
    std::map<std::string, std::vector<std::string>> captures; // capture ids by phone
    std::set<std::string> answeredRequests;                   // camera folder + "\n" + capture id
    Scheduler cameraWork;

    // --- routes (Simulator*.cpp)
    void installRoutes();
    void installTools();

    // --- records and faults (Simulator.cpp)
    void record(const httplib::Request& request, std::string tool = {}, nlohmann::json arguments = nullptr);
    // Applies the first matching fault; true when it answered (or dropped) the request itself.
    // A fault that only holds the answer back tells `late` how long (tool calls only).
    bool applyFault(const std::string& target, const httplib::Request& request, const std::string& path,
                    httplib::Response& response, std::chrono::milliseconds* late = nullptr);
    // Answers with fault.wire: a reset, or a 200 whose body breaks off, stalls or never ends.
    void answerBadly(const Fault& fault, const httplib::Request& request, httplib::Response& response);
    // Waits out `stall`, or until the client closes the connection or the simulator stops.
    void stallUnlessClosed(std::chrono::milliseconds stall, ConnectionPorts ports);
    std::string nextCallID();
    void sendError(httplib::Response& response, const ToolError& error, const std::string& callID = {});
    void sendJSON(httplib::Response& response, int status, const nlohmann::json& body);

    // --- session (SimulatorSession.cpp)
    void handleLogin(const httplib::Request& request, httplib::Response& response);
    void handleNative(const httplib::Request& request, httplib::Response& response);
    void handleSessionGet(const httplib::Request& request, httplib::Response& response);
    void handleSessionRefresh(const httplib::Request& request, httplib::Response& response);
    void handleSessionDelete(const httplib::Request& request, httplib::Response& response);
    // The signed-in user of a request's bearer token; throws ToolError 401 otherwise.
    std::string authenticate(const httplib::Request& request);
    std::string newSession(const std::string& user); // under `mutex`; returns the id
    std::string mintToken(const std::string& sessionID, const std::string& user, std::chrono::seconds lifetime);
    void setSessionCookies(httplib::Response& response, const std::string& sessionID, const std::string& refresh);

    // --- devices (SimulatorDevices.cpp); helpers marked "under `mutex`" expect it held
    std::string now() const;                   // the clock as ISO 8601 text
    void ensureUser(const std::string& id);    // under `mutex`: the user and its personal org
    std::string orgOf(const Node& node) const; // the organisation a device belongs to
    std::string roleIn(const std::string& org, const std::string& user) const; // under `mutex`; empty: none
    bool runsOrg(const std::string& org, const std::string& user) const;       // under `mutex`
    bool canSee(const Node& node, const std::string& user) const;              // under `mutex`
    std::string accessOf(const Node& node, const std::string& user) const;     // under `mutex`
    bool canManage(const Node& node, const std::string& user) const;           // under `mutex`
    // Under `mutex`: adds or replaces a device, keeping a phone of that id in step.
    void putNode(Node node);
    // Under `mutex`: adds or replaces a phone, making its device record when there is none.
    void putPhone(Phone phone);
    void setOnline(Node& node, bool online);                  // under `mutex`
    void dropNode(std::string id);                            // under `mutex`; a copy: callers pass keys it erases
    void announce(const Node& node, const std::string& kind); // under `mutex`: presence event
    void audit(const std::string& org, AuditEntry entry);     // under `mutex`
    AuditEntry auditOf(const ToolCall& call, std::string action) const;
    nlohmann::json nodeRecord(const Node& node, const std::string& user, bool full) const; // under `mutex`
    nlohmann::json whoami(const ToolCall& call);
    nlohmann::json nodeList(const ToolCall& call);
    nlohmann::json servicePublish(const ToolCall& call);
    nlohmann::json serviceDelete(const ToolCall& call);
    nlohmann::json nodeDelete(const ToolCall& call);
    nlohmann::json nodeAccessList(const ToolCall& call);

    // --- organisations (SimulatorOrg.cpp)
    nlohmann::json orgMembersList(const ToolCall& call);
    nlohmann::json orgAuditList(const ToolCall& call);
    nlohmann::json presenceSubscribe(const ToolCall& call);
    nlohmann::json eventTail(const ToolCall& call);
    nlohmann::json eventUnsubscribe(const ToolCall& call);

    // --- enrollment (SimulatorEnrollment.cpp)
    void installEnrollment();
    void handleClaim(const httplib::Request& request, httplib::Response& response);
    void handleRegistration(const httplib::Request& request, httplib::Response& response);
    void handleApprove(const httplib::Request& request, httplib::Response& response);
    void handleDeny(const httplib::Request& request, httplib::Response& response);

    // --- camera (SimulatorCamera.cpp)
    // A request file was written or its folder listed: answer it unless that capture was seen.
    void noticeCameraRequest(const std::string& phone, const std::filesystem::path& requestFile);

    // --- tools (SimulatorTools.cpp)
    void handleTool(const httplib::Request& request, httplib::Response& response);

    // --- files (SimulatorFiles.cpp)
    // The tree a file tool's arguments name; checks the phone is known, online, and allows it.
    struct Tree {
        ConfinedFolder folder;
        std::string phone;   // empty for a share
        std::string network; // empty for a node tree
        bool storage = false;
        std::vector<std::string> allowRoots; // only for the disk
        TransferStyle transfers;
    };
    Tree treeOf(const nlohmann::json& arguments);
    Tree treeOf(const Transfer& transfer);
    // Resolves a phone path in a tree, applying the phone's allowed roots.
    std::filesystem::path resolve(const Tree& tree, const std::string& path, bool followLast = true);
    nlohmann::json fsList(const ToolCall& call);
    nlohmann::json fsStat(const ToolCall& call);
    nlohmann::json fsRead(const ToolCall& call);
    nlohmann::json fsWrite(const ToolCall& call);
    nlohmann::json fsMkdir(const ToolCall& call);
    nlohmann::json fsDelete(const ToolCall& call);
    nlohmann::json transferReply(const Tree& tree, const std::string& path, bool write);
    nlohmann::json writeChunk(const Tree& tree, const std::string& path, const std::filesystem::path& local,
                              const nlohmann::json& arguments);
    // A file landed at a phone path of a tree: let the phone's camera see a request.
    void written(const Tree& tree, const std::string& path, const std::filesystem::path& local);

    // --- transfers (SimulatorTransfers.cpp)
    void handleTransferGet(const httplib::Request& request, httplib::Response& response);
    void handleTransferPut(const httplib::Request& request, httplib::Response& response,
                           const httplib::ContentReader& reader);
    // The live transfer of a request, after the fault, bearer and phone checks; throws ToolError.
    Transfer transferOf(const httplib::Request& request, bool write);
};

} // namespace arvexsim
