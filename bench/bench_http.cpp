// Downloads against the curl command line, side by side in one run, each writing a file to the
// same folder of the same file system:
//  (a) 512 MiB from a loopback nginx, a real transfer server: the relay simulator answers the
//      fs_read call with nginx's address (scripts/install-deps --bench installs nginx; without
//      it this part is left out, and says so);
//  (b) 512 MiB from the relay simulator's own transfer address.
// Ours is Router::fetch (the fs_read tool call, then the GET into its temporary file); curl's is
// the same tool call, then `curl -s -f -o FILE` of the address. `curl -o /dev/null` shows what
// receiving alone costs. Peak RSS is this process's (the simulator included) over our downloads.
// CPU time is shown too (ours: the whole process, the simulator included; curl's: its process):
// on a busy machine a download on two threads gets a larger share of the cores than curl on one,
// and the CPU time tells what the wall time then hides.
//  (c) 1000 small sequential POSTs through one session: kept-alive connections vs a fresh
//      connection for every request, and a bare libcurl handle for the floor.
// Prints medians of interleaved runs (who goes first alternates) and the ratios.
// Usage: bench_http [runs]

#include "bench/Median.hpp"
#include "bench/Nginx.hpp"
#include "bench/PatternFile.hpp"

#include "ArvexKit/FileLocation.hpp"
#include "ArvexKit/FileTree.hpp"
#include "ArvexKit/Router.hpp"
#include "platform/CookieStore.hpp"
#include "platform/HttpSession.hpp"
#include "sim/Simulator.hpp"
#include "tests/support/PeakMemory.hpp"
#include "tests/support/SessionCookies.hpp"

#include <curl/curl.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench::median;

using testsupport::peakRSS;
using testsupport::resetPeakRSS;

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::size_t bodySize = std::size_t(512) << 20;
constexpr int posts = 1000;
constexpr auto phaseLimit = std::chrono::minutes(5); // a phase that takes longer is broken
const std::string phone = "bench-phone";

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double cpuSeconds(const rusage& usage) {
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double processCPU() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return cpuSeconds(usage);
}

void checkLimit(Clock::time_point start) {
    if (Clock::now() - start > phaseLimit) throw std::runtime_error("a benchmark phase ran past its time limit");
}

struct Timing {
    double wall, cpu;
};

// Runs curl with the arguments and returns its wall and CPU time; fails when curl does.
Timing timeCurl(std::vector<std::string> args) {
    args.insert(args.begin(), {"curl", "-s", "-f"});
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("could not start curl");
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("curl failed");
    return {seconds(Clock::now() - start), cpuSeconds(usage)};
}

struct Downloads {
    std::vector<double> ours, curlFile, curlNull;
    std::vector<double> oursCPU, curlFileCPU, curlNullCPU;
    std::size_t peak = 0;
};

// `runs` interleaved rounds of: our fetch, the tool call + curl into a file in `dir`, and the
// tool call + curl into /dev/null.
Downloads measure(arvex::Router& router, const arvex::FileLocation& file, const fs::path& dir, int runs) {
    Downloads d;
    const fs::path curlOut = dir / "curl.bin";
    auto curl = [&](const std::string& output, std::vector<double>& wall, std::vector<double>& cpu) {
        auto start = Clock::now();
        auto address = router.transfer("fs_read", file);
        std::vector<std::string> args;
        if (address.bearer) args = {"-H", "Authorization: Bearer " + router.currentToken()};
        args.insert(args.end(), {"-o", output, address.url});
        cpu.push_back(timeCurl(args).cpu);
        wall.push_back(seconds(Clock::now() - start));
    };
    const auto started = Clock::now();
    for (int run = 0; run < runs; ++run) {
        for (int turn = 0; turn < 3; ++turn) {
            switch ((run + turn) % 3) {
            case 0: {
                resetPeakRSS();
                auto start = Clock::now();
                const double cpu = processCPU();
                auto fetched = router.fetch(file);
                d.oursCPU.push_back(processCPU() - cpu);
                d.ours.push_back(seconds(Clock::now() - start));
                d.peak = std::max(d.peak, peakRSS());
                if (fetched.parent_path() != dir) throw std::runtime_error("the download went to another folder");
                if (fs::file_size(fetched) != bodySize) throw std::runtime_error("our download came back short");
                fs::remove(fetched);
                break;
            }
            case 1:
                curl(curlOut.string(), d.curlFile, d.curlFileCPU);
                if (fs::file_size(curlOut) != bodySize) throw std::runtime_error("curl's download came back short");
                fs::remove(curlOut);
                break;
            default:
                curl("/dev/null", d.curlNull, d.curlNullCPU);
            }
            checkLimit(started);
        }
    }
    return d;
}

void report(const char* name, const Downloads& d) {
    const double mib = double(bodySize) / (1 << 20);
    const double ours = median(d.ours), file = median(d.curlFile), null = median(d.curlNull);
    std::printf("%s, median of %zu interleaved runs\n", name, d.ours.size());
    std::printf("  %-44s %7.3f s %8.1f MiB/s   CPU %.3f s\n", "zinth (fs_read + GET into its file)", ours, mib / ours,
                median(d.oursCPU));
    std::printf("  %-44s %7.3f s %8.1f MiB/s   CPU %.3f s\n", "curl -o FILE (fs_read + curl)", file, mib / file,
                median(d.curlFileCPU));
    std::printf("  %-44s %7.3f s %8.1f MiB/s   CPU %.3f s\n", "curl -o /dev/null (fs_read + curl)", null, mib / null,
                median(d.curlNullCPU));
    std::printf("  speed zinth / curl -o FILE:      %.3f\n", file / ours);
    std::printf("  speed zinth / curl -o /dev/null: %.3f\n", null / ours);
    std::printf("  each run, zinth / curl -o FILE (s):");
    for (std::size_t i = 0; i < d.ours.size(); ++i)
        std::printf(" %.2f/%.2f", d.ours[i], d.curlFile[i]);
    std::printf("\n  peak RSS of this process during our downloads: %.1f MiB\n", double(d.peak) / (1 << 20));
}

// (c) The POSTs, against a small server of our own.
void measurePosts(int runs) {
    httplib::Server server;
    server.set_keep_alive_max_count(100000);
    // Without it the server's separate header and body writes meet the client's delayed ACK:
    // every kept-alive answer would wait ~40 ms, whoever the client is.
    server.set_tcp_nodelay(true);
    server.Post("/post", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("{\"ok\":true,\"length\":" + std::to_string(req.body.size()) + "}", "application/json");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("could not bind a loopback port");
    std::thread serving([&] { server.listen_after_bind(); });
    struct Stop {
        httplib::Server& server;
        std::thread& serving;
        ~Stop() {
            platform::HttpSession::closeIdleConnections();
            server.stop();
            serving.join();
        }
    } stop{server, serving};
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/post";

    platform::HttpSession session(platform::CookieStore::makeInMemory());
    const std::string body = R"({"node":"n1","path":"/sdcard/DCIM","limit":500})";
    auto postMany = [&](bool fresh) {
        auto start = Clock::now();
        for (int i = 0; i < posts; ++i) {
            platform::HttpRequest request(url);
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
    const auto started = Clock::now();
    for (int run = 0; run < runs; ++run) {
        reused.push_back(postMany(false));
        fresh.push_back(postMany(true));
        bare.push_back(postManyBare());
        checkLimit(started);
    }
    const double reusedMs = median(reused) * 1000 / posts, freshMs = median(fresh) * 1000 / posts,
                 bareMs = median(bare) * 1000 / posts;
    std::printf("%d sequential small POSTs, median of %d runs\n", posts, runs);
    std::printf("  %-32s %9.3f ms per request\n", "one session, kept alive", reusedMs);
    std::printf("  %-32s %9.3f ms per request\n", "Connection: close each time", freshMs);
    std::printf("  %-32s %9.3f ms per request\n", "bare libcurl handle, kept alive", bareMs);
    std::printf("  ratio fresh / reused: %.2f\n", freshMs / reusedMs);
    std::printf("  ratio reused / bare libcurl: %.2f\n", reusedMs / bareMs);
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    auto pattern = (fs::temp_directory_path() / "zinth-bench-http-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    const fs::path dir = pattern;
    int status = 0;
    try {
        // nginx's worker runs as "nobody" when we are root: it must reach the served file.
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        const fs::path disk = dir / "disk", downloads = dir / "downloads";
        fs::create_directories(disk);
        fs::create_directories(downloads);
        fs::create_directories(dir / "nginx");
        fs::permissions(disk, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        bench::writePatternFile(disk / "big.bin", bodySize);
        fs::permissions(disk / "big.bin", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                              fs::perms::others_read);
        // Our temporary files go where curl writes.
        ::setenv("TMPDIR", downloads.c_str(), 1);

        arvexsim::Simulator sim;
        sim.addPhone(phone, disk);
        sim.setTransferStyle({arvexsim::TransferURI::absolutePath, true});
        sim.start();
        auto cookies = platform::CookieStore::makeInMemory();
        testsupport::addSessionCookies(sim, *cookies);
        arvex::Router router(sim.baseURL(), cookies);
        const arvex::FileLocation big{arvex::FileTree::disk(phone), "/big.bin"};

        std::printf("bench_http: %zu MiB bodies over loopback into %s\n\n", bodySize >> 20, downloads.c_str());
        if (bench::Nginx::program()) {
            bench::Nginx nginx(disk, dir / "nginx");
            const std::string address = nginx.baseURL() + "big.bin";
            sim.setTool("fs_read", [address](const arvexsim::ToolCall&) {
                return nlohmann::json{{"transfer", {{"uri", address}}}};
            });
            report("(a) from nginx", measure(router, big, downloads, runs));
        } else {
            std::printf("(a) from nginx: left out, nginx is not installed (scripts/install-deps --bench)\n");
        }
        std::printf("\n");
        {
            arvexsim::Simulator own;
            own.addPhone(phone, disk);
            own.setTransferStyle({arvexsim::TransferURI::absolutePath, true});
            own.start();
            auto ownCookies = platform::CookieStore::makeInMemory();
            testsupport::addSessionCookies(own, *ownCookies);
            arvex::Router ownRouter(own.baseURL(), ownCookies);
            report("(b) from the relay simulator", measure(ownRouter, big, downloads, runs));
            platform::HttpSession::closeIdleConnections();
            own.stop();
        }
        std::printf("\n");
        platform::HttpSession::closeIdleConnections();
        sim.stop();
        measurePosts(runs);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_http: %s\n", error.what());
        status = 1;
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return status;
}
