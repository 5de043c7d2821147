// Tool-call latency through Router on loopback, beside the same requests made by a plain
// libcurl loop (one reused easy handle per caller), in one run:
//  (a) sequential: one caller, calls back to back;
//  (b) concurrent: 8 callers at once;
// each against two servers: the relay simulator (fs_stat of one small file), and a bare
// reference server that answers the simulator's reply at once with TCP_NODELAY set, so that
// the client's own cost is not hidden behind the server's.
// Router's time includes getting the (cached) token, writing the arguments and reading the
// reply as a record; curl's only the exchange. Both accept the same compressed answers.
// Rounds alternate which goes first. Prints the median latency per call, calls per second, and
// Router/curl ratios.
// Usage: bench_toolcall [rounds]

#include "bench/Median.hpp"

#include "ArvexKit/Router.hpp"

#include "platform/CookieStore.hpp"
#include "platform/Crypto.hpp"
#include "platform/Task.hpp"

#include "sim/Simulator.hpp"
#include "tests/support/SessionCookies.hpp"

#include <curl/curl.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench::median;

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int sequentialCalls = 400; // per round
constexpr int concurrentCallers = 8;
constexpr int callsPerCaller = 100;                  // per round
constexpr auto roundLimit = std::chrono::minutes(2); // a round that takes longer is broken

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

struct Stat {
    std::optional<nlohmann::json> entry;
    static Stat decode(const arvex::ReplyDecoder& reply) { return {reply.optional<nlohmann::json>("entry")}; }
};

// One caller's plain libcurl: a reused easy handle, so its connection stays alive as Router's do.
class CurlCaller {
  public:
    CurlCaller(const std::string& url, const std::string& token, const std::string& body) : body_(body) {
        curl_ = curl_easy_init();
        if (!curl_) throw std::runtime_error("curl_easy_init failed");
        headers_ = curl_slist_append(headers_, ("Authorization: Bearer " + token).c_str());
        headers_ = curl_slist_append(headers_, "X-Arvex-Client: zinth-mac");
        headers_ = curl_slist_append(headers_, "Content-Type: application/json");
        headers_ = curl_slist_append(headers_, "Expect:");
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body_.c_str());
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body_.size()));
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        // As the HTTP session asks, so that both get (and unpack) the same compressed answers.
        curl_easy_setopt(curl_, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 60L);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &CurlCaller::collect);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply_);
    }
    ~CurlCaller() {
        curl_slist_free_all(headers_);
        curl_easy_cleanup(curl_);
    }
    CurlCaller(const CurlCaller&) = delete;
    CurlCaller& operator=(const CurlCaller&) = delete;

    void call() {
        reply_.clear();
        if (curl_easy_perform(curl_) != CURLE_OK) throw std::runtime_error("curl request failed");
        long status = 0;
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
        if (status != 200 || reply_.find("\"entry\"") == std::string::npos)
            throw std::runtime_error("curl got an unexpected answer: " + std::to_string(status));
    }

  private:
    static size_t collect(char* data, size_t size, size_t count, void* target) {
        static_cast<std::string*>(target)->append(data, size * count);
        return size * count;
    }

    CURL* curl_ = nullptr;
    curl_slist* headers_ = nullptr;
    std::string body_;
    std::string reply_;
};

// Runs `callers` threads of `calls` calls each; returns every call's latency in µs and the wall
// time of the whole batch.
template <class MakeCaller>
std::pair<std::vector<double>, double> batch(int callers, int calls, MakeCaller makeCaller) {
    std::vector<std::vector<double>> latencies(callers);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    const auto deadline = Clock::now() + roundLimit;
    for (int c = 0; c < callers; ++c) {
        threads.emplace_back([&, c] {
            try {
                auto call = makeCaller();
                call(); // warm the connection outside the measurement
                ++ready;
                while (!go)
                    std::this_thread::yield();
                latencies[c].reserve(calls);
                for (int i = 0; i < calls && Clock::now() < deadline; ++i) {
                    const auto start = Clock::now();
                    call();
                    latencies[c].push_back(micros(Clock::now() - start));
                }
            } catch (const std::exception& error) {
                std::fprintf(stderr, "caller failed: %s\n", error.what());
                failed = true;
                ++ready;
            }
        });
    }
    while (ready < callers)
        std::this_thread::yield();
    const auto start = Clock::now();
    go = true;
    for (auto& t : threads)
        t.join();
    const double wall = micros(Clock::now() - start);
    if (failed) throw std::runtime_error("a caller failed");
    if (Clock::now() > deadline) throw std::runtime_error("a round ran past its time limit");
    std::vector<double> all;
    for (auto& l : latencies)
        all.insert(all.end(), l.begin(), l.end());
    return {all, wall};
}

struct Figures {
    bool empty() const { return seq.empty(); }
    std::vector<double> seq, seqRate, par, parRate;
};

// Runs the four measurements of one server, Router and curl interleaved.
std::pair<Figures, Figures> measure(arvex::Router& router, const arvex::JSONObject& arguments, int rounds,
                                    Figures* viaSession = nullptr) {
    const std::string token = router.currentToken();
    const std::string url = router.url("api/v1/tools/fs_stat");
    const std::string body = arvex::JSONValue::serialized(arguments);
    auto routerCaller = [&] {
        return [&] {
            if (!router.call<Stat>("fs_stat", arguments, 20.0).entry) throw std::runtime_error("no entry");
        };
    };
    auto curlCaller = [&] {
        auto caller = std::make_shared<CurlCaller>(url, token, body);
        return [caller] { caller->call(); };
    };
    // The same request on the platform session alone: what Router adds on top of it.
    const auto request = router.authorisedRequest("POST", "api/v1/tools/fs_stat", body, 20.0, token);
    auto sessionCaller = [&] {
        return [&] {
            if (router.session().data(request).response.statusCode != 200)
                throw std::runtime_error("session call failed");
        };
    };
    Figures viaRouter, viaCurl;
    for (int r = 0; r < rounds; ++r) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool useRouter = (turn == 0) == (r % 2 == 0);
            auto& f = useRouter ? viaRouter : viaCurl;
            auto [lat, wall] =
                useRouter ? batch(1, sequentialCalls, routerCaller) : batch(1, sequentialCalls, curlCaller);
            f.seq.push_back(median(lat));
            f.seqRate.push_back(static_cast<double>(lat.size()) / (wall / 1e6));
        }
        for (int turn = 0; turn < 2; ++turn) {
            const bool useRouter = (turn == 0) == (r % 2 == 0);
            auto& f = useRouter ? viaRouter : viaCurl;
            auto [lat, wall] = useRouter ? batch(concurrentCallers, callsPerCaller, routerCaller)
                                         : batch(concurrentCallers, callsPerCaller, curlCaller);
            f.par.push_back(median(lat));
            f.parRate.push_back(static_cast<double>(lat.size()) / (wall / 1e6));
        }
        if (viaSession) {
            auto [lat, wall] = batch(1, sequentialCalls, sessionCaller);
            viaSession->seq.push_back(median(lat));
            viaSession->seqRate.push_back(static_cast<double>(lat.size()) / (wall / 1e6));
            auto [plat, pwall] = batch(concurrentCallers, callsPerCaller, sessionCaller);
            viaSession->par.push_back(median(plat));
            viaSession->parRate.push_back(static_cast<double>(plat.size()) / (pwall / 1e6));
        }
    }
    return {viaRouter, viaCurl};
}

void print(const char* title, const Figures& r, const Figures& c, const Figures& s = {}) {
    std::printf("\n%s\n", title);
    std::printf("%-22s %14s %14s %8s", "", "Router", "libcurl", "ratio");
    if (!s.empty()) std::printf(" %14s %14s", "HttpSession", "Router/session");
    std::printf("\n");
    auto row = [&](const char* name, auto pick, const char* unit) {
        const double a = median(pick(r)), b = median(pick(c));
        std::printf("%-22s %11.1f %s %11.1f %s %8.2f", name, a, unit, b, unit, a / b);
        if (!s.empty()) std::printf(" %11.1f %s %14.2f", median(pick(s)), unit, a / median(pick(s)));
        std::printf("\n");
    };
    row(
        "sequential latency", [](const Figures& f) { return f.seq; }, "us");
    row(
        "sequential calls/s", [](const Figures& f) { return f.seqRate; }, "  ");
    row(
        "8 callers latency", [](const Figures& f) { return f.par; }, "us");
    row(
        "8 callers calls/s", [](const Figures& f) { return f.parRate; }, "  ");
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    curl_global_init(CURL_GLOBAL_DEFAULT);

    const fs::path disk = fs::temp_directory_path() / ("bench-toolcall-" + std::to_string(::getpid()));
    fs::create_directories(disk / "DCIM");
    std::ofstream(disk / "DCIM" / "a.jpg") << "jpeg";

    arvexsim::Simulator sim;
    sim.addPhone("phone-1", disk);
    sim.start();
    auto cookies = platform::CookieStore::makeInMemory();
    testsupport::addSessionCookies(sim, *cookies);
    arvex::Router simRouter(sim.baseURL(), cookies, "zinth-mac");
    const arvex::JSONObject arguments{{"node", "phone-1"}, {"path", "/DCIM/a.jpg"}, {"allow_missing", true}};

    // The reference server answers what the simulator answers, without any work or delay.
    const std::string reply = simRouter.rawCall("fs_stat", arguments);
    const std::string token =
        "h." + platform::crypto::base64UrlEncode(R"({"exp":)" + std::to_string(std::time(nullptr) + 3600) + "}") + ".s";
    httplib::Server reference;
    reference.set_tcp_nodelay(true);
    reference.Get("/auth/session", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"({"accessToken":")" + token + R"("})", "application/json");
    });
    reference.Post("/api/v1/tools/fs_stat", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(reply, "application/json");
    });
    const int port = reference.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { reference.listen_after_bind(); });
    arvex::Router referenceRouter("http://127.0.0.1:" + std::to_string(port) + "/",
                                  platform::CookieStore::makeInMemory(), "zinth-mac");

    int status = 0;
    try {
        const auto [simViaRouter, simViaCurl] = measure(simRouter, arguments, rounds);
        Figures refViaSession;
        const auto [refViaRouter, refViaCurl] = measure(referenceRouter, arguments, rounds, &refViaSession);
        std::printf("tool call fs_stat over loopback, %d rounds, %d sequential calls and %dx%d concurrent per round;\n"
                    "medians of per-round medians\n",
                    rounds, sequentialCalls, concurrentCallers, callsPerCaller);
        print("relay simulator", simViaRouter, simViaCurl);
        print("reference server (TCP_NODELAY, fixed reply)", refViaRouter, refViaCurl, refViaSession);
        std::printf("\ntoken exchanges with the simulator during the run: %d\n", sim.tokenExchanges());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_toolcall: %s\n", error.what());
        status = 1;
    }
    reference.stop();
    serving.join();
    sim.stop();
    fs::remove_all(disk);
    curl_global_cleanup();
    return status;
}
