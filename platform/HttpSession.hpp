#pragma once
// The HTTP session over libcurl.
//
// - Every call blocks the calling thread; cancelling the calling task aborts the transfer at once
//   (not after a poll interval) and throws URLError(cancelled).
// - The request's timeoutInterval is an idle timeout: silence for longer than the interval
//   throws URLError(timedOut). So does an answer that drips slower than lowSpeedLimit bytes a
//   second for that long, so a server cannot hold a call for minutes with a byte now and then.
// - An answer kept in memory stops at the request's maxResponseSize.
// - No Content-Type goes out unless the caller sets one (libcurl would label every POST a form).
// - Redirects are followed unless the delegate refuses; the cookies each answer sets (every hop)
//   go to the session's cookie store, and matching stored cookies go with every request.
// - All sessions of the process share one connection cache, so keep-alive connections are reused.
// - Non-2xx answers are answers, not errors: look at the response's statusCode.

#include "platform/CookieStore.hpp"
#include "platform/HttpRequest.hpp"
#include "platform/HttpResponse.hpp"
#include "platform/TaskDelegate.hpp"
#include "platform/URLError.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace platform {

struct DataResult {
    std::string body;
    HttpResponse response;
};

struct DownloadResult {
    // A new temporary file holding the body; it belongs to the caller (move or delete it).
    std::filesystem::path file;
    HttpResponse response;
};

class HttpSession {
  public:
    static constexpr long lowSpeedLimit = 256; // bytes a second

    // Called during transfers with bytes moved so far and the total when known (else -1).
    using ProgressObserver = std::function<void(const std::string& url, int64_t done, int64_t total)>;

    explicit HttpSession(std::shared_ptr<CookieStore> cookies);
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    DataResult data(const HttpRequest& request, std::shared_ptr<TaskDelegate> delegate = nullptr);
    // The body is written to a temporary file as it arrives, never held in memory. On failure
    // the temporary file is removed.
    DownloadResult download(const HttpRequest& request, std::shared_ptr<TaskDelegate> delegate = nullptr);
    // Takes a body as it arrives: the final answer's status and headers (`head`) and the next
    // bytes; false aborts the transfer.
    using BodyReceiver = std::function<bool(const HttpResponse& head, const char* data, std::size_t size)>;
    // The body of a successful (2xx) final answer goes to `receive` as it arrives, in order, from
    // the receiving thread; nothing of redirects or failed answers does. A receiver that returns
    // false or throws ends the transfer (URLError cancelled, or its exception). The answer comes
    // back without its body.
    HttpResponse stream(const HttpRequest& request, BodyReceiver receive,
                        std::shared_ptr<TaskDelegate> delegate = nullptr);
    // The body is streamed from `file`; nothing is read into memory first.
    DataResult upload(const HttpRequest& request, const std::filesystem::path& file,
                      std::shared_ptr<TaskDelegate> delegate = nullptr);

    const std::shared_ptr<CookieStore>& cookieStore() const { return cookies_; }

    // One observer per session, for hosts that show transfer progress.
    void setProgressObserver(ProgressObserver observer);

    // Closes the process's idle keep-alive connections; transfers in flight are not touched.
    // Tests call it before stopping a server, which otherwise waits for idle clients to leave.
    static void closeIdleConnections();

  private:
    struct Impl;
    std::shared_ptr<CookieStore> cookies_;
    std::unique_ptr<Impl> impl_;
};

} // namespace platform
