/*
 * Runs HttpSession end to end against a server in the same process. A typical test registers its
 * handlers, starts the server, makes a request and compares the answer with what the handlers saw.
 * Handlers run on the server's threads, so they report back through the fixture's guarded map or
 * through atomics. TMPDIR points to the fixture's own folder, which lets tests count the files
 * that a download leaves. Memory measurements cover client and server together, so the handlers
 * there must be frugal too.
 */
#include "platform/HttpSession.hpp"
#include "platform/Crypto.hpp"
#include "platform/Task.hpp"
#include "sim/TestServer.hpp"

#include "TestSupport.hpp"
#include "tests/support/PeakMemory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <signal.h>
#include <sys/resource.h>

using namespace std::chrono_literals;
using platform::CookieStore;
using platform::HttpRequest;
using platform::HttpSession;
using platform::URLError;
namespace fs = std::filesystem;

namespace {

using testsupport::peakRSS;
using testsupport::resetPeakRSS;

// Refuses each redirect, so that the 3xx answer itself becomes the result.
struct NoRedirects : platform::TaskDelegate {
    bool shouldFollowRedirect(const platform::HttpResponse&, const platform::HttpRequest&) override { return false; }
};

// Counts the direct entries of the folder, without descending into subfolders.
size_t filesIn(const fs::path& dir) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// The value is fixed at "1", so tests can look for "name=1" in a Cookie header. Callers set expiry
// and the secure flag themselves.
platform::Cookie cookie(std::string name, std::string domain, std::string path = "/") {
    platform::Cookie c;
    c.name = std::move(name);
    c.value = "1";
    c.domain = std::move(domain);
    c.path = std::move(path);
    return c;
}

// Compares names alone; domain and path play no part.
bool hasCookie(CookieStore& store, const std::string& name) {
    for (const auto& c : store.cookies())
        if (c.name == name) return true;
    return false;
}

// Returns the code of the URLError that the call throws. A call that succeeds is recorded as a
// failure first, so the "other" returned then cannot make a test that expects "other" pass.
// Exceptions of other types go through to the caller.
URLError::Code failureCode(const std::function<void()>& call) {
    try {
        call();
    } catch (const URLError& error) {
        return error.code();
    }
    ADD_FAILURE() << "the call did not fail";
    return URLError::Code::other;
}

class HttpSessionTest : public ::testing::Test {
  protected:
    // The order matters. Stalled handlers are woken first, so that stopping the server need not
    // wait for them. The idle connections belong to the process rather than to the session, so
    // they would otherwise outlive this test's server.
    void TearDown() override {
        release();
        HttpSession::closeIdleConnections();
        server.stop();
    }

    std::string url(const std::string& path) const { return server.baseURL() + path; }

    // Handlers that stall wait here, so the server can stop at once when the test ends.
    void release() {
        // The flag changes under the mutex; otherwise a handler could test it, miss the
        // notification and then sleep until its limit.
        std::lock_guard lock(mutex);
        released = true;
        releasedChanged.notify_all();
    }
    // Returns on release or after the limit, whichever comes first. The flag is never reset, so
    // after a release later calls return at once.
    void stallFor(std::chrono::seconds limit) {
        std::unique_lock lock(mutex);
        releasedChanged.wait_for(lock, limit, [&] { return released; });
    }

    // Called from handlers. A later value for the same key replaces the earlier one.
    void remember(const std::string& key, const std::string& value) {
        std::lock_guard lock(mutex);
        seen[key] = value;
    }
    // No value means that no handler stored the key; an empty string means that a handler ran and
    // saw an empty or absent header.
    std::optional<std::string> recalled(const std::string& key) {
        std::lock_guard lock(mutex);
        auto it = seen.find(key);
        return it == seen.end() ? std::nullopt : std::optional(it->second);
    }

    platformtest::TempDir tmp;
    // Downloads then land in tmp, where filesIn can count them.
    platformtest::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
    arvexsim::TestServer server;
    // Declared before the session, which is built from it, and kept here so that tests can fill
    // and inspect the store.
    std::shared_ptr<CookieStore> cookies = CookieStore::makeInMemory();
    HttpSession session{cookies};

    // These members are destroyed before the server declared above, so no handler may still use
    // them once TearDown is over.
    std::mutex mutex;
    std::condition_variable releasedChanged;
    bool released = false;
    std::map<std::string, std::string> seen;
};

TEST_F(HttpSessionTest, CancellingTheCallingTaskAbortsAStalledTransferAtOnce) {
    std::atomic<int> entered{0};
    server.server().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
        ++entered;
        stallFor(30s);
        res.set_content("late", "text/plain");
    });
    server.start();

    for (bool download : {false, true}) {
        SCOPED_TRACE(download ? "download" : "data");
        // Taken before the task starts, so the wait below sees this round's request and not the
        // one of the round before.
        int before = entered;
        platform::Task<void> task([&] {
            HttpRequest request(url("stall"));
            if (download)
                session.download(request);
            else
                session.data(request);
        });
        // Waits up to about five seconds for the handler to be entered, so that the cancellation
        // hits a transfer under way and not a task that has yet to send anything.
        for (int i = 0; i < 5000 && entered == before; ++i)
            std::this_thread::sleep_for(1ms);
        ASSERT_GT(entered, before) << "the request never reached the server";

        auto start = std::chrono::steady_clock::now();
        task.cancel();
        EXPECT_EQ(failureCode([&] { task.value(); }), URLError::Code::cancelled);
        // The handler would stall for 30 seconds, so an end within 5 can only come from the
        // cancellation.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }
    EXPECT_EQ(filesIn(tmp.path()), 0u) << "the cancelled download left its temporary file";
}

TEST_F(HttpSessionTest, TimeoutIntervalIsAnIdleTimeout) {
    auto& s = server.server();
    // 10 KB, 1000 bytes every 250 ms: 2.5 s in all, never 1 s without a byte.
    s.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
            // The offset is the number of bytes sent so far, so the body ends after ten pieces of
            // 1000 bytes.
            if (offset >= 10000) {
                sink.done();
                return true;
            }
            std::this_thread::sleep_for(250ms);
            return sink.write(std::string(1000, 'x').data(), 1000);
        });
    });
    // A byte every 100 ms, for 10 s: never silent for long, but far below any useful speed.
    s.Get("/drip", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
            if (offset >= 100) {
                sink.done();
                return true;
            }
            std::this_thread::sleep_for(100ms);
            return sink.write("x", 1);
        });
    });
    s.Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
        stallFor(30s);
        res.set_content("late", "text/plain");
    });
    s.Get("/stops", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
            // One byte arrives at once and then nothing, so the timeout must also hold after the
            // answer has begun.
            if (offset == 0) return sink.write("x", 1);
            stallFor(30s);
            return false;
        });
    });
    server.start();

    struct Case {
        const char* path;
        bool succeeds;
    };
    // With a limit of one second, trickle succeeds although it takes 2.5 seconds, because it
    // delivers about 4000 bytes a second. The drip is never silent for a second either, but at
    // about 10 bytes a second it must time out as well.
    for (auto [path, succeeds] :
         {Case{"trickle", true}, Case{"silent", false}, Case{"stops", false}, Case{"drip", false}}) {
        SCOPED_TRACE(path);
        HttpRequest request(url(path));
        request.timeoutInterval = 1.0;
        if (succeeds) {
            auto result = session.data(request);
            EXPECT_EQ(result.response.statusCode, 200);
            EXPECT_EQ(result.body, std::string(10000, 'x'));
        } else {
            EXPECT_EQ(failureCode([&] { session.data(request); }), URLError::Code::timedOut);
        }
    }
}

TEST_F(HttpSessionTest, AnswersKeptInMemoryStopAtTheirLimit) {
    // 1 MiB. The limit is inclusive: a body of exactly this size is accepted below.
    constexpr size_t limit = size_t(1) << 20;
    auto& s = server.server();
    s.Get("/exact", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(limit, 'a'), "application/octet-stream");
    });
    s.Get("/plain", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(4 * limit, 'a'), "application/octet-stream");
    });
    // Sent compressed (a text type, and the session accepts gzip): 64 MiB in a few hundred KB.
    s.Get("/inflates", [&](const httplib::Request& req, httplib::Response& res) {
        // Kept to prove that the session offered gzip; without that offer this answer would be
        // sent plain and test nothing new.
        remember("accept-encoding", req.get_header_value("Accept-Encoding"));
        // The compressed form is well below the limit, so the session must count the bytes after
        // decompression to stop here.
        res.set_content(std::string(64 * limit, ' '), "application/json");
    });
    // Chunked and without end (bounded here at 4 GiB).
    auto chunk = std::make_shared<std::string>(limit, 'c');
    // The handler shares ownership of the chunk, because a server thread may still be sending when
    // the client has given up.
    s.Get("/endless", [chunk](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [chunk](size_t offset, httplib::DataSink& sink) {
            // The shift is done in size_t, since 4 << 30 does not fit in an int.
            if (offset >= (size_t(4) << 30)) {
                sink.done();
                return true;
            }
            return sink.write(chunk->data(), chunk->size());
        });
    });
    server.start();

    const auto limited = [&](const std::string& path) {
        HttpRequest request(url(path));
        request.maxResponseSize = limit;
        return request;
    };
    // The boundary case: a body as large as the limit is returned whole.
    EXPECT_EQ(session.data(limited("exact")).body.size(), limit);
    for (const char* path : {"plain", "inflates", "endless"}) {
        // The server shares this process: only the endless answer keeps its own memory flat.
        resetPeakRSS();
        // Measured anew for each path, so that the memory used by one answer does not count
        // against the next.
        const size_t before = peakRSS();
        try {
            session.data(limited(path));
            ADD_FAILURE() << path << " was read whole";
        } catch (const URLError& error) {
            EXPECT_EQ(error.code(), URLError::Code::dataLengthExceedsMaximum) << path << ": " << error.what();
        }
        const size_t growth = peakRSS() - before;
        if (std::string(path) == "endless") {
            // Far below the 4 GiB on offer, so the transfer must have been broken off early and
            // not merely judged at its end.
            EXPECT_LT(growth, size_t(48) << 20) << "peak memory grew by " << (growth >> 20) << " MiB";
        }
    }
    EXPECT_NE(recalled("accept-encoding").value_or("").find("gzip"), std::string::npos);

    // Without a limit, and for downloads (which go to a file), the whole body arrives.
    EXPECT_EQ(session.data(HttpRequest(url("plain"))).body.size(), 4 * limit);
    // The same 1 MiB limit is set on this request, yet all 4 MiB arrive, because the limit
    // concerns answers held in memory.
    const auto file = session.download(limited("plain")).file;
    EXPECT_EQ(fs::file_size(file), 4 * limit);
    fs::remove(file);
}

TEST_F(HttpSessionTest, RequestsCarryOnlyTheCallersContentType) {
    server.server().Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
        // Keyed by body, so each of the three requests has its own entry. The marker tells a
        // missing header from an empty one.
        remember(req.body, req.has_header("Content-Type") ? req.get_header_value("Content-Type") : "(none)");
        res.set_content("ok", "text/plain");
    });
    server.start();

    HttpRequest bare(url("echo"));
    bare.method = "POST";
    session.data(bare);
    // The empty key belongs to the request without a body.
    EXPECT_EQ(recalled(""), "(none)");

    HttpRequest body = bare;
    body.body = "a=1";
    session.data(body);
    // libcurl adds a form type to a POST body by default, so the session has to suppress it when
    // the caller named none.
    EXPECT_EQ(recalled("a=1"), "(none)");

    HttpRequest typed = bare;
    typed.body = "{}";
    typed.setValue("application/json", "Content-Type");
    session.data(typed);
    EXPECT_EQ(recalled("{}"), "application/json");
}

TEST_F(HttpSessionTest, RedirectsAreFollowedAndEveryHopsCookiesAreStoredAndSent) {
    auto& s = server.server();
    s.Get("/hop1", [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("Set-Cookie", "a=1; Path=/");
        res.set_redirect("/hop2", 302);
    });
    s.Get("/hop2", [&](const httplib::Request& req, httplib::Response& res) {
        // This hop must already carry the cookie set by the hop before it, within the same call.
        remember("hop2", req.get_header_value("Cookie"));
        res.set_header("Set-Cookie", "b=2; Path=/");
        res.set_redirect("/final", 301);
    });
    s.Get("/final", [&](const httplib::Request& req, httplib::Response& res) {
        remember("final", req.get_header_value("Cookie"));
        res.set_content("done", "text/plain");
    });
    server.start();

    auto result = session.data(HttpRequest(url("hop1")));
    EXPECT_EQ(result.response.statusCode, 200);
    // The response names the address that answered last, not the one requested.
    EXPECT_EQ(result.response.url, url("final"));
    EXPECT_EQ(result.body, "done");
    EXPECT_EQ(recalled("hop2"), "a=1");
    // Each cookie is searched for separately, so the test does not depend on their order in the
    // header.
    auto final = recalled("final").value_or("");
    EXPECT_NE(final.find("a=1"), std::string::npos) << final;
    EXPECT_NE(final.find("b=2"), std::string::npos) << final;
    EXPECT_TRUE(hasCookie(*cookies, "a"));
    EXPECT_TRUE(hasCookie(*cookies, "b"));
}

TEST_F(HttpSessionTest, RefusingDelegateGetsTheRedirectItselfAndItsCookiesAreStored) {
    std::atomic<int> followed{0};
    server.server().Get("/hop1", [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("Set-Cookie", "session=abc; Path=/; HttpOnly");
        res.set_redirect("/hop2", 302);
    });
    // Must not be reached; the counter shows whether the client went on regardless.
    server.server().Get("/hop2", [&](const httplib::Request&, httplib::Response&) { ++followed; });
    server.start();

    auto result = session.data(HttpRequest(url("hop1")), std::make_shared<NoRedirects>());
    EXPECT_EQ(result.response.statusCode, 302);
    // The lower-case name finds the Location header, so the lookup ignores case.
    EXPECT_EQ(result.response.header("location"), "/hop2");
    EXPECT_EQ(followed, 0);
    ASSERT_EQ(cookies->cookies().size(), 1u);
    auto stored = cookies->cookies().front();
    EXPECT_EQ(stored.name, "session");
    EXPECT_EQ(stored.value, "abc");
    // The Set-Cookie line names no domain, so the cookie takes the host that sent it.
    EXPECT_EQ(stored.domain, "127.0.0.1");
    EXPECT_TRUE(stored.httpOnly);
}

TEST_F(HttpSessionTest, RedirectsChangeTheMethodAsHttpPrescribes) {
    auto& s = server.server();
    auto redirect = [](const httplib::Request& req, httplib::Response& res) {
        // The status comes from the request path, so one handler serves every case in the table.
        res.status = std::stoi(req.matches[1]);
        res.set_header("Location", "/echo");
    };
    // Answers with method and body. "GET:" therefore shows both that the method changed and that
    // the body was dropped.
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.method + ":" + req.body, "text/plain");
    };
    s.Get(R"(/status/(\d+))", redirect);
    s.Get("/echo", echo);
    s.Post(R"(/status/(\d+))", redirect);
    s.Post("/echo", echo);
    s.Put(R"(/status/(\d+))", redirect);
    s.Put("/echo", echo);
    server.start();

    struct Case {
        int status;
        const char* method;
        const char* answer;
    };
    // For example, a PUT to status/302 is sent on to /echo as a PUT with its body, giving
    // "PUT:body", while a POST to the same path arrives as a GET without one. Only 303 turns a PUT
    // into a GET here.
    const Case cases[] = {
        {301, "POST", "GET:"},    {302, "POST", "GET:"},      {303, "PUT", "GET:"},
        {302, "PUT", "PUT:body"}, {307, "POST", "POST:body"}, {308, "PUT", "PUT:body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " after " + c.method);
        HttpRequest request(url("status/" + std::to_string(c.status)));
        request.method = c.method;
        request.body = "body";
        auto result = session.data(request);
        EXPECT_EQ(result.response.statusCode, 200);
        EXPECT_EQ(result.body, c.answer);
    }
}

TEST_F(HttpSessionTest, RedirectsKeepCredentialsInTheOriginAndNeverLeadToLocalFiles) {
    auto& s = server.server();
    // Captured by reference and filled in after the start, since the port is known only then. The
    // handler reads it when the request arrives.
    int port = 0;
    s.Get("/same", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/auth", 302); });
    s.Get("/other", [&](const httplib::Request&, httplib::Response& res) {
        // The same server and port under another host name, which makes it a different origin.
        res.set_redirect("http://localhost:" + std::to_string(port) + "/auth", 302);
    });
    s.Get("/file",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/hostname", 302); });
    s.Get("/auth", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.has_header("Authorization") ? req.get_header_value("Authorization") : "none", "text/plain");
    });
    server.start();
    port = server.port();

    // The header survives a redirect within the origin and is dropped when the host name changes.
    for (auto [path, answer] : {std::pair{"same", "Bearer t"}, std::pair{"other", "none"}}) {
        SCOPED_TRACE(path);
        HttpRequest request(url(path));
        request.setValue("Bearer t", "Authorization");
        EXPECT_EQ(session.data(request).body, answer);
    }
    // The session does read file addresses when the caller asks for one, so this refusal has to be
    // specific to redirects.
    EXPECT_EQ(failureCode([&] { session.data(HttpRequest(url("file"))); }), URLError::Code::other);
}

TEST_F(HttpSessionTest, StoredCookiesAreSentAndTheAnswerAddsAndRemovesCookies) {
    server.server().Get("/cookies", [&](const httplib::Request& req, httplib::Response& res) {
        remember("cookie", req.get_header_value("Cookie"));
        // A Max-Age of zero asks the client to delete the cookie.
        res.set_header("Set-Cookie", "gone=; Max-Age=0; Path=/");
        // The headers are a multimap, so both Set-Cookie lines are sent side by side.
        res.headers.emplace("Set-Cookie", "fresh=2; Path=/; Max-Age=3600");
        res.set_content("ok", "text/plain");
    });
    server.start();
    // Both cookies must go out with the request; only the answer then removes one of them.
    cookies->setCookie(cookie("keep", "127.0.0.1"));
    cookies->setCookie(cookie("gone", "127.0.0.1"));

    session.data(HttpRequest(url("cookies")));

    auto sent = recalled("cookie").value_or("");
    EXPECT_NE(sent.find("keep=1"), std::string::npos) << sent;
    EXPECT_NE(sent.find("gone=1"), std::string::npos) << sent;
    EXPECT_TRUE(hasCookie(*cookies, "keep"));
    EXPECT_TRUE(hasCookie(*cookies, "fresh"));
    EXPECT_FALSE(hasCookie(*cookies, "gone"));
    for (const auto& c : cookies->cookies()) {
        if (c.name == "fresh") {
            // The relative Max-Age has been turned into a point in time.
            EXPECT_TRUE(c.expires.has_value());
        }
    }
}

TEST_F(HttpSessionTest, OnlyMatchingUnexpiredCookiesAreSentAndSecureOnesNeverOverPlainHttp) {
    // 127.0.0.1 and localhost count as secure origins for libcurl (as for browsers), so this
    // server listens on another loopback address.
    httplib::Server other;
    other.Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
        remember("cookie", req.get_header_value("Cookie"));
        res.set_content("ok", "text/plain");
    });
    int port = other.bind_to_any_port("127.0.0.2");
    // Must come before the thread is started: a failed assertion returns from the function, and
    // destroying a thread that is still joinable ends the process.
    ASSERT_GT(port, 0);
    std::thread serving([&] { other.listen_after_bind(); });
    // Listening blocks its thread, so the test waits here until the server reports that it is
    // running.
    while (!other.is_running())
        std::this_thread::sleep_for(1ms);

    // Of the five cookies only "plain" fits the request. The others fail on one point each: secure
    // over plain HTTP, expired, another host, and a path that does not cover /page.
    auto secure = cookie("secure", "127.0.0.2");
    secure.secure = true;
    auto expired = cookie("expired", "127.0.0.2");
    expired.expires = std::chrono::system_clock::now() - 1h;
    cookies->setCookie(secure);
    cookies->setCookie(expired);
    cookies->setCookie(cookie("plain", "127.0.0.2"));
    cookies->setCookie(cookie("elsewhere", "127.0.0.3"));
    cookies->setCookie(cookie("deeper", "127.0.0.2", "/deeper"));

    auto result = session.data(HttpRequest("http://127.0.0.2:" + std::to_string(port) + "/page"));
    other.stop();
    // The server's thread uses locals of this function, so it has to end before they go out of
    // scope.
    serving.join();

    EXPECT_EQ(result.response.statusCode, 200);
    EXPECT_EQ(recalled("cookie"), "plain=1");
    // The expired cookie has left the store, while the secure one was only held back and stays.
    EXPECT_FALSE(hasCookie(*cookies, "expired"));
    EXPECT_TRUE(hasCookie(*cookies, "secure"));
}

TEST_F(HttpSessionTest, GiBDownloadLandsInATemporaryFileWithoutGrowingMemory) {
    constexpr size_t size = size_t(1) << 30;
    constexpr size_t period = 251; // a prime, so every offset's byte is checkable
    // Shared with the server's threads, which may still be returning from send() when the
    // client has read the last byte.
    auto pattern = std::make_shared<std::string>((1 << 20) + period, '\0');
    for (size_t i = 0; i < pattern->size(); ++i)
        (*pattern)[i] = static_cast<char>(i % period);
    server.server().Get("/big", [pattern](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(
            size, "application/octet-stream", [pattern](size_t offset, size_t length, httplib::DataSink& sink) {
                // Starting at offset % period keeps the byte sequence unbroken across blocks. At
                // offset 1048576 the remainder is 149, so the block starts at pattern[149], whose
                // value is 149. The extra period at the end of the pattern leaves room for a full
                // 1 MiB from every such start.
                return sink.write(pattern->data() + offset % period, std::min<size_t>(length, 1 << 20));
            });
    });
    server.start();
    // No real report carries -1, so an observer that is never called fails the checks at the end.
    std::atomic<int64_t> lastDone{-1};
    std::atomic<int64_t> lastTotal{-1};
    session.setProgressObserver([&](const std::string&, int64_t done, int64_t total) {
        lastDone = done;
        lastTotal = total;
    });

    // Reset after the pattern is built and right before the transfer, so that only the download
    // counts.
    resetPeakRSS();
    size_t before = peakRSS();
    auto result = session.download(HttpRequest(url("big")));
    size_t growth = peakRSS() - before;

    EXPECT_EQ(result.response.statusCode, 200);
    EXPECT_EQ(result.file.parent_path(), tmp.path());
    ASSERT_EQ(fs::file_size(result.file), size);
    std::ifstream in(result.file, std::ios::binary);
    // The first byte, one away from any round block boundary, and the last.
    for (size_t offset : {size_t(0), size / 2 + 17, size - 1}) {
        in.seekg(static_cast<std::streamoff>(offset));
        // A failed read gives -1, which becomes 255 here and so can never equal a remainder of
        // 251.
        EXPECT_EQ(static_cast<size_t>(static_cast<unsigned char>(in.get())), offset % period) << "at " << offset;
    }
    if (testsupport::residentMemoryIsOwn) {
        // The body is eight times this bound, so a download held in memory would exceed it.
        EXPECT_LT(growth, size_t(128) << 20) << "peak memory grew by " << (growth >> 20) << " MiB";
    }
    // The last report must be complete, with the total taken from the announced length.
    EXPECT_EQ(lastDone, static_cast<int64_t>(size));
    EXPECT_EQ(lastTotal, static_cast<int64_t>(size));
    fs::remove(result.file);
}

// Files of this process stop growing at `bytes` (writes past it fail with EFBIG, as writes to a
// full disk fail with ENOSPC) while it exists.
class FileSizeLimit {
  public:
    // The limit and the signal action hold for the whole process, the server's threads included.
    // The signal is ignored before the limit drops, so no write can meet the limit with the
    // default action in place.
    explicit FileSizeLimit(rlim_t bytes) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN; // instead of ending the process
        ::sigaction(SIGXFSZ, &ignore, &savedAction_);
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // Only the soft limit is lowered. The hard limit stays, because an ordinary process could
        // not raise it again.
        rlimit limit{bytes, saved_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Undone in reverse order: the limit is lifted before the signal regains its former action.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::sigaction(SIGXFSZ, &savedAction_, nullptr);
    }

  private:
    rlimit saved_{};
    struct sigaction savedAction_ {};
};

TEST_F(HttpSessionTest, AWriteThatFailsEndsTheDownloadSaysWhyAndLeavesNoFile) {
    auto pattern = std::make_shared<std::string>(1 << 20, 'z');
    // Records how far the server got. It is shared with the handler, whose threads may still be
    // running when the client has failed.
    auto served = std::make_shared<std::atomic<size_t>>(0);
    server.server().Get(R"(/body/(\d+))", [pattern, served](const httplib::Request& req, httplib::Response& res) {
        res.set_content_provider(std::stoul(req.matches[1]), "application/octet-stream",
                                 [pattern, served](size_t offset, size_t length, httplib::DataSink& sink) {
                                     // At most 1 MiB for each call, so a long body needs many
                                     // calls and can be seen to stop midway.
                                     length = std::min(length, pattern->size());
                                     *served = offset + length;
                                     return sink.write(pattern->data(), length);
                                 });
    });
    server.start();
    struct Case {
        const char* name;
        size_t body;
        rlim_t limit;
    };
    // The first body is 256 KiB against a limit of 64 KiB, the second 256 MiB against 3 MiB.
    for (const Case c : {Case{"a short body, written at the end", 256 << 10, 64 << 10},
                         Case{"a long body, failing while it arrives", size_t(256) << 20, 3 << 20}}) {
        SCOPED_TRACE(c.name);
        try {
            // Lives inside the try block, so the normal limit is back before the handler below
            // runs and before the next case.
            FileSizeLimit limit(c.limit);
            session.download(HttpRequest(url("body/" + std::to_string(c.body))));
            ADD_FAILURE() << "the download succeeded";
        } catch (const URLError& error) {
            EXPECT_EQ(error.code(), URLError::Code::other);
            // The text must carry the system's reason for the failed write, not just a general
            // transfer error.
            EXPECT_EQ(error.localizedDescription(),
                      "Could not write the download: " + std::string(strerror(EFBIG)) + ".");
        }
        EXPECT_EQ(filesIn(tmp.path()), 0u) << "the failed download left its temporary file";
        // True for the long body only: 256 MiB exceeds 24 MiB, while 256 KiB is below 512 KiB. The
        // short body fits into a single call of the provider, so it says nothing about an early
        // end.
        if (c.body > c.limit * 8) {
            EXPECT_LT(served->load(), c.body) << "the body was received to its end after all";
        }
    }
}

TEST_F(HttpSessionTest, UploadIsStreamedFromTheFileWithItsLength) {
    constexpr size_t size = size_t(256) << 20;
    constexpr size_t period = 253;
    std::string pattern((1 << 20) + period, '\0');
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<char>(i % period);
    fs::path file = tmp.path() / "upload.bin";
    platform::crypto::Sha256 expected;
    {
        // The stream is closed at the end of this block, which flushes the file before it is
        // uploaded.
        std::ofstream out(file, std::ios::binary);
        for (size_t written = 0; written < size; written += 1 << 20) {
            // The start moves with the offset, so the blocks differ; a block lost, repeated or out
            // of place would change the hash.
            std::string_view block(pattern.data() + written % period, 1 << 20);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
            expected.update(block);
        }
    }
    server.server().Put(
        "/upload", [&](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
            // Hashed piece by piece, because a body collected by the server would count towards
            // the memory measured below.
            platform::crypto::Sha256 received;
            read([&](const char* data, size_t length) {
                received.update(std::string_view(data, length));
                return true;
            });
            // The header is sent back too: an upload in chunked encoding would carry no
            // Content-Length.
            res.set_content(req.get_header_value("Content-Length") + " " + platform::crypto::hex(received.finish()),
                            "text/plain");
        });
    server.start();

    HttpRequest request(url("upload"));
    request.method = "PUT";
    resetPeakRSS();
    size_t before = peakRSS();
    auto result = session.upload(request, file);
    size_t growth = peakRSS() - before;

    EXPECT_EQ(result.response.statusCode, 200);
    EXPECT_EQ(result.body, std::to_string(size) + " " + platform::crypto::hex(expected.finish()));
    if (testsupport::residentMemoryIsOwn) {
        // A quarter of the file's 256 MiB, so reading it whole before sending would show.
        EXPECT_LT(growth, size_t(64) << 20) << "peak memory grew by " << (growth >> 20) << " MiB";
    }
}

TEST_F(HttpSessionTest, FileAddressesAreReadableButNotHttpAndNeverWritten) {
    fs::path file = tmp.path() / "local.txt";
    platformtest::writeAll(file, "hello");

    // There is no HTTP exchange, so the status stays 0 and callers must check isHTTP before they
    // judge it.
    auto result = session.data(HttpRequest("file://" + file.string()));
    EXPECT_FALSE(result.response.isHTTP);
    EXPECT_EQ(result.response.statusCode, 0);
    EXPECT_EQ(result.body, "hello");

    fs::path payload = tmp.path() / "payload.txt";
    platformtest::writeAll(payload, "overwritten");
    HttpRequest put("file://" + file.string());
    put.method = "PUT";
    // The upload must fail, and the unchanged content below shows that nothing was written before
    // the error.
    EXPECT_EQ(failureCode([&] { session.upload(put, payload); }), URLError::Code::other);
    EXPECT_EQ(platformtest::readAll(file), "hello");
}

TEST_F(HttpSessionTest, SequentialRequestsReuseTheConnection) {
    server.server().Get("/port", [](const httplib::Request& req, httplib::Response& res) {
        // The client's port as the server sees it; two requests with the same port came over the
        // same connection.
        res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    server.start();
    // This request has to finish first, since only an idle connection can be taken up by the next
    // one.
    auto first = session.data(HttpRequest(url("port"))).body;
    // Another session: the connection cache belongs to the process, not to one session.
    HttpSession another(CookieStore::makeInMemory());
    auto second = another.data(HttpRequest(url("port"))).body;
    EXPECT_EQ(first, second);
}

TEST_F(HttpSessionTest, HeadersThatWouldSmuggleLinesAreRefusedBeforeSending) {
    std::atomic<int> hits{0};
    server.server().Get("/", [&](const httplib::Request&, httplib::Response&) { ++hits; });
    server.start();
    // One value holds a line break that would start a second header, and one name holds a space.
    for (auto [name, value] : {std::pair{"X-Value", "a\r\nX-Injected: 1"}, std::pair{"X Bad", "b"}}) {
        SCOPED_TRACE(name);
        HttpRequest request(url(""));
        // Added to the list directly, without setValue, so the check has to happen when the
        // request is made.
        request.headers.emplace_back(name, value);
        EXPECT_EQ(failureCode([&] { session.data(request); }), URLError::Code::other);
    }
    // An error alone would not show that nothing was sent; the untouched counter does.
    EXPECT_EQ(hits, 0);
}

TEST_F(HttpSessionTest, UnreachableServerFailsWithAReadableDescription) {
    // Starting and stopping the server yields a port on which nothing is listening any more.
    server.start();
    int port = server.port();
    server.stop();
    try {
        session.data(HttpRequest("http://127.0.0.1:" + std::to_string(port) + "/"));
        ADD_FAILURE() << "no error";
    } catch (const URLError& error) {
        EXPECT_EQ(error.code(), URLError::Code::other);
        // Leaves out the first letter, so that both "Connect" and "connect" match.
        EXPECT_NE(error.localizedDescription().find("onnect"), std::string::npos) << error.what();
    }
}

} // namespace
