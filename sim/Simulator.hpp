#pragma once
// The relay simulator: a loopback HTTP server that speaks the relay's wire over phones kept in
// local folders. Tests run it in-process; the arvex-sim program serves it for demos.
//
// Wire it serves (paths below the base URL):
//   GET  auth/login?native_challenge=C[&provider=P]  sign-in page, or a redirect to
//        arvex://signin?code=X when logins are approved at once
//   GET  auth/native?code=X  + cookie arvex_native / __Host-arvex_native = verifier
//        checks the proof key, sets the cookies "arvex_session" and "arvex_refresh"
//   GET  auth/session?return_token=true   {"accessToken", "hasRefreshToken"}
//   POST auth/session                     refresh: {"accessToken", "hasRefreshToken"} or 401
//   DELETE auth/session                   sign-out: ends the session, clears the cookies
//   POST api/v1/tools/<name>              tool call with "Authorization: Bearer <JWT>"
//   GET/PUT transfer/<id>                 file bytes of an fs_read / fs_write address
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

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace arvexsim {

// How the transfer address of fs_read / fs_write is written.
enum class TransferURI {
    absolute,      // "http://127.0.0.1:PORT/transfer/ID"
    absolutePath,  // "/transfer/ID"
    relativePath,  // "transfer/ID"
};

struct TransferStyle {
    TransferURI uri = TransferURI::absolutePath;
    // true: the reply says "auth": "bearer" and the transfer demands the bearer token;
    // false: the unguessable address alone grants access.
    bool bearer = true;
};

struct Phone {
    std::string id;                                // the node id
    std::filesystem::path disk;                    // folder standing for the phone's disk ("/")
    std::optional<std::filesystem::path> storage;  // folder of the "storage" tree, if any
    // Absolute phone paths the phone lets the relay reach ("/sdcard/DCIM"); empty: everything.
    std::vector<std::string> allowRoots;
    std::optional<TransferStyle> transfers;        // absent: Options::transfers
    bool offline = false;
};

// Error bodies: {"error": {"code", "message", "call_id"}} or the same keys at the top level.
enum class ErrorForm { nested, flat };

// An answer forced on requests to a target. Target names: a tool name ("fs_list"), "auth/login",
// "auth/native", "auth/session", or "transfer" (GET and PUT of transfer addresses).
// Effects apply in this order: delay, then drop, garbage, or status+body (the first one set);
// with none of those the request is then served normally.
struct Fault {
    std::chrono::milliseconds delay{0};  // wait first; cut short when the simulator stops
    bool drop = false;                   // close the connection without any answer
    bool garbage = false;                // answer 200 with a body that is not JSON
    int status = 0;                      // non-zero: answer with this status and body
    std::string body;
    std::string contentType = "application/json";

    std::string method;  // only requests with this method ("GET", "PUT"); empty: any
    std::string path;    // only this phone path (the tool's "path", the transfer's file); empty: any
    int times = -1;      // how many matching requests it applies to; -1: all
};

// One request as it arrived.
struct RecordedRequest {
    std::string method;
    std::string path;            // "/api/v1/tools/fs_list"
    httplib::Params query;
    httplib::Headers headers;    // names compare case-insensitively
    std::string tool;            // tool name for tool calls, else empty
    nlohmann::json arguments;    // the tool call's JSON body (null when not a tool call or unreadable)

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
    nlohmann::json arguments;  // always an object
    std::string user;          // the signed-in user of the bearer token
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
        TransferStyle transfers;
        // Source of the time written into and checked against tokens; empty: the system clock.
        std::function<std::chrono::system_clock::time_point()> clock;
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
    std::string baseURL() const;  // "http://127.0.0.1:PORT/"

    // Phones and trees.
    void addPhone(const std::string& id, const std::filesystem::path& disk);
    void addPhone(Phone phone);  // replaces a phone with the same id
    void removePhone(const std::string& id);
    void setOffline(const std::string& id, bool offline);
    void setAllowRoots(const std::string& id, std::vector<std::string> roots);
    void setStorage(const std::string& id, std::optional<std::filesystem::path> storage);
    void setTransferStyle(const std::string& id, TransferStyle style);
    void setTransferStyle(TransferStyle style);  // the default of phones without their own
    void addShare(const std::string& network, const std::filesystem::path& dir);

    // Session.
    void setApproveLogins(bool approve);
    void setTokenLifetime(std::chrono::seconds lifetime);
    // A signed-in session made without the browser sign-in: the cookies to put in a client's
    // store (for the host 127.0.0.1, path "/").
    std::vector<Cookie> createSession(const std::string& user = "sim-user");
    // Ends every session: access tokens, session and refresh cookies stop working.
    void revokeSessions();
    // Ends only the session cookies: GET auth/session then gives no token but says a refresh
    // token exists, so the client must POST.
    void expireSessionCookies();
    // A signed access token of the given lifetime (may be negative) for a fresh session.
    std::string mintAccessToken(std::chrono::seconds lifetime, const std::string& user = "sim-user");

    // Tool replies.
    void setEnvelope(bool on);                           // every tool
    void setEnvelope(const std::string& tool, bool on);  // one tool (wins over every-tool)
    void setErrorForm(ErrorForm form);
    // Listings come out in a random order instead of sorted by name.
    void setShuffleListings(bool on);
    // Adds or replaces a tool. Handlers run without any simulator lock held.
    void setTool(const std::string& name, ToolHandler handler);

    // Faults.
    void injectFault(const std::string& target, Fault fault);
    void clearFaults(const std::string& target);
    void clearFaults();

    // Records (copies).
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> toolCalls(const std::string& tool) const;
    int tokenExchanges() const;  // GET and POST of auth/session
    void clearRecords();         // requests and the token-exchange count

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace arvexsim
