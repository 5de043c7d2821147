#pragma once
// The simulator's state and request handlers, shared by the Simulator*.cpp files:
//   Simulator.cpp           lifecycle, settings, records, faults, error bodies
//   SimulatorSession.cpp    sign-in, cookies, access tokens
//   SimulatorTools.cpp      the tool endpoint and its dispatch table
//   SimulatorFiles.cpp      the file tools
//   SimulatorTransfers.cpp  transfer GET and PUT
//
// One mutex guards all mutable state. Handlers copy what they need under it and do every file
// or network operation without it, so a slow request never holds up another.

#include "sim/ConfinedFolder.hpp"
#include "sim/Simulator.hpp"
#include "sim/TestServer.hpp"
#include "sim/TokenSigner.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

namespace arvexsim {

struct Simulator::Impl {
    using Clock = std::chrono::system_clock;

    explicit Impl(Options options);

    // --- fixed at construction
    TestServer server;
    TokenSigner signer;
    std::function<Clock::time_point()> clock;

    // --- stop signal: wakes delays and ends transfers in flight
    std::mutex stopMutex;
    std::condition_variable stopSignal;
    std::atomic<bool> stopping{false};
    // Waits up to `delay`; false when the simulator started stopping first.
    bool sleep(std::chrono::milliseconds delay);

    // --- state guarded by `mutex`
    struct Session {
        std::string user;
        std::string refreshToken;
        Clock::time_point refreshExpires;
        bool cookieValid = true;  // the session cookie still stands for the session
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
        std::string phone;    // the node, or empty for a share
        std::string network;  // the share, or empty
        bool storage = false;
        std::string path;     // the phone path as the tool call gave it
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
    TransferStyle defaultTransfers;
    std::map<std::string, Phone> phones;
    std::map<std::string, std::filesystem::path> shares;
    std::map<std::string, Session> sessions;             // by session id
    std::map<std::string, std::string> refreshTokens;    // refresh token -> session id
    std::map<std::string, PendingLogin> logins;          // by code
    std::map<std::string, Transfer> transfers;           // by id
    std::map<std::string, ToolHandler> tools;
    bool envelopeAll = false;
    std::map<std::string, bool> envelope;
    ErrorForm errorForm = ErrorForm::nested;
    bool shuffleListings = false;
    std::vector<FaultEntry> faults;
    std::vector<RecordedRequest> records;
    int tokenExchanges = 0;
    std::uint64_t nextCall = 1;

    // --- routes (Simulator*.cpp)
    void installRoutes();
    void installTools();

    // --- records and faults (Simulator.cpp)
    void record(const httplib::Request& request, std::string tool = {}, nlohmann::json arguments = nullptr);
    // Applies the first matching fault; true when it answered (or dropped) the request itself.
    bool applyFault(const std::string& target, const httplib::Request& request, const std::string& path,
                    httplib::Response& response);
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
    std::string newSession(const std::string& user);  // under `mutex`; returns the id
    std::string mintToken(const std::string& sessionID, const std::string& user, std::chrono::seconds lifetime);
    void setSessionCookies(httplib::Response& response, const std::string& sessionID, const std::string& refresh);

    // --- tools (SimulatorTools.cpp)
    void handleTool(const httplib::Request& request, httplib::Response& response);

    // --- files (SimulatorFiles.cpp)
    // The tree a file tool's arguments name; checks the phone is known, online, and allows it.
    struct Tree {
        ConfinedFolder folder;
        std::string phone;    // empty for a share
        std::string network;  // empty for a node tree
        bool storage = false;
        std::vector<std::string> allowRoots;  // only for the disk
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

    // --- transfers (SimulatorTransfers.cpp)
    void handleTransferGet(const httplib::Request& request, httplib::Response& response);
    void handleTransferPut(const httplib::Request& request, httplib::Response& response,
                           const httplib::ContentReader& reader);
    // The live transfer of a request, after the fault, bearer and phone checks; throws ToolError.
    Transfer transferOf(const httplib::Request& request, bool write);
};

} // namespace arvexsim
