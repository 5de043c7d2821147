// HTTP session against the curl command line on one loopback server, side by side in one run:
//  (a) a 1 GiB download: HttpSession (into its temporary file, on disk and on tmpfs) vs
//      `curl -s -o /dev/null`, and `curl -s -o <file>` on the same file system, which writes a
//      file as we must; plus our peak memory;
//  (b) 1000 small sequential POSTs through one session: kept-alive connections vs a fresh
//      connection for every request ("Connection: close").
// Prints medians of a few interleaved runs and their ratios. Usage: bench_http [runs]

#include "bench/Median.hpp"

#include "platform/HttpSession.hpp"
#include "tests/support/PeakMemory.hpp"

#include <curl/curl.h>
#include <httplib.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using bench::median;

using testsupport::peakRSS;
using testsupport::resetPeakRSS;

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr size_t bodySize = size_t(1) << 30;
constexpr int posts = 1000;
constexpr auto phaseLimit = std::chrono::minutes(5); // a run that takes longer is broken

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

void checkLimit(Clock::time_point start) {
    if (Clock::now() - start > phaseLimit) throw std::runtime_error("a benchmark phase ran past its time limit");
}

// Runs curl and returns its wall time.
double timeCurl(const std::string& url, const std::string& output) {
    std::vector<std::string> args = {"curl", "-s", "-f", "-o", output, url};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("could not start curl");
    int status = 0;
    waitpid(pid, &status, 0);
    double elapsed = seconds(Clock::now() - start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("curl failed");
    return elapsed;
}

double mbps(double secs) {
    return static_cast<double>(bodySize) / 1e6 / secs;
}

} // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

    std::string pattern(1 << 20, 'z');
    httplib::Server server;
    server.set_keep_alive_max_count(100000);
    // Without it the server's separate header and body writes meet the client's delayed ACK:
    // every kept-alive answer would wait ~40 ms, whoever the client is.
    server.set_tcp_nodelay(true);
    server.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(bodySize, "application/octet-stream",
                                 [&](size_t, size_t length, httplib::DataSink& sink) {
                                     return sink.write(pattern.data(), std::min(length, pattern.size()));
                                 });
    });
    server.Post("/post", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("{\"ok\":true,\"length\":" + std::to_string(req.body.size()) + "}", "application/json");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::fprintf(stderr, "could not bind a loopback port\n");
        return 1;
    }
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::string base = "http://127.0.0.1:" + std::to_string(port);

    int status = 0;
    try {
        platform::HttpSession session(platform::CookieStore::makeInMemory());

        // (a) 1 GiB download, interleaved so that every variant sees the same machine state.
        // Writing the file costs as much as receiving it on some machines, so the download is
        // also measured into tmpfs, and curl is also measured writing a file where we do.
        struct Target {
            const char* name;
            fs::path dir;
            std::vector<double> ours, curlFile;
        };
        std::vector<Target> targets = {{"disk", fs::temp_directory_path(), {}, {}}};
        if (fs::is_directory("/dev/shm")) targets.push_back({"tmpfs", "/dev/shm", {}, {}});
        std::vector<double> curlNull;
        size_t worstPeak = 0, worstGrowth = 0;
        auto phase = Clock::now();
        for (int run = 0; run < runs; ++run) {
            curlNull.push_back(timeCurl(base + "/big", "/dev/null"));
            for (auto& target : targets) {
                ::setenv("TMPDIR", target.dir.c_str(), 1);
                resetPeakRSS();
                size_t before = peakRSS();
                auto start = Clock::now();
                auto result = session.download(platform::HttpRequest(base + "/big"));
                target.ours.push_back(seconds(Clock::now() - start));
                size_t peak = peakRSS();
                worstPeak = std::max(worstPeak, peak);
                worstGrowth = std::max(worstGrowth, peak - before);
                if (result.response.statusCode != 200 || fs::file_size(result.file) != bodySize)
                    throw std::runtime_error("the download came back incomplete");
                fs::remove(result.file);

                fs::path curlFile = target.dir / ("bench_http-curl-" + std::to_string(getpid()));
                target.curlFile.push_back(timeCurl(base + "/big", curlFile.string()));
                fs::remove(curlFile);
            }
            checkLimit(phase);
        }
        double nullMBps = mbps(median(curlNull));
        std::printf("1 GiB download from a loopback server, median of %d interleaved runs\n", runs);
        std::printf("  %-40s %8.1f MB/s\n", "curl -s -o /dev/null", nullMBps);
        for (const auto& target : targets) {
            double oursMBps = mbps(median(target.ours));
            double fileMBps = mbps(median(target.curlFile));
            std::printf("  %-40s %8.1f MB/s   %.2f x curl to /dev/null, %.2f x curl to a %s file\n",
                        (std::string("HttpSession.download, file on ") + target.name).c_str(), oursMBps,
                        oursMBps / nullMBps, oursMBps / fileMBps, target.name);
            std::printf("  %-40s %8.1f MB/s\n", (std::string("curl -s -o file on ") + target.name).c_str(), fileMBps);
        }
        std::printf("  peak RSS of this process (server included) during a download: %.1f MiB (growth %.1f MiB)\n",
                    static_cast<double>(worstPeak) / (1 << 20), static_cast<double>(worstGrowth) / (1 << 20));

        // (b) sequential small POSTs.
        std::string body = R"({"node":"n1","path":"/sdcard/DCIM","limit":500})";
        auto postMany = [&](bool fresh) {
            auto start = Clock::now();
            for (int i = 0; i < posts; ++i) {
                platform::HttpRequest request(base + "/post");
                request.method = "POST";
                request.body = body;
                request.setValue("application/json", "Content-Type");
                if (fresh) request.setValue("close", "Connection");
                auto result = session.data(request);
                if (result.response.statusCode != 200) throw std::runtime_error("a POST failed");
            }
            return seconds(Clock::now() - start);
        };
        // The floor: one bare libcurl handle reused, no cookies, no per-request set-up.
        auto postManyBare = [&] {
            CURL* easy = curl_easy_init();
            curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
            std::string url = base + "/post";
            curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
            curl_easy_setopt(
                easy, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
            auto start = Clock::now();
            for (int i = 0; i < posts; ++i)
                if (curl_easy_perform(easy) != CURLE_OK) throw std::runtime_error("a bare POST failed");
            double elapsed = seconds(Clock::now() - start);
            curl_slist_free_all(headers);
            curl_easy_cleanup(easy);
            return elapsed;
        };
        std::vector<double> reused, fresh, bare;
        phase = Clock::now();
        for (int run = 0; run < runs; ++run) {
            reused.push_back(postMany(false));
            fresh.push_back(postMany(true));
            bare.push_back(postManyBare());
            checkLimit(phase);
        }
        double reusedMs = median(reused) * 1000 / posts;
        double freshMs = median(fresh) * 1000 / posts;
        std::printf("%d sequential small POSTs, median of %d runs\n", posts, runs);
        std::printf("  %-32s %9.3f ms per request (%.2f s in all)\n", "one session, kept alive", reusedMs,
                    median(reused));
        std::printf("  %-32s %9.3f ms per request (%.2f s in all)\n", "Connection: close each time", freshMs,
                    median(fresh));
        std::printf("  %-32s %9.3f ms per request (%.2f s in all)\n", "bare libcurl handle, kept alive",
                    median(bare) * 1000 / posts, median(bare));
        std::printf("  ratio fresh / reused: %.2f\n", freshMs / reusedMs);
        std::printf("  ratio reused / bare libcurl: %.2f\n", reusedMs / (median(bare) * 1000 / posts));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_http: %s\n", error.what());
        status = 1;
    }
    platform::HttpSession::closeIdleConnections();
    server.stop();
    serving.join();
    return status;
}
