// The HTTP session over libcurl.
//
// - Each hop of a request is one easy handle driven by a multi handle with curl_multi_poll; a
//   cancellation handler wakes the poll (curl_multi_wakeup), so cancelling never waits for a
//   timer.
// - Connection reuse: libcurl's shared connection cache is not safe across threads, so idle
//   connections live in a pool of multi handles instead. A call borrows one (the most recently
//   returned, whose connections are warmest) and gives it back; only one thread uses a multi
//   handle at a time, and one left unused for half a minute is closed when the next comes back.
//   DNS, TLS sessions and the public-suffix list are in one share handle.
// - The idle timeout is our own watchdog: any byte moving (either way) restarts it. libcurl's
//   low-speed check averages over several seconds, so a stall after a burst went unnoticed for
//   that long, and it has no sub-second resolution. It runs as well, over the same interval, for
//   the opposite case: a server dripping a byte now and then, which the watchdog never catches.
// - A download's body is written to its file by a BackgroundWriter, so receiving the next bytes
//   and writing the last ones overlap; on one thread the two took turns, and a download was
//   slower than the same GET by the curl tool. Cancelling stops the writer too, so a receiver
//   waiting for the file system is not left waiting.
// - A body kept in memory is cut off at the request's limit as it arrives (after decoding, so
//   a small compressed answer cannot inflate to gigabytes), and never held beyond it.
// - Redirects are followed here, not by libcurl, so every hop's cookies reach the store and the
//   delegate is asked per hop. Redirects lead to http and https only; credentials set by the
//   caller are not carried to another origin.
// - Cookies: the store's cookies are loaded into libcurl's cookie engine for each hop; what the
//   answer added, changed or removed is written back. Parsing and matching stay libcurl's.
// - A kept-alive connection may be closed by the server just as a request goes out on it; the
//   request then fails with nothing answered. A download (GET) or an upload (PUT, rewound from
//   its file) is sent once more on a new connection; anything else, a tool call above all, is
//   not repeated: the server may have acted on it.

#include "platform/HttpSession.hpp"

#include "platform/BackgroundWriter.hpp"
#include "platform/FileDescriptor.hpp"
#include "platform/Files.hpp"
#include "platform/Task.hpp"
#include "platform/URL.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int maxRedirects = 20;
constexpr long receiveBufferSize = 512 * 1024; // fewer, larger reads
constexpr auto progressInterval = std::chrono::milliseconds(50);
constexpr size_t maxIdleMultiHandles = 16;
// A multi handle nobody borrowed for this long is closed, with its connections and its wakeup
// pair: a burst of parallel calls does not keep its sockets for the life of the process. Longer
// than a few poll intervals, so a poller's connections stay warm.
constexpr auto maxIdleTime = std::chrono::seconds(30);

// ---- Process-wide libcurl state ------------------------------------------------------------

class Curl {
  public:
    static Curl& instance() {
        // Never destroyed: detached work may still be transferring while the process exits.
        static Curl* curl = new Curl;
        return *curl;
    }

    CURLSH* share() const { return share_; }

    CURLM* borrowMulti() {
        {
            std::lock_guard lock(poolMutex_);
            if (!idle_.empty()) {
                CURLM* multi = idle_.back().multi;
                idle_.pop_back();
                return multi;
            }
        }
        return curl_multi_init();
    }

    // Returned handles are kept in the order they came back, so the stale ones are in front.
    void returnMulti(CURLM* multi) {
        const auto now = std::chrono::steady_clock::now();
        std::vector<Idle> closing;
        {
            std::lock_guard lock(poolMutex_);
            auto stale = std::find_if(idle_.begin(), idle_.end(),
                                      [&](const Idle& idle) { return now - idle.since <= maxIdleTime; });
            closing.assign(idle_.begin(), stale);
            idle_.erase(idle_.begin(), stale);
            if (idle_.size() < maxIdleMultiHandles)
                idle_.push_back({multi, now});
            else
                closing.push_back({multi, now});
        }
        for (const auto& idle : closing)
            curl_multi_cleanup(idle.multi);
    }

    void closeIdle() {
        std::vector<Idle> idle;
        {
            std::lock_guard lock(poolMutex_);
            idle.swap(idle_);
        }
        for (const auto& each : idle)
            curl_multi_cleanup(each.multi);
    }

  private:
    Curl() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        share_ = curl_share_init();
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Curl::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Curl::unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_PSL);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Curl*>(self)->locks_[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Curl*>(self)->locks_[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
    }

    CURLSH* share_ = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
    struct Idle {
        CURLM* multi;
        std::chrono::steady_clock::time_point since;
    };
    std::mutex poolMutex_;
    std::vector<Idle> idle_; // oldest first
};

class MultiLease {
  public:
    MultiLease() : multi_(Curl::instance().borrowMulti()) {
        if (!multi_) throw URLError(URLError::Code::other, "The HTTP client could not start a transfer.");
    }
    ~MultiLease() { Curl::instance().returnMulti(multi_); }
    MultiLease(const MultiLease&) = delete;
    MultiLease& operator=(const MultiLease&) = delete;
    CURLM* get() const { return multi_; }

  private:
    CURLM* multi_;
};

// ---- Addresses and requests ------------------------------------------------------------------

std::string lowerASCII(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::optional<URL::Origin> originOf(const std::string& url) {
    auto parsed = URL::parse(url);
    if (!parsed) return std::nullopt;
    return parsed->origin();
}

bool isHTTPScheme(const std::string& scheme) {
    return scheme == "http" || scheme == "https";
}

bool isTokenCharacter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isToken(const std::string& text) {
    if (text.empty()) return false;
    for (unsigned char c : text)
        if (!isTokenCharacter(c)) return false;
    return true;
}

bool sameField(const std::string& a, const char* b) {
    return lowerASCII(a) == b;
}

void eraseHeaders(HttpRequest& request, std::initializer_list<const char*> names) {
    std::erase_if(request.headers, [&](const auto& header) {
        for (const char* name : names)
            if (sameField(header.first, name)) return true;
        return false;
    });
}

URLError failure(std::string description) {
    return URLError(URLError::Code::other, std::move(description));
}

// Header lines for libcurl. A line break in a name or value would let a caller's data write
// further headers (or a request body) of its own, so such requests are refused.
curl_slist* headerList(const HttpRequest& request) {
    curl_slist* list = nullptr;
    for (const auto& [name, value] : request.headers) {
        if (!isToken(name) || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            curl_slist_free_all(list);
            throw failure("The request has a header field that is not valid: \"" +
                          (isToken(name) ? name : std::string("(unprintable name)")) + "\".");
        }
        // "Name;" is libcurl's way to send a header with an empty value.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (!grown) {
            curl_slist_free_all(list);
            throw failure("The HTTP client ran out of memory.");
        }
        list = grown;
    }
    auto callerSet = [&](const char* field) {
        return std::any_of(request.headers.begin(), request.headers.end(),
                           [&](const auto& header) { return sameField(header.first, field); });
    };
    auto suppress = [&](const char* line) {
        curl_slist* grown = curl_slist_append(list, line);
        if (!grown) {
            curl_slist_free_all(list);
            throw failure("The HTTP client ran out of memory.");
        }
        list = grown;
    };
    // libcurl asks large bodies to wait for "100 Continue" first; servers that never send it
    // would cost every upload a second. Sent only when the caller asks for it.
    if (!callerSet("expect")) suppress("Expect:");
    // libcurl labels every POST "application/x-www-form-urlencoded", a body or not; a request
    // carries the headers its caller gave and no others.
    if (!callerSet("content-type")) suppress("Content-Type:");
    return list;
}

// The request for the next hop, per HTTP: 303 turns anything but HEAD into GET; 301 and 302 turn
// POST into GET (as every browser does); 307 and 308 repeat the request as it was.
HttpRequest redirected(const HttpRequest& from, long status, const std::string& location, bool& keepsBody) {
    HttpRequest next = from;
    next.url = location;
    bool toGet =
        (status == 303 && from.method != "HEAD") || ((status == 301 || status == 302) && from.method == "POST");
    if (toGet) {
        next.method = "GET";
        next.body.reset();
        keepsBody = false;
        eraseHeaders(next, {"content-type", "content-length", "content-encoding"});
    }
    auto before = originOf(from.url);
    auto after = originOf(location);
    if (!before || !after || !(*before == *after))
        eraseHeaders(next, {"authorization", "proxy-authorization", "cookie"});
    return next;
}

// ---- Where bodies go and come from ----------------------------------------------------------

struct Sink {
    std::string* memory = nullptr;
    int fd = -1;
    const HttpSession::BodyReceiver* receiver = nullptr;

    void reset() {
        if (memory) memory->clear();
        if (fd >= 0) {
            if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)
                throw failure(std::string("Could not reuse the download file: ") + std::strerror(errno) + ".");
        }
    }
};

struct Source {
    int fd = -1;
    curl_off_t size = 0;
};

// ---- One hop: one request and its answer ----------------------------------------------------

struct HopResult {
    HttpResponse response;
    std::optional<std::string> location; // set for a redirect that can be followed
};

// Thrown by a hop whose reused connection was closed before any answer came.
struct StaleConnection {
    std::string description;
};

class Hop {
  public:
    Hop(const HttpRequest& request, Sink sink, Source source, bool upload,
        const HttpSession::ProgressObserver& observer, bool repeatable = false, bool freshConnection = false)
        : request_(request), sink_(sink), source_(source), upload_(upload), observer_(observer),
          repeatable_(repeatable), freshConnection_(freshConnection), easy_(curl_easy_init()) {
        if (!easy_) throw failure("The HTTP client could not start a transfer.");
    }
    ~Hop() {
        curl_slist_free_all(headers_);
        curl_easy_cleanup(easy_);
    }
    Hop(const Hop&) = delete;
    Hop& operator=(const Hop&) = delete;

    HopResult run(CookieStore& cookies) {
        configure();
        std::vector<std::string> before = loadCookies(cookies);
        if (sink_.fd >= 0) writer_.emplace(sink_.fd);
        CURLcode result = perform();
        // Whatever arrived before a failure still counts: a cookie set by a half-read answer
        // is set.
        storeCookies(cookies, before);
        if (receiverError_) std::rethrow_exception(receiverError_);
        if (cancelled_ || receiverStopped_) throw URLError(URLError::Code::cancelled, "The request was cancelled.");
        if (tooLarge_)
            throw URLError(URLError::Code::dataLengthExceedsMaximum, "The answer is longer than the " +
                                                                         std::to_string(*request_.maxResponseSize) +
                                                                         " bytes this request can take.");
        if (idleTimedOut_) throw URLError(URLError::Code::timedOut, "The request timed out.");
        if (result == CURLE_OPERATION_TIMEDOUT) {
            // Connecting took too long, or the answer came too slowly to be worth waiting for.
            const bool slow = std::strstr(errorBuffer_, "too slow") != nullptr;
            throw URLError(URLError::Code::timedOut,
                           slow ? "The request timed out: the answer came too slowly." : "The request timed out.");
        }
        if (observerError_) std::rethrow_exception(observerError_);
        if (result == CURLE_WRITE_ERROR && writeErrno_ != 0)
            throw failure(std::string("Could not write the download: ") + std::strerror(writeErrno_) + ".");
        if (result == CURLE_ABORTED_BY_CALLBACK && readErrno_ != 0)
            throw failure(std::string("Could not read the file to upload: ") + std::strerror(readErrno_) + ".");
        if (result != CURLE_OK) {
            std::string description = curl_easy_strerror(result);
            if (errorBuffer_[0] != '\0') description += std::string(": ") + errorBuffer_;
            if (resendRefused_)
                description = "The server closed the connection without answering; the request was not sent again.";
            if (closedBeforeAnswering(result)) throw StaleConnection{description};
            throw failure(description);
        }
        if (writer_) {
            if (int failed = writer_->finish())
                throw failure(std::string("Could not write the download: ") + std::strerror(failed) + ".");
        }
        return finish();
    }

  private:
    // A kept-alive connection the server closed just as this request went out: nothing of an
    // answer came back. Any server may do that; sending again on a new connection is safe for
    // a request that means the same when repeated.
    bool closedBeforeAnswering(CURLcode result) {
        if (resendRefused_) return true;
        if (result != CURLE_SEND_ERROR && result != CURLE_RECV_ERROR && result != CURLE_GOT_NOTHING) return false;
        long connects = -1, headerBytes = -1;
        curl_easy_getinfo(easy_, CURLINFO_NUM_CONNECTS, &connects);
        curl_easy_getinfo(easy_, CURLINFO_HEADER_SIZE, &headerBytes);
        return connects == 0 && headerBytes == 0;
    }

    void configure() {
        CURL* e = easy_;
        curl_easy_setopt(e, CURLOPT_URL, request_.url.c_str());
        if (freshConnection_) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
        // libcurl itself sends a request again, whatever its method, when its reused connection
        // died unanswered; only a repeatable one may go out twice.
        curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Hop::onPrerequest);
        curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https,file");
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_SHARE, Curl::instance().share());
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer_);
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        // Not "br": some servers answer it with their slowest compression level, which costs
        // more per small reply than it saves.
        curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
        curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
        // Only downloads to a file gain from it; for every small answer, a buffer this large
        // would be allocated and returned to the system again.
        if (sink_.fd >= 0 || sink_.receiver) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, receiveBufferSize);
        curl_easy_setopt(e, CURLOPT_USERAGENT,
                         "zinth/"
                         "0.1");
        if (request_.timeoutInterval > 0) {
            const double interval = std::min(request_.timeoutInterval, 86400.0);
            curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::ceil(interval * 1000)));
            curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, HttpSession::lowSpeedLimit);
            // libcurl measures the speed once a second, so a window of a second or two would also
            // catch the quiet start of a healthy answer.
            curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, std::max(static_cast<long>(std::ceil(interval)), 3L));
        }

        headers_ = headerList(request_);
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);

        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Hop::onBody);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Hop::onHeader);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Hop::onProgress);
        curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);

        const std::string& method = request_.method;
        if (upload_) {
            curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, source_.size);
            curl_easy_setopt(e, CURLOPT_READFUNCTION, &Hop::onRead);
            curl_easy_setopt(e, CURLOPT_READDATA, this);
            // libcurl rewinds when it resends on a reused connection that turned out closed.
            curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Hop::onSeek);
            curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
            if (method != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
        } else if (method == "GET") {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        } else if (method == "HEAD") {
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else {
            if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
            if (request_.body || method == "POST") {
                const std::string& body = request_.body ? *request_.body : empty_;
                curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
                curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
            }
        }
    }

    // Loads the store's cookies into this handle's cookie engine; returns them as libcurl spells
    // them, to compare with after the answer.
    std::vector<std::string> loadCookies(CookieStore& store) {
        curl_easy_setopt(easy_, CURLOPT_COOKIEFILE, "");
        for (const auto& cookie : store.cookies())
            curl_easy_setopt(easy_, CURLOPT_COOKIELIST, cookie.netscapeLine().c_str());
        return cookieLines();
    }

    std::vector<std::string> cookieLines() {
        std::vector<std::string> lines;
        curl_slist* list = nullptr;
        if (curl_easy_getinfo(easy_, CURLINFO_COOKIELIST, &list) != CURLE_OK) return lines;
        for (curl_slist* item = list; item; item = item->next)
            lines.emplace_back(item->data);
        curl_slist_free_all(list);
        return lines;
    }

    void storeCookies(CookieStore& store, const std::vector<std::string>& beforeLines) {
        auto keyed = [](const std::vector<std::string>& lines) {
            std::map<std::string, std::pair<std::string, Cookie>> map;
            for (const auto& line : lines) {
                auto cookie = Cookie::fromNetscapeLine(line);
                if (!cookie) continue;
                try {
                    Cookie c = CookieStore::canonical(*cookie);
                    map[c.name + '\t' + c.domain + '\t' + c.path] = {line, c};
                } catch (const std::invalid_argument&) {
                }
            }
            return map;
        };
        auto before = keyed(beforeLines);
        auto after = keyed(cookieLines());
        std::vector<Cookie> set;
        std::vector<Cookie> remove;
        for (const auto& [key, entry] : after) {
            auto it = before.find(key);
            if (it == before.end() || it->second.first != entry.first) set.push_back(entry.second);
        }
        for (const auto& [key, entry] : before)
            if (!after.contains(key)) remove.push_back(entry.second);
        if (!set.empty() || !remove.empty()) store.update(set, remove);
    }

    CURLcode perform() {
        MultiLease multi;
        CURLM* m = multi.get();
        if (curl_multi_add_handle(m, easy_) != CURLM_OK) throw failure("The HTTP client could not start a transfer.");
        lastActivity_ = Clock::now();
        std::optional<Clock::duration> idleLimit;
        if (request_.timeoutInterval > 0)
            idleLimit = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(std::min(request_.timeoutInterval, 86400.0)));

        CURLcode result = CURLE_OK;
        {
            // Declared after the lease, so it is gone (and no wakeup can arrive) before the
            // multi handle goes back to the pool.
            CancellationHandler onCancel([this, m] {
                cancelled_ = true;
                // A body waiting for the file system must not hold the cancellation up.
                if (writer_) writer_->stop();
                curl_multi_wakeup(m);
            });
            bool done = false;
            while (!done && !cancelled_) {
                int running = 0;
                CURLMcode code = curl_multi_perform(m, &running);
                if (code != CURLM_OK) {
                    result = CURLE_FAILED_INIT;
                    std::snprintf(errorBuffer_, sizeof errorBuffer_, "%s", curl_multi_strerror(code));
                    break;
                }
                int queued = 0;
                while (CURLMsg* message = curl_multi_info_read(m, &queued)) {
                    if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) {
                        result = message->data.result;
                        done = true;
                    }
                }
                if (done || cancelled_) break;
                int waitMs = 1000;
                if (idleLimit) {
                    auto left = *idleLimit - (Clock::now() - lastActivity_);
                    if (left <= Clock::duration::zero()) {
                        idleTimedOut_ = true;
                        break;
                    }
                    waitMs = static_cast<int>(
                        std::clamp<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1, 1000));
                }
                curl_multi_poll(m, nullptr, 0, waitMs, nullptr);
            }
        }
        // Removing an unfinished transfer closes its connection; a finished one stays cached.
        curl_multi_remove_handle(m, easy_);
        return result;
    }

    HopResult finish() {
        HopResult result;
        HttpResponse& response = result.response;
        char* effective = nullptr;
        curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &effective);
        response.url = effective ? effective : request_.url;
        char* scheme = nullptr;
        curl_easy_getinfo(easy_, CURLINFO_SCHEME, &scheme);
        response.isHTTP = scheme && isHTTPScheme(lowerASCII(scheme));
        if (response.isHTTP) {
            curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &response.statusCode);
            response.headers = std::move(headerLines_);
            long status = response.statusCode;
            if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
                char* location = nullptr;
                curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &location);
                if (location) result.location = location;
            }
        }
        reportProgress(true);
        return result;
    }

    void reportProgress(bool final) {
        if (!observer_) return;
        auto now = Clock::now();
        if (!final && now - lastReport_ < progressInterval) return;
        lastReport_ = now;
        curl_off_t done = 0;
        curl_off_t total = -1;
        if (upload_) {
            curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &done);
            total = source_.size;
        } else {
            curl_easy_getinfo(easy_, CURLINFO_SIZE_DOWNLOAD_T, &done);
            curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
            if (total < 0) total = -1;
        }
        try {
            observer_(request_.url, static_cast<int64_t>(done), static_cast<int64_t>(total));
        } catch (...) {
            if (!observerError_) observerError_ = std::current_exception();
        }
    }

    // ---- libcurl callbacks (never throw through C) ----

    static size_t onBody(char* data, size_t size, size_t count, void* self) {
        auto* hop = static_cast<Hop*>(self);
        size_t length = size * count;
        hop->lastActivity_ = Clock::now();
        if (hop->writer_) {
            if (!hop->writer_->write(data, length)) {
                hop->writeErrno_ = hop->writer_->error() != 0 ? hop->writer_->error() : ECANCELED;
                return 0;
            }
            // Waiting for a buffer is not the server being silent.
            hop->lastActivity_ = Clock::now();
        } else if (hop->sink_.receiver) {
            if (!hop->head_) {
                hop->head_.emplace();
                curl_easy_getinfo(hop->easy_, CURLINFO_RESPONSE_CODE, &hop->head_->statusCode);
                hop->head_->isHTTP = true;
                hop->head_->url = hop->request_.url;
                hop->head_->headers = hop->headerLines_;
            }
            // Bodies of redirects and failures are not the file's bytes.
            if (hop->head_->statusCode < 200 || hop->head_->statusCode > 299) return length;
            try {
                if (!(*hop->sink_.receiver)(*hop->head_, data, length)) {
                    hop->receiverStopped_ = true;
                    return 0;
                }
            } catch (...) {
                hop->receiverError_ = std::current_exception();
                return 0;
            }
        } else if (hop->sink_.memory) {
            const auto& limit = hop->request_.maxResponseSize;
            if (limit && hop->sink_.memory->size() + length > *limit) {
                hop->tooLarge_ = true;
                return 0;
            }
            try {
                hop->sink_.memory->append(data, length);
            } catch (const std::bad_alloc&) {
                hop->writeErrno_ = ENOMEM;
                return 0;
            }
        }
        return length;
    }

    static size_t onRead(char* buffer, size_t size, size_t count, void* self) {
        auto* hop = static_cast<Hop*>(self);
        hop->lastActivity_ = Clock::now();
        while (true) {
            ssize_t n = ::read(hop->source_.fd, buffer, size * count);
            if (n >= 0) return static_cast<size_t>(n);
            if (errno == EINTR) continue;
            hop->readErrno_ = errno;
            return CURL_READFUNC_ABORT;
        }
    }

    static int onPrerequest(void* self, char*, char*, int, int) {
        auto* hop = static_cast<Hop*>(self);
        if (++hop->attempts_ > 1 && !hop->repeatable_) {
            hop->resendRefused_ = true;
            return CURL_PREREQFUNC_ABORT;
        }
        return CURL_PREREQFUNC_OK;
    }

    static int onSeek(void* self, curl_off_t offset, int origin) {
        auto* hop = static_cast<Hop*>(self);
        return ::lseek(hop->source_.fd, static_cast<off_t>(offset), origin) < 0 ? CURL_SEEKFUNC_FAIL : CURL_SEEKFUNC_OK;
    }

    static size_t onHeader(char* data, size_t size, size_t count, void* self) {
        auto* hop = static_cast<Hop*>(self);
        size_t length = size * count;
        hop->lastActivity_ = Clock::now();
        std::string_view line(data, length);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.remove_suffix(1);
        try {
            if (line.starts_with("HTTP/")) {
                // A new status line: an interim answer (100 Continue) ended, or the real one starts.
                hop->headerLines_.clear();
            } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
                if (!hop->headerLines_.empty()) {
                    auto start = line.find_first_not_of(" \t");
                    if (start != std::string_view::npos) {
                        hop->headerLines_.back().second += ' ';
                        hop->headerLines_.back().second += line.substr(start);
                    }
                }
            } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
                std::string_view value = line.substr(colon + 1);
                auto start = value.find_first_not_of(" \t");
                value = start == std::string_view::npos ? std::string_view() : value.substr(start);
                while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                    value.remove_suffix(1);
                hop->headerLines_.emplace_back(std::string(line.substr(0, colon)), std::string(value));
            }
        } catch (const std::bad_alloc&) {
            return 0;
        }
        return length;
    }

    static int onProgress(void* self, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
        auto* hop = static_cast<Hop*>(self);
        if (hop->cancelled_) return 1;
        if (downloaded != hop->lastDownloaded_ || uploaded != hop->lastUploaded_) {
            hop->lastDownloaded_ = downloaded;
            hop->lastUploaded_ = uploaded;
            hop->lastActivity_ = Clock::now();
        }
        hop->reportProgress(false);
        return hop->observerError_ ? 1 : 0;
    }

    const HttpRequest& request_;
    Sink sink_;
    Source source_;
    bool upload_;
    const HttpSession::ProgressObserver& observer_;
    bool repeatable_;
    bool freshConnection_;
    CURL* easy_;
    curl_slist* headers_ = nullptr;
    char errorBuffer_[CURL_ERROR_SIZE] = {};
    const std::string empty_;

    std::vector<std::pair<std::string, std::string>> headerLines_;
    std::atomic<bool> cancelled_{false};
    bool idleTimedOut_ = false;
    bool tooLarge_ = false;
    Clock::time_point lastActivity_;
    Clock::time_point lastReport_;
    curl_off_t lastDownloaded_ = -1;
    curl_off_t lastUploaded_ = -1;
    int writeErrno_ = 0;
    // Writes the body to the download's file, overlapping with receiving; only for a file sink.
    std::optional<BackgroundWriter> writer_;
    int readErrno_ = 0;
    int attempts_ = 0;
    bool resendRefused_ = false;
    std::exception_ptr observerError_;
    std::optional<HttpResponse> head_; // a receiver's: the answer as its body starts
    bool receiverStopped_ = false;
    std::exception_ptr receiverError_;
};

} // namespace

struct HttpSession::Impl {
    std::mutex mutex;
    ProgressObserver observer;

    ProgressObserver currentObserver() {
        std::lock_guard lock(mutex);
        return observer;
    }

    // Runs the request and follows redirects; the final answer's body is in `sink`.
    // `repeatable`: the request means the same when sent twice (a transfer GET or PUT), so a
    // hop that met a stale kept-alive connection is sent once more, on a new connection.
    HttpResponse execute(const HttpRequest& request, const std::shared_ptr<TaskDelegate>& delegate,
                         CookieStore& cookies, Sink sink, Source source, bool repeatable = false) {
        if (isCancelled()) throw URLError(URLError::Code::cancelled, "The request was cancelled.");
        if (!isToken(request.method)) throw failure("The request method is not valid.");
        ProgressObserver observer = currentObserver();
        HttpRequest current = request;
        bool upload = source.fd >= 0;
        for (int hops = 0;; ++hops) {
            auto origin = originOf(current.url);
            if (!origin) throw failure("The address is not a valid URL.");
            // A file address may be read, never written: an address from a server must not
            // make us overwrite a local file.
            if (!isHTTPScheme(origin->scheme) && (upload || (current.method != "GET" && current.method != "HEAD")))
                throw failure("Only HTTP and HTTPS addresses can be sent to.");
            HopResult result;
            for (bool fresh = false;; fresh = true) {
                sink.reset();
                if (upload && ::lseek(source.fd, 0, SEEK_SET) != 0)
                    throw failure(std::string("Could not read the file to upload: ") + std::strerror(errno) + ".");
                try {
                    result = Hop(current, sink, source, upload, observer, repeatable, fresh).run(cookies);
                    break;
                } catch (const StaleConnection& stale) {
                    if (fresh || !repeatable) throw failure(stale.description);
                }
            }
            if (!result.location) return result.response;

            HttpRequest next = redirected(current, result.response.statusCode, *result.location, upload);
            if (delegate && !delegate->shouldFollowRedirect(result.response, next)) return result.response;
            if (hops + 1 > maxRedirects) throw failure("The server redirected the request too many times.");
            auto nextOrigin = originOf(next.url);
            if (!nextOrigin || !isHTTPScheme(nextOrigin->scheme))
                throw failure("The server redirected the request to an address that is not HTTP.");
            current = std::move(next);
        }
    }
};

HttpSession::HttpSession(std::shared_ptr<CookieStore> cookies)
    : cookies_(cookies ? std::move(cookies) : CookieStore::makeInMemory()), impl_(std::make_unique<Impl>()) {
    Curl::instance();
}

HttpSession::~HttpSession() = default;

void HttpSession::closeIdleConnections() {
    Curl::instance().closeIdle();
}

void HttpSession::setProgressObserver(ProgressObserver observer) {
    std::lock_guard lock(impl_->mutex);
    impl_->observer = std::move(observer);
}

DataResult HttpSession::data(const HttpRequest& request, std::shared_ptr<TaskDelegate> delegate) {
    DataResult result;
    result.response = impl_->execute(request, delegate, *cookies_, Sink{&result.body, -1}, Source{});
    return result;
}

DownloadResult HttpSession::download(const HttpRequest& request, std::shared_ptr<TaskDelegate> delegate) {
    fs::path file;
    try {
        file = files::makeTemporaryFile("zinth-download");
    } catch (const std::system_error& error) {
        throw failure(std::string("Could not create a file for the download: ") + error.what() + ".");
    }
    auto discard = [&file] { ::unlink(file.c_str()); };
    FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!fd) {
        int saved = errno;
        discard();
        throw failure(std::string("Could not create a file for the download: ") + std::strerror(saved) + ".");
    }
    DownloadResult result;
    try {
        result.response =
            impl_->execute(request, delegate, *cookies_, Sink{nullptr, fd.get()}, Source{}, request.method == "GET");
    } catch (...) {
        discard();
        throw;
    }
    if (!fd.closeReportingFailure()) {
        int saved = errno;
        discard();
        throw failure(std::string("Could not write the download: ") + std::strerror(saved) + ".");
    }
    result.file = std::move(file);
    return result;
}

HttpResponse HttpSession::stream(const HttpRequest& request, BodyReceiver receive,
                                 std::shared_ptr<TaskDelegate> delegate) {
    Sink sink;
    sink.receiver = &receive;
    return impl_->execute(request, delegate, *cookies_, sink, Source{}, request.method == "GET");
}

DataResult HttpSession::upload(const HttpRequest& request, const fs::path& file,
                               std::shared_ptr<TaskDelegate> delegate) {
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        throw failure("Could not open the file to upload (" + file.filename().string() + "): " + std::strerror(errno) +
                      ".");
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw failure("The file to upload (" + file.filename().string() + ") is not a regular file.");
    DataResult result;
    result.response = impl_->execute(request, delegate, *cookies_, Sink{&result.body, -1},
                                     Source{fd.get(), static_cast<curl_off_t>(st.st_size)}, request.method == "PUT");
    return result;
}

} // namespace platform
