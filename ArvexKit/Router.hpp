#pragma once
// The relay's client: tool calls, the session's bearer token, sign-in and sign-out, and the file
// tools. Split by topic: RouterCalls.cpp (tool calls, errors, replies), RouterSession.cpp (token,
// sign-in, sign-out), RouterFiles.cpp (file tools).
//
// Subtleties:
// - Every operation blocks the calling thread; callers run it in a platform task. Cancelling
//   that task aborts the request at once and surfaces as platform::CancellationError, never
//   wrapped in a RouterError.
// - The token state (token, refresh in flight, must-refresh) sits behind one mutex that is never
//   held across a network wait, so any number of calls run at once.
// - Token refresh is single-flight: the first caller that needs a token starts one refresh as
//   detached work that owns the client's state; every caller asking meanwhile waits for that
//   same outcome. A waiter that is cancelled stops waiting; the refresh carries on for the
//   others, and a client destroyed meanwhile does not cancel it.
// - A signed-out answer drops the token the request carried, makes the next exchange the
//   refresh POST, and repeats the request once; a second signed-out answer is signedOutError().
//   No other failure is ever repeated.
// - The HTTP session stores every cookie the service sets, in the cookie store given at
//   construction (the app group's, shared with the other processes): that is the session.

#include "ArvexKit/JSONValue.hpp"
#include "ArvexKit/ReplyDecoder.hpp"
#include "ArvexKit/RouterError.hpp"

#include "platform/CancellationError.hpp"
#include "platform/Cookie.hpp"
#include "platform/CookieStore.hpp"
#include "platform/HttpRequest.hpp"
#include "platform/HttpSession.hpp"
#include "platform/URL.hpp"
#include "platform/URLError.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace arvex {

// File-tool records (FileEntry.hpp, FileListing.hpp, ...): include those headers to call the
// file tools.
struct FileEntry;
struct FileListing;
struct FileTree;
struct FileLocation;
struct StatReply;
struct FileTransfer;

class Router {
  public:
    enum class Provider { google, hosted };

    // A started sign-in: the address to open in a browser, and the proof-key secret the caller
    // keeps until the callback arrives.
    struct PendingSignIn {
        std::string url;
        std::string verifier; // 43 characters
        bool operator==(const PendingSignIn&) const = default;
    };

    // An answer of send(): the body and its HTTP status.
    struct Reply {
        std::string body;
        int64_t status = 0;
        bool operator==(const Reply&) const = default;
    };

    // Where a file's bytes move: an absolute address, and whether it wants the bearer token.
    struct TransferAddress {
        std::string url;
        bool bearer = false;
        bool operator==(const TransferAddress&) const = default;
    };

    // The browser sign-in returns to the app at an address of this scheme; the service chooses
    // the rest of it.
    static constexpr std::string_view callbackScheme = "arvex";
    static constexpr double defaultTimeout = 60; // seconds without any answer
    // The most bytes of one answer kept in memory (after decompression); a longer answer is
    // abandoned as it arrives and fails as malformed, "Arvex sent a reply too large to read."
    // File bytes never count: transfers stream to and from disk.
    static constexpr std::size_t maxReplySize = 32 * 1024 * 1024;
    // Lowers the idle timeout of every tool call and transfer of the process (and of the token
    // exchanges they need) to `seconds` at most; 0 lifts the limit. A caller that knows the link
    // (a test's loopback service, an impatient script, the mount) need not wait out the full
    // minute for an answer that stalled.
    static void setIdleTimeoutLimit(double seconds);
    // `wanted`, lowered to the limit when one is set.
    static double idleTimeout(double wanted);
    // RouterError codes of this client's own, for failures the service did not name.
    static constexpr std::string_view unavailableCode = "unavailable";       // the service answered 5xx
    static constexpr std::string_view signInRefusedCode = "sign_in_refused"; // the code was not accepted

    // `base` is the service's base URL ("https://relay.example/"); endpoint paths are appended.
    Router(std::string base, std::shared_ptr<platform::CookieStore> cookies,
           std::optional<std::string> client = std::nullopt);
    ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // The production service; ARVEX_BASE_URL in the environment points a program elsewhere
    // (the simulator). Read once.
    static const std::string& production();
    // The domain of the service's cookies (a build setting): besides the base URL's own origin,
    // the only hosts that are sent the bearer token.
    static std::string_view cookieDomain();

    const std::string& baseURL() const;
    const std::optional<std::string>& client() const;
    const std::shared_ptr<platform::CookieStore>& cookies() const;
    platform::HttpSession& session() const;
    // The base URL with `path` appended ("api/v1/tools/fs_list"); characters that are not
    // allowed in a path are percent-encoded, so nothing in `path` becomes a query or fragment.
    std::string url(std::string_view path) const;

    // ---- Tool calls ---------------------------------------------------------------------------

    // rawCall, then decodeReply as T.
    template <class T>
    T call(const std::string& tool, const JSONObject& arguments, std::optional<double> timeout = std::nullopt);

    // POST api/v1/tools/<tool> with the arguments; the reply's bytes without the envelope.
    // A non-2xx answer throws errorFromReply(body, status, tool).
    std::string rawCall(const std::string& tool, const JSONObject& arguments,
                        std::optional<double> timeout = std::nullopt);

    // One authorised request (bearer token, client header, JSON body), repeated once after a
    // signed-out answer when `retry`. Other non-2xx answers are returned, not thrown.
    Reply send(const std::string& method, const std::string& path, const std::optional<JSONObject>& body,
               std::optional<double> timeout = std::nullopt, bool retry = true);

    // The request send() makes with `token`: URL, method, timeout (60 s unless given), bearer,
    // "X-Arvex-Client" only with a client identifier, "Content-Type" only with a body.
    platform::HttpRequest authorisedRequest(const std::string& method, const std::string& path,
                                            std::optional<std::string> payload, std::optional<double> timeout,
                                            const std::string& token) const;

    // Runs the request on session() inside withTransportErrors; the answer must be HTTP.
    platform::DataResult perform(const platform::HttpRequest& request);

    // Runs one network operation and translates its failure: URLError cancelled and
    // CancellationError → CancellationError; URLError timedOut → RouterError timedOut; any other
    // failure → RouterError transport with its description. A RouterError passes unchanged.
    template <class F> static auto withTransportErrors(F&& operation) -> decltype(std::forward<F>(operation)());

    // The error of a non-2xx answer, from its body ({"error": {...}} or flat) and status.
    static RouterError errorFromReply(std::string_view body, int64_t status, const std::string& tool);
    // The body with the envelope {"<tool>": {...}} removed, when there is one.
    static std::string unwrapReply(std::string_view body, const std::string& tool);
    // The reply read as T by ReplyDecoder; any failure is malformedReply(tool).
    template <class T> static T decodeReply(std::string_view body, const std::string& tool);
    // "Arvex answered <tool> in a way this app can’t read."
    static RouterError malformedReply(const std::string& tool);

    // ---- Session ------------------------------------------------------------------------------

    // Whether the cookie store holds the service's refresh cookie.
    bool hasSession() const;
    // The bearer token to send, refreshed when stale; one refresh at a time, shared.
    std::string currentToken();
    // One token exchange: GET auth/session?return_token=true, or straight to POST auth/session
    // when `refresh`. Fails with signedOutError() when the service gives no token, and with a
    // refused "unavailable" error when it answers 5xx, or non-2xx with a body that is not a JSON
    // object: a failing service is not a session that ended.
    std::string fetchToken(bool refresh);
    // A JWT counts as stale from 30 s before its "exp"; unreadable tokens are stale.
    static bool tokenIsStale(std::string_view token,
                             std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
    // DELETE auth/session (its outcome ignored), then drops the token and the service's cookies.
    // Never fails.
    void signOut();
    PendingSignIn startSignIn(Provider provider) const;
    // Whether `url` is a sign-in callback: an absolute address of the scheme callbackScheme, in
    // any letter case ("arvex://signin?code=X", "arvex:?code=X"). The login address names no
    // return address to compare with; a code of another sign-in is stopped by the proof key, at
    // the service.
    static bool isCallback(std::string_view url);
    // The query items of a callback (percent-decoded, in order); nothing when `url` is not a
    // callback or its query can't be read.
    static std::optional<std::vector<platform::URL::QueryItem>> callbackItems(std::string_view url);
    // Exchanges the callback's code for session cookies, then fetches a token. A callback of
    // another scheme, or without a code, fails as malformed before anything is sent. The service
    // refusing the code fails as refused "sign_in_refused" (5xx: "unavailable"); `exchanged`
    // runs once it has accepted the code, before the token is fetched, so the caller knows the
    // verifier is spent.
    void finishSignIn(const std::string& callback, const std::string& verifier,
                      const std::function<void()>& exchanged = {});
    static std::string makeVerifier();
    static std::string challenge(std::string_view verifier);
    // Cookies whose domain ends with the last two labels of the base URL's host.
    std::vector<platform::Cookie> sessionCookies() const;

    // ---- File tools (RouterFiles.cpp) ---------------------------------------------------------

    static constexpr int64_t listPage = 500, recursiveListPage = 5000;
    // One page: up to 500 entries (5,000 when recursive) from the start of the folder, or from
    // `from`, a `next` an earlier page of the same listing gave (sent as "offset", unchanged:
    // what the number means is the relay's own). Nothing here follows `next`.
    FileListing list(const FileTree& tree, const std::string& path, bool recursive,
                     std::optional<int64_t> from = std::nullopt);
    std::optional<FileEntry> stat(const FileLocation& location);
    // A temporary file holding the file's bytes; the caller owns it.
    std::filesystem::path fetch(const FileLocation& location);
    void upload(const std::filesystem::path& file, const FileLocation& location);
    void makeFolder(const FileLocation& location);
    // An item that is already gone counts as deleted.
    void delete_(const FileLocation& location, bool folder);
    std::optional<std::string> allowedRoot(const std::string& node);
    // tool is "fs_read" or "fs_write". The address is checked as FileTransfer::address says.
    TransferAddress transfer(const std::string& tool, const FileLocation& location);
    // Both refuse, before anything is sent, an address FileTransfer::check refuses.
    std::filesystem::path download(const std::string& url, bool bearer);

    // Takes bytes of a file as they arrive: `at` is their position in the file.
    using TakeBytes = std::function<void(uint64_t at, const char* data, std::size_t size)>;
    // The file's bytes from `offset` on (`length` of them, or to the end), handed to `take` as
    // they arrive, through a fresh fs_read address. From the start and to the end it is a plain
    // GET; otherwise the GET asks for the range. A transfer that answers with the whole file
    // instead (200) is handed over from position 0, which `take` sees in `at`. A range that starts
    // past the end fails as refused with status 416. What `take` throws ends the transfer and is
    // thrown on. The file's size when the answer said it.
    std::optional<uint64_t> read(const FileLocation& location, uint64_t offset, std::optional<uint64_t> length,
                                 const TakeBytes& take);
    std::optional<uint64_t> downloadRange(const std::string& url, bool bearer, uint64_t offset,
                                          std::optional<uint64_t> length, const TakeBytes& take);
    void putFile(const std::filesystem::path& file, const std::string& url, bool bearer);
    static std::optional<std::string> rootFromRefusal(const std::string& message);

    // ---- Devices, camera, enrollment, organisation: declared below by their files ----------

    struct State; // RouterState.hpp

    // -- Devices and phone features (RouterDevices.cpp). Records: Whoami.hpp, Node.hpp,
    //    NodeList.hpp, PhoneFeature.hpp; include those to call these.

    struct Whoami whoami();
    // The user's devices in the relay's order, "common" values merged in (NodeList::decode).
    std::vector<struct Node> nodes();
    // Registers the feature's loopback target as a service of the device `node`.
    void publish(const class PhoneFeature& feature, const std::string& node);
    // A service that is already gone counts as removed.
    void unpublish(const std::string& service);

    // -- Remote photo capture (RouterCamera.cpp).
    //
    // Asks the phone `node` for a photo through files in `folder`/.camera on its disk and waits
    // up to `timeout` (a clock that runs through sleep, from the moment the request is on the
    // phone) for the picture. Returns a temporary file the caller owns. Fails with RouterError
    // refused "camera_refused" (the phone's reason), timedOut "camera_timeout", the error of a
    // failed file tool, or CancellationError. Tidying up on the phone runs in the background
    // and may outlast the call.
    std::filesystem::path takePhoto(const std::string& node, const std::string& folder,
                                    std::chrono::duration<double> timeout);
    // Waits, at most `limit`, for the tidying up of every capture so far; whether it all
    // finished. A short-lived process calls it before exiting, which would cut that work off.
    static bool waitForCaptureCleanUps(std::chrono::duration<double> limit);

    // Another handle on the same client (session, token, cookies), for background work that
    // must outlive the Router it started from.
    explicit Router(std::shared_ptr<State> state);

    // -- Enrollment (RouterEnrollment.cpp). Records: Pairing.hpp, Registration.hpp, NameTaken.hpp.
    //    Plain authorised requests to fixed paths; failure answers become RouterErrors by their
    //    status (403 "not_yours"/"forbidden", 404 "gone", 409 "already_chosen", 410 "cancelled";
    //    refused below 500, transport from 500) with the body as message when it is short.

    // A pairing code or a session link read from scanned or typed text; nothing when neither.
    static std::optional<struct Pairing> pairing(std::string_view text);
    // The registration session a pairing code stands for.
    std::string claim(const std::string& code);
    struct Registration registration(const std::string& session);
    // Throws NameTaken when the name is in use.
    void approve(const std::string& session, const std::optional<std::string>& network,
                 const std::optional<std::string>& name, bool replace);
    // A session that is already gone counts as denied.
    void deny(const std::string& session);

    // -- Organisation, access, audit and presence (RouterOrganisation.cpp). Records:
    //    OrgMember.hpp, NodeAccessEntry.hpp, AuditEntry.hpp.

    std::vector<struct OrgMember> members(const std::string& org);
    // Reads either reply shape: {"entries": …} or {"node_access": {"entries": …}}.
    std::vector<struct NodeAccessEntry> accessList(const std::string& node);
    // At most 200 entries, in the relay's order.
    std::vector<struct AuditEntry> auditLog(const std::string& org);
    // Subscribes to devices coming and going; the subscription id.
    std::string watchPresence(const std::string& org);
    // A long poll of up to `wait` seconds (allowed 15 s more); how many events arrived.
    int64_t presenceEvents(const std::string& subscription, int64_t wait);
    // Never fails (but a cancelled caller still sees its cancellation).
    void stopWatching(const std::string& subscription);
    void remove(const std::string& node, bool force);

  private:
    [[noreturn]] static void rethrowTransportFailure(std::exception_ptr failure);
    // A GET or PUT of a transfer address, after FileTransfer::check; the bearer token when asked.
    platform::HttpRequest transferRequest(const std::string& url, bool bearer, const char* method);
    // The envelope's inner object, written out again; nothing when the body has no envelope.
    static std::optional<std::string> envelopeContents(std::string_view body, const std::string& tool);

    std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------------

template <class T> T Router::call(const std::string& tool, const JSONObject& arguments, std::optional<double> timeout) {
    return decodeReply<T>(rawCall(tool, arguments, timeout), tool);
}

template <class F> auto Router::withTransportErrors(F&& operation) -> decltype(std::forward<F>(operation)()) {
    try {
        return std::forward<F>(operation)();
    } catch (...) {
        rethrowTransportFailure(std::current_exception());
    }
}

template <class T> T Router::decodeReply(std::string_view body, const std::string& tool) {
    try {
        return ReplyDecoder::decode<T>(body);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        throw malformedReply(tool);
    }
}

} // namespace arvex
