/*
 * Holds the simulator's life cycle, its settings, and what its request handlers share: routes,
 * request records, injected faults and error replies. The constructor fills the state and installs
 * routes and tools before start() opens the server. The setters change that state under `mutex`,
 * so they can be called while requests are served. The stop flag and the transfer hold are changed
 * under `stopMutex` instead, since waiting handlers sleep on `stopSignal` with that lock. stop()
 * raises the flag, wakes the waiters, stops the server and then the camera work.
 */
#include "sim/Simulator.hpp"

#include "sim/ConnectionDrop.hpp"
#include "sim/SimulatorImpl.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace fs = std::filesystem;

namespace arvexsim {

// Orders names without regard to letter case, so "Content-Type" and "content-type" are the same
// key. The characters are taken as unsigned because std::tolower is undefined for negative values.
bool HeaderNameLess::operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
        return std::tolower(x) < std::tolower(y);
    });
}

// An absent header and one with an empty value both come back as an empty string.
std::string RecordedRequest::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

Simulator::Impl::Impl(Options options)
    : signer(std::move(options.signingSecret)),
      clock(options.clock ? std::move(options.clock) : [] { return Clock::now(); }), keepRequests(options.keepRequests),
      tokenLifetime(options.tokenLifetime), refreshLifetime(options.refreshLifetime),
      approveLogins(options.approveLogins), callbackAddress(std::move(options.callbackAddress)),
      defaultTransfers(options.transfers) {
    ensureUser(defaultUser);
    // Assigned after ensureUser, so these details replace whatever entry it made for the default
    // user.
    users[defaultUser] = User{defaultUser, "sim-user@example.com", "Sim User"};
    for (auto& phone : options.phones) {
        removeStaleUploads(phone.disk);
        if (phone.storage) removeStaleUploads(*phone.storage);
        putPhone(std::move(phone));
    }
}

// Deletes regular files whose names start with uploadPrefix, at any depth. Failures go to the
// error code instead of being thrown, so a missing folder simply yields nothing to delete.
void removeStaleUploads(const fs::path& folder) {
    std::error_code error;
    std::vector<fs::path> stale;
    // Links are not followed: only what lies in the phone's own folder is touched.
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error)) {
        if (it->path().filename().string().starts_with(uploadPrefix) && it->is_regular_file(error)) {
            stale.push_back(it->path());
        }
    }
    // Removal waits until the walk is over, because deleting entries under a running directory
    // iterator leaves it unspecified what the iterator still reports.
    for (const auto& path : stale)
        fs::remove(path, error);
}

// Returns true when the whole delay has passed and false as soon as the simulator is stopping,
// even if that was already so on entry. Callers must treat false as an order to give up.
bool Simulator::Impl::sleep(std::chrono::milliseconds delay) {
    std::unique_lock lock(stopMutex);
    return !stopSignal.wait_for(lock, delay, [this] { return stopping.load(); });
}

// Blocks a transfer that would go beyond the hold. With a hold of 1000, an end of 1000 passes and
// 1001 waits until holdTransfers raises or lifts the hold, or until stop(). False means stopping,
// so the bytes must not be sent.
bool Simulator::Impl::passHold(std::uint64_t end) {
    std::unique_lock lock(stopMutex);
    stopSignal.wait(lock, [&] { return stopping.load() || !transferHold || end <= *transferHold; });
    return !stopping;
}

void Simulator::Impl::installRoutes() {
    auto& http = server.server();
    // An exception that escapes a handler becomes a plain 500 in the configured error form; its
    // own text is not passed to the client.
    http.set_exception_handler([this](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
        sendError(response, ToolError(500, "internal", "The simulator failed to handle that request."));
    });
    http.Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("Arvex relay simulator. Phones are served through POST /api/v1/tools/<name>.\n",
                             "text/plain; charset=utf-8");
    });
    http.Get("/auth/login", [this](const auto& rq, auto& rs) { handleLogin(rq, rs); });
    http.Get("/auth/native", [this](const auto& rq, auto& rs) { handleNative(rq, rs); });
    http.Get("/auth/session", [this](const auto& rq, auto& rs) { handleSessionGet(rq, rs); });
    http.Post("/auth/session", [this](const auto& rq, auto& rs) { handleSessionRefresh(rq, rs); });
    http.Delete("/auth/session", [this](const auto& rq, auto& rs) { handleSessionDelete(rq, rs); });
    http.Post("/api/v1/tools/([A-Za-z0-9_.-]+)", [this](const auto& rq, auto& rs) { handleTool(rq, rs); });
    installEnrollment();
    http.Get("/transfer/([0-9a-f]+)", [this](const auto& rq, auto& rs) { handleTransferGet(rq, rs); });
    // Taking a ContentReader makes httplib hand over the body as it arrives, so a large upload
    // need not be held in memory first.
    http.Put("/transfer/([0-9a-f]+)",
             [this](const httplib::Request& rq, httplib::Response& rs, const httplib::ContentReader& reader) {
                 handleTransferPut(rq, rs, reader);
             });
}

// --- records, faults and error bodies

void Simulator::Impl::record(const httplib::Request& request, std::string tool, nlohmann::json arguments) {
    // Transfers are counted by HTTP method and tool calls by tool name; a request with a tool name
    // never counts as a transfer.
    const bool transfer = tool.empty() && request.path.starts_with("/transfer/");
    std::optional<RecordedRequest> entry;
    // The full entry is optional, but the counters below advance either way. It is built before
    // the lock is taken, which keeps the copying of headers and parameters out of the critical
    // section.
    if (keepRequests) {
        entry = RecordedRequest{request.method,
                                request.path,
                                {request.params.begin(), request.params.end()},
                                {request.headers.begin(), request.headers.end()},
                                tool,
                                std::move(arguments)};
    }
    std::lock_guard lock(mutex);
    if (!tool.empty()) ++toolCallCounts[tool];
    if (transfer) ++transferCounts[request.method];
    if (entry) records.push_back(std::move(*entry));
}

// Applies the first matching fault in the order of injection. True means the request is finished,
// with an answer set or the connection dropped, and the caller must add nothing; false means it
// should be handled normally. When several effects are set, the delay comes first, then drop,
// garbage, a fixed status and a wire fault, of which the first one present wins.
bool Simulator::Impl::applyFault(const std::string& target, const httplib::Request& request, const std::string& path,
                                 httplib::Response& response, std::chrono::milliseconds* late) {
    std::optional<Fault> fault;
    {
        std::lock_guard lock(mutex);
        for (auto& entry : faults) {
            const auto& f = entry.fault;
            if (entry.target != target || f.times == 0) continue;
            if (!f.method.empty() && f.method != request.method) continue;
            if (!f.path.empty() && f.path != path) continue;
            // A positive count is used up: with 2, two requests are hit and the third passes by
            // the entry, which stays in the list at 0. A negative count never runs out.
            if (entry.fault.times > 0) --entry.fault.times;
            // Copied so that the delay below can run without the lock, and so that clearFaults()
            // can't pull the entry away meanwhile.
            fault = f;
            break;
        }
    }
    if (!fault) return false;
    // Handed out even when the function goes on to return false, so the caller can delay the
    // answer of a request it handles normally.
    if (late) *late = fault->late;
    if (fault->delay.count() > 0 && !sleep(fault->delay)) {
        // Stopping: the client must see the server go away, not a late answer.
        dropConnection(request);
        return true;
    }
    if (fault->drop) {
        dropConnection(request);
        return true;
    }
    if (fault->garbage) {
        response.status = 200;
        // Fails as JSON at its first character, and the byte 0xff is not valid UTF-8 either.
        response.set_content("<html>\x01\xff not json", "text/html");
        return true;
    }
    if (fault->status != 0) {
        response.status = fault->status;
        response.set_content(fault->body, fault->contentType);
        return true;
    }
    if (fault->wire != WireFault::none) {
        answerBadly(*fault, request, response);
        return true;
    }
    // A fault with nothing but a delay ends here: the request was slowed down and is then handled
    // as usual.
    return false;
}

// Builds a well-formed answer that strains a parser's recursion: a depth of 3 gives "entries":
// [[[]]].
Fault Fault::nested(int depth) {
    Fault fault;
    fault.status = 200;
    fault.body.reserve(static_cast<std::size_t>(depth) * 2 + 32);
    fault.body = "{\"name\": \"deep\", \"entries\": ";
    fault.body.append(static_cast<std::size_t>(depth), '[');
    fault.body.append(static_cast<std::size_t>(depth), ']');
    fault.body += "}";
    return fault;
}

void Simulator::Impl::stallUnlessClosed(std::chrono::milliseconds stall, ConnectionPorts ports) {
    // A client that gave up is not kept waiting for: its socket would only be held longer.
    const auto until = std::chrono::steady_clock::now() + stall;
    // Looks about every 20 ms, so a client's close is noticed soon after it happens. The function
    // reports nothing back, since its caller closes the connection whichever way the wait ended.
    while (std::chrono::steady_clock::now() < until && !peerClosed(ports)) {
        if (!sleep(std::chrono::milliseconds(20))) return;
    }
}

void Simulator::Impl::answerBadly(const Fault& fault, const httplib::Request& request, httplib::Response& response) {
    const auto ports = ConnectionPorts::of(request);
    if (fault.wire == WireFault::resetBeforeHeaders) {
        // No status or body is set: the server's own write then goes to the unconnected socket
        // that took the connection's place.
        resetConnection(ports);
        return;
    }
    response.status = 200;
    const std::uint64_t size = fault.size;
    if (fault.wire == WireFault::hugeBody) {
        // A JSON object padded with white space, so it stays a document however far it is read.
        response.set_content_provider(size, "application/json",
                                      [this, size](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                          // Without this check a body of many gigabytes would keep
                                          // the handler busy long after stop() was called.
                                          if (stopping) return false;
                                          // The head is 13 bytes and the tail 2, so the size must
                                          // be at least 15 for both to fit.
                                          static constexpr std::string_view head = "{\"entries\": [", tail = "]}";
                                          // Chunks are made on demand and stay within 64 KiB, so
                                          // the size of the body does not matter for memory.
                                          std::string chunk(std::min<std::size_t>(length, 64 * 1024), ' ');
                                          for (std::size_t i = 0; i < chunk.size(); ++i) {
                                              // The choice rests on the position in the whole
                                              // body, so head and tail come out right even when a
                                              // chunk boundary cuts them. For a size of 1,000,000,
                                              // bytes 0 to 12 are the head, 999,998 and 999,999
                                              // the tail, and the rest spaces.
                                              const std::uint64_t at = offset + i;
                                              if (at < head.size())
                                                  chunk[i] = head[at];
                                              else if (at >= size - tail.size())
                                                  chunk[i] = tail[at - (size - tail.size())];
                                          }
                                          return sink.write(chunk.data(), chunk.size());
                                      });
        return;
    }
    const auto wire = fault.wire;
    const auto stall = fault.stall;
    response.set_content_provider(size, "application/json",
                                  [this, wire, stall, size, ports](std::size_t, std::size_t, httplib::DataSink& sink) {
                                      // Half of the promised bytes are sent: for a size of 100 the
                                      // client gets 50 and then loses the connection.
                                      std::string half(size / 2, ' ');
                                      // Opens an object and a string that are never closed, so the
                                      // half that arrives can't pass for a complete document.
                                      half.replace(0, std::min<std::size_t>(half.size(), 2), "{\"");
                                      if (!sink.write(half.data(), half.size())) return false;
                                      if (wire == WireFault::stallMidBody) stallUnlessClosed(stall, ports);
                                      if (wire == WireFault::resetMidBody) {
                                          resetConnection(ports);
                                      } else {
                                          // Reached after a stall too: the client then sees an
                                          // orderly end of file before the promised length.
                                          dropConnection(ports);
                                      }
                                      // False tells httplib that the provider failed, so it does
                                      // not ask for the remaining bytes.
                                      return false;
                                  });
}

// The number is taken and advanced under the lock, so two requests at the same time can't get the
// same id.
std::string Simulator::Impl::nextCallID() {
    std::lock_guard lock(mutex);
    return "call_" + std::to_string(nextCall++);
}

void Simulator::Impl::sendJSON(httplib::Response& response, int status, const nlohmann::json& body) {
    response.status = status;
    // Like a relay's front end, compress only replies big enough to gain from it: a deflate stream
    // costs a quarter megabyte of fresh memory, more than a small reply's bytes on the wire. The
    // server compresses "application/json" exactly; the charset spelling keeps a reply plain.
    constexpr std::size_t compressFrom = 64 * 1024;
    // The replace handler turns invalid UTF-8 into U+FFFD. The default one throws, and a file name
    // read from a disk can hold arbitrary bytes.
    auto text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The length is read before the text is moved into the response. 65,535 bytes still go out
    // plain; 65,536 get the type that the server compresses.
    const char* type = text.size() < compressFrom ? "application/json; charset=utf-8" : "application/json";
    response.set_content(std::move(text), type);
}

// Writes code and message, plus call_id when there is one. The nested form wraps them as {"error":
// {...}}; the other form sends them at the top level.
void Simulator::Impl::sendError(httplib::Response& response, const ToolError& error, const std::string& callID) {
    nlohmann::json inner = {{"code", error.code()}, {"message", error.what()}};
    if (!callID.empty()) inner["call_id"] = callID;
    ErrorForm form;
    {
        // The form is copied under the lock, and the reply is built and serialised after it is
        // released.
        std::lock_guard lock(mutex);
        form = errorForm;
    }
    sendJSON(response, error.status(), form == ErrorForm::nested ? nlohmann::json{{"error", inner}} : inner);
}

// --- Simulator

Simulator::Simulator() : Simulator(Options{}) {}

Simulator::Simulator(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
    impl_->installRoutes();
    impl_->installTools();
}

Simulator::~Simulator() {
    stop();
    // stop() returns early when the server is not running, so camera work left over in that case
    // is ended here.
    impl_->cameraWork.stop();
}

void Simulator::start(int port) {
    // Cleared before the server accepts requests; left over from an earlier stop(), it would make
    // sleep() and passHold() give up at once.
    impl_->stopping = false;
    impl_->server.start(port);
}

void Simulator::stop() {
    if (!impl_->server.isRunning()) return;
    {
        std::lock_guard lock(impl_->stopMutex);
        // Set under stopMutex although it is atomic: otherwise a waiter could check the flag, miss
        // the notification and only then fall asleep.
        impl_->stopping = true;
    }
    impl_->stopSignal.notify_all();
    {
        // Taking the lock orders this wake-up after any long poll's check of `stopping`.
        std::lock_guard lock(impl_->mutex);
    }
    impl_->presenceSignal.notify_all();
    impl_->server.stop();
    // After the server: no request in flight can hand the camera new work.
    impl_->cameraWork.stop();
}

bool Simulator::isRunning() const {
    return impl_->server.isRunning();
}
int Simulator::port() const {
    return impl_->server.port();
}
std::string Simulator::baseURL() const {
    return impl_->server.baseURL();
}

void Simulator::addPhone(const std::string& id, const std::filesystem::path& disk) {
    Phone phone;
    phone.id = id;
    phone.disk = disk;
    addPhone(std::move(phone));
}

// Adds a phone, or hands one with a known id to putPhone again. The cleanup walks the disk between
// the two locked sections, so requests are not held up by it.
void Simulator::addPhone(Phone phone) {
    bool known;
    {
        std::lock_guard lock(impl_->mutex);
        known = impl_->phones.contains(phone.id);
    }
    // A phone new to this simulator may hold what an earlier one, ended mid-upload, left.
    if (!known) {
        removeStaleUploads(phone.disk);
        if (phone.storage) removeStaleUploads(*phone.storage);
    }
    std::lock_guard lock(impl_->mutex);
    impl_->putPhone(std::move(phone));
}

void Simulator::removePhone(const std::string& id) {
    std::lock_guard lock(impl_->mutex);
    impl_->phones.erase(id);
    impl_->dropNode(id);
}

namespace {
// Shared by the setters for a single phone. The change runs under the lock, so it must be short,
// and an unknown id throws instead of creating a phone.
template <class F> void updatePhone(Simulator::Impl& impl, const std::string& id, F change) {
    std::lock_guard lock(impl.mutex);
    auto it = impl.phones.find(id);
    if (it == impl.phones.end()) throw std::invalid_argument("no phone with the id " + id);
    change(it->second);
}

std::size_t countOf(const std::map<std::string, std::size_t>& counts, const std::string& key) {
    // Uses find rather than operator[], so asking for a name that was never counted adds no entry.
    auto it = counts.find(key);
    return it == counts.end() ? 0 : it->second;
}
} // namespace

// Enrolled nodes are looked up before phones, so a node wins if both have the id. A node goes
// through setOnline, which takes the opposite sense, while a phone just has its flag set.
void Simulator::setOffline(const std::string& id, bool offline) {
    std::lock_guard lock(impl_->mutex);
    auto node = impl_->nodes.find(id);
    if (node != impl_->nodes.end()) return impl_->setOnline(node->second, !offline);
    auto phone = impl_->phones.find(id);
    if (phone == impl_->phones.end()) throw std::invalid_argument("no phone or device with the id " + id);
    phone->second.offline = offline;
}

void Simulator::setAllowRoots(const std::string& id, std::vector<std::string> roots) {
    updatePhone(*impl_, id, [&](Phone& p) { p.allowRoots = std::move(roots); });
}

void Simulator::setStorage(const std::string& id, std::optional<std::filesystem::path> storage) {
    updatePhone(*impl_, id, [&](Phone& p) { p.storage = std::move(storage); });
}

void Simulator::setTransferStyle(const std::string& id, TransferStyle style) {
    updatePhone(*impl_, id, [&](Phone& p) { p.transfers = style; });
}

// Takes stopMutex because passHold() reads the hold under it. All waiters wake and check again:
// raising the hold from 1000 to 2000 releases a transfer waiting to reach 1500, while one headed
// for 2500 goes back to sleep.
void Simulator::holdTransfers(std::optional<std::uint64_t> after) {
    {
        std::lock_guard lock(impl_->stopMutex);
        impl_->transferHold = after;
    }
    impl_->stopSignal.notify_all();
}

void Simulator::setTransferStyle(TransferStyle style) {
    std::lock_guard lock(impl_->mutex);
    impl_->defaultTransfers = style;
}

void Simulator::addShare(const std::string& network, const std::filesystem::path& dir) {
    std::lock_guard lock(impl_->mutex);
    impl_->shares.insert_or_assign(network, dir);
}

void Simulator::setApproveLogins(bool approve) {
    std::lock_guard lock(impl_->mutex);
    impl_->approveLogins = approve;
}

void Simulator::setCallbackAddress(std::string address) {
    std::lock_guard lock(impl_->mutex);
    impl_->callbackAddress = std::move(address);
}

void Simulator::setTokenLifetime(std::chrono::seconds lifetime) {
    std::lock_guard lock(impl_->mutex);
    impl_->tokenLifetime = lifetime;
}

// The new session and its refresh token are read under one lock, so the two cookies belong
// together. The session's id itself is the value of the first cookie.
std::vector<Cookie> Simulator::createSession(const std::string& user) {
    std::lock_guard lock(impl_->mutex);
    auto id = impl_->newSession(user);
    return {{"arvex_session", id}, {"arvex_refresh", impl_->sessions.at(id).refreshToken}};
}

// Marks the sessions that exist now and keeps them in the map; sessions created later are not
// affected.
void Simulator::revokeSessions() {
    std::lock_guard lock(impl_->mutex);
    for (auto& [id, session] : impl_->sessions)
        session.revoked = true;
}

// Clears just the cookie flag and leaves `revoked` alone, so the two conditions can be set up
// separately.
void Simulator::expireSessionCookies() {
    std::lock_guard lock(impl_->mutex);
    for (auto& [id, session] : impl_->sessions)
        session.cookieValid = false;
}

// Opens a new session for the token on each call. The lifetime is the caller's and does not change
// the configured one.
std::string Simulator::mintAccessToken(std::chrono::seconds lifetime, const std::string& user) {
    std::string id;
    {
        std::lock_guard lock(impl_->mutex);
        id = impl_->newSession(user);
    }
    return impl_->mintToken(id, user, lifetime);
}

// Sets the general choice and discards those made per tool, so exceptions have to be set after
// this call, not before it.
void Simulator::setEnvelope(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->envelopeAll = on;
    impl_->envelope.clear();
}

void Simulator::setEnvelope(const std::string& tool, bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->envelope[tool] = on;
}

void Simulator::setErrorForm(ErrorForm form) {
    std::lock_guard lock(impl_->mutex);
    impl_->errorForm = form;
}

void Simulator::setShuffleListings(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->shuffleListings = on;
}

void Simulator::setPagePositions(PagePositions form) {
    std::lock_guard lock(impl_->mutex);
    impl_->pagePositions = form;
}

void Simulator::setIgnorePagePositions(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->ignorePagePositions = on;
}

void Simulator::setAfterListingPage(std::function<void(const nlohmann::json& arguments)> hook) {
    std::lock_guard lock(impl_->mutex);
    impl_->afterListingPage = std::move(hook);
}

// A handler of the same name is replaced, which lets a test override an installed tool.
void Simulator::setTool(const std::string& name, ToolHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->tools.insert_or_assign(name, std::move(handler));
}

// Appended at the end, and applyFault takes the first match, so two faults with a count of 1 for
// the same target hit two successive requests.
void Simulator::injectFault(const std::string& target, Fault fault) {
    std::lock_guard lock(impl_->mutex);
    impl_->faults.push_back({target, std::move(fault)});
}

void Simulator::clearFaults(const std::string& target) {
    std::lock_guard lock(impl_->mutex);
    std::erase_if(impl_->faults, [&](const Impl::FaultEntry& e) { return e.target == target; });
}

void Simulator::clearFaults() {
    // Pending connection resets are kept by the server, not in the fault list, so they are
    // cancelled separately.
    impl_->server.resetReusedConnections(0);
    std::lock_guard lock(impl_->mutex);
    impl_->faults.clear();
}

void Simulator::resetReusedConnections(int count, const std::string& pathPrefix) {
    impl_->server.resetReusedConnections(count, pathPrefix);
}

int Simulator::reusedConnectionsReset() const {
    return impl_->server.reusedConnectionsReset();
}

// Returns a copy, so the caller can look through it while new requests are being recorded.
std::vector<RecordedRequest> Simulator::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->records;
}

// Filters the kept entries in the order they were recorded. When requests are not kept it finds
// nothing, while toolCallCount still has the number.
std::vector<RecordedRequest> Simulator::toolCalls(const std::string& tool) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<RecordedRequest> out;
    std::copy_if(impl_->records.begin(), impl_->records.end(), std::back_inserter(out),
                 [&](const RecordedRequest& r) { return r.tool == tool; });
    return out;
}

int Simulator::tokenExchanges() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->tokenExchanges;
}

// Entries and counters are reset under one lock, so no request falls between them. Call ids go on
// from where they were.
void Simulator::clearRecords() {
    std::lock_guard lock(impl_->mutex);
    impl_->records.clear();
    impl_->toolCallCounts.clear();
    impl_->transferCounts.clear();
    impl_->tokenExchanges = 0;
}

std::size_t Simulator::toolCallCount(const std::string& tool) const {
    std::lock_guard lock(impl_->mutex);
    return countOf(impl_->toolCallCounts, tool);
}

std::size_t Simulator::transferCount(const std::string& method) const {
    std::lock_guard lock(impl_->mutex);
    return countOf(impl_->transferCounts, method);
}

} // namespace arvexsim
