// Tool-call latency through Router against the relay simulator on loopback, beside the same
// requests made by a plain libcurl loop (one reused easy handle per caller), in one run:
//  (a) sequential: one caller, calls back to back;
//  (b) concurrent: 8 callers at once.
// The tool is fs_stat of one small file. Router's time includes getting the (cached) token,
// writing the arguments and reading the reply as a record; curl's includes only the exchange.
// Rounds alternate Router and curl so that both see the same machine state. Prints the median
// latency per call, calls per second, and Router/curl ratios. Usage: bench_toolcall [rounds]

#include "ArvexKit/Router.hpp"

#include "platform/CookieStore.hpp"
#include "platform/Task.hpp"

#include "sim/Simulator.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int sequentialCalls = 400;     // per round
constexpr int concurrentCallers = 8;
constexpr int callsPerCaller = 100;      // per round
constexpr auto roundLimit = std::chrono::minutes(2);  // a round that takes longer is broken

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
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
                call();  // warm the connection outside the measurement
                ++ready;
                while (!go) std::this_thread::yield();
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
    while (ready < callers) std::this_thread::yield();
    const auto start = Clock::now();
    go = true;
    for (auto& t : threads) t.join();
    const double wall = micros(Clock::now() - start);
    if (failed) throw std::runtime_error("a caller failed");
    if (Clock::now() > deadline) throw std::runtime_error("a round ran past its time limit");
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    return {all, wall};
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
    for (const auto& cookie : sim.createSession()) {
        platform::Cookie c;
        c.name = cookie.name;
        c.value = cookie.value;
        c.domain = "127.0.0.1";
        cookies->setCookie(c);
    }
    arvex::Router router(sim.baseURL(), cookies, "zinth-mac");
    const arvex::JSONObject arguments{{"node", "phone-1"}, {"path", "/DCIM/a.jpg"}, {"allow_missing", true}};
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

    std::vector<double> routerSeq, curlSeq, routerPar, curlPar;
    std::vector<double> routerSeqRate, curlSeqRate, routerParRate, curlParRate;
    try {
        for (int r = 0; r < rounds; ++r) {
            // Alternate which goes first so neither always runs on a warmer machine.
            auto runSequential = [&](bool viaRouter) {
                auto [lat, wall] = viaRouter ? batch(1, sequentialCalls, routerCaller) : batch(1, sequentialCalls, curlCaller);
                (viaRouter ? routerSeq : curlSeq).push_back(median(lat));
                (viaRouter ? routerSeqRate : curlSeqRate).push_back(lat.size() / (wall / 1e6));
            };
            auto runConcurrent = [&](bool viaRouter) {
                auto [lat, wall] = viaRouter ? batch(concurrentCallers, callsPerCaller, routerCaller)
                                             : batch(concurrentCallers, callsPerCaller, curlCaller);
                (viaRouter ? routerPar : curlPar).push_back(median(lat));
                (viaRouter ? routerParRate : curlParRate).push_back(lat.size() / (wall / 1e6));
            };
            const bool routerFirst = r % 2 == 0;
            runSequential(routerFirst);
            runSequential(!routerFirst);
            runConcurrent(routerFirst);
            runConcurrent(!routerFirst);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_toolcall: %s\n", error.what());
        sim.stop();
        fs::remove_all(disk);
        return 1;
    }

    std::printf("tool call fs_stat over loopback, %d rounds (medians of per-round medians)\n", rounds);
    std::printf("%-28s %12s %12s %8s\n", "", "Router", "libcurl", "ratio");
    auto row = [](const char* name, double a, double b, const char* unit) {
        std::printf("%-28s %9.1f %s %9.1f %s %8.2f\n", name, a, unit, b, unit, a / b);
    };
    row("sequential latency", median(routerSeq), median(curlSeq), "us");
    row("sequential calls/s", median(routerSeqRate), median(curlSeqRate), "  ");
    row("8 callers latency", median(routerPar), median(curlPar), "us");
    row("8 callers calls/s", median(routerParRate), median(curlParRate), "  ");
    std::printf("token exchanges during the run: %d\n", sim.tokenExchanges());

    sim.stop();
    fs::remove_all(disk);
    curl_global_cleanup();
    return 0;
}
