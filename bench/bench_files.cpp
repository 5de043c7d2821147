// File tools end to end against the in-process relay simulator, side by side in one run:
//  (a) fetch of a 1 GiB file through Router (fs_read tool call + GET into a temporary file)
//      vs `curl` GETting the same transfer address into a file;
//  (b) upload of that file through Router (fs_write tool call + streamed PUT) vs `curl -T`;
//  (c) decoding a 5000-entry recursive listing (decodeReply + fillingPaths).
// Peak RSS is measured over each Router phase (it includes the in-process simulator).
// Prints medians of interleaved runs and the ratios. Usage: bench_files [runs]

#include "bench/Median.hpp"
#include "bench/PatternFile.hpp"

#include "ArvexKit/FileListing.hpp"
#include "ArvexKit/FileLocation.hpp"
#include "ArvexKit/FileTree.hpp"
#include "ArvexKit/Router.hpp"

#include "platform/CookieStore.hpp"
#include "platform/Files.hpp"
#include "platform/HttpSession.hpp"
#include "platform/UUID.hpp"

#include "sim/Simulator.hpp"
#include "tests/support/PeakMemory.hpp"
#include "tests/support/SessionCookies.hpp"

#include <nlohmann/json.hpp>

#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

// Moves one pattern file down and up through Router and through curl child processes, then times
// listing decodes purely in memory. A single temporary directory holds the simulated phone's disk
// and curl's output, so each turn checks and deletes the file it produced before the next one
// starts. The curl side also asks Router for its transfer address, which keeps the tool call in
// both timings. Samples gather in vectors and are printed once all phases are done; an exception
// skips the printing and gives exit code 1, and the directory is removed either way.
extern char** environ;

namespace {

using bench::median;

using testsupport::peakRSS;
using testsupport::resetPeakRSS;

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Also the expected size in the checks after each transfer: a short file would otherwise pass as a
// fast run.
constexpr std::size_t fileSize = std::size_t(1) << 30;
constexpr auto phaseLimit = std::chrono::minutes(5); // a phase that takes longer is broken
const std::string phone = "bench-phone";

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// CPU time of this thread: steadier than wall time on a machine shared with other work.
double threadSeconds() {
    // Work done on other threads or in a child process is not counted here, so the simulator's own
    // threads stay out of the figure.
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    // 2 s and 500,000,000 ns give 2.5.
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Tested between turns, against a start taken once before the first run, so the limit covers all
// transfer runs together and does not interrupt a transfer in progress.
void checkLimit(Clock::time_point start) {
    if (Clock::now() - start > phaseLimit) throw std::runtime_error("a benchmark phase ran past its time limit");
}

// Runs curl with the arguments and returns its wall time; fails when curl does.
double timeCurl(std::vector<std::string> args) {
    // -f turns an HTTP error status into a failing exit code, which the check below relies on. The
    // empty "Expect:" removes that header, so an upload does not pause for a 100 Continue answer.
    args.insert(args.begin(), {"curl", "-s", "-f", "-H", "Expect:"});
    // These pointers refer into the strings of args, so args must not change from here until curl
    // has been spawned.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    // The spawn call finds the end of the argument list by this null pointer.
    argv.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start curl");
    int status = 0;
    // Waiting also reaps the child. Death by a signal counts as failure, just like a non-zero exit
    // code.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("curl failed");
    return seconds(Clock::now() - start);
}

// Gives curl's extra arguments: none when the address needs no bearer token, otherwise the option
// and its header as two separate items.
std::vector<std::string> authorization(arvex::Router& router, const arvex::Router::TransferAddress& address) {
    if (!address.bearer) return {};
    return {"-H", "Authorization: Bearer " + router.currentToken()};
}

// Every 50th entry is a folder without a size, and only odd entries carry a path, so the body
// mixes both kinds. Entry 101 becomes IMG_100101.jpg with size 1000101 and path
// /DCIM/Camera/sub2/IMG_100101.jpg.
std::string listingBody(int entries) {
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < entries; ++i) {
        const bool folder = i % 50 == 0;
        nlohmann::json entry = {{"name", "IMG_" + std::to_string(100000 + i) + (folder ? "" : ".jpg")},
                                {"is_dir", folder},
                                {"modified_at", "2024-05-01T10:20:30.250Z"}};
        if (!folder) entry["size"] = 1'000'000 + i;
        if (i % 2) entry["path"] = "/DCIM/Camera/sub" + std::to_string(i / 50) + "/" + entry["name"].get<std::string>();
        list.push_back(std::move(entry));
    }
    // nlohmann reads a braced list of pairs that each start with a string as an object, not as an
    // array.
    return nlohmann::json{{"entries", list}, {"truncated", false}, {"total", entries}}.dump();
}

} // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is no number, so "abc", "0" and "-2" all mean one run.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    // Declared outside the try block so that the clean-up at the end can reach it after a failure.
    const fs::path root = platform::files::temporaryDirectory() / ("bench-files-" + platform::UUID::random().string());
    int rc = 0;
    try {
        fs::create_directories(root / "disk" / "Inbox");
        const fs::path source = root / "disk" / "big.bin";
        // Lies on the phone's disk, so it serves as the remote file for fetches and as the local
        // source for uploads.
        bench::writePatternFile(source, fileSize);

        arvexsim::Simulator sim;
        sim.addPhone(phone, root / "disk");
        sim.setTransferStyle({arvexsim::TransferURI::absolutePath, true});
        sim.start();
        auto cookies = platform::CookieStore::makeInMemory();
        testsupport::addSessionCookies(sim, *cookies);
        arvex::Router router(sim.baseURL(), cookies);
        const arvex::FileLocation big{arvex::FileTree::disk(phone), "/big.bin"};
        const arvex::FileLocation target{arvex::FileTree::disk(phone), "/Inbox/up.bin"};
        const fs::path curlOut = root / "curl.bin";

        // Each run adds one sample to every vector, so the same index means the same run; the
        // per-run printout depends on that.
        std::vector<double> fetchOurs, fetchCurl, uploadOurs, uploadCurl, fetchCPU, uploadCPU;
        std::size_t fetchRSS = 0, uploadRSS = 0;
        const auto started = Clock::now();
        for (int run = 0; run < runs; ++run) {
            // Alternate who goes first so neither always meets a warmer cache.
            for (int turn = 0; turn < 2; ++turn) {
                // Run 0 goes Router then curl, run 1 curl then Router.
                if ((run + turn) % 2 == 0) {
                    resetPeakRSS();
                    auto t = Clock::now();
                    auto cpu = threadSeconds();
                    auto file = router.fetch(big);
                    fetchCPU.push_back(threadSeconds() - cpu);
                    fetchOurs.push_back(seconds(Clock::now() - t));
                    // Read after both clocks, so taking the peak costs the sample nothing. The
                    // largest peak of all runs is kept, not a median.
                    fetchRSS = std::max(fetchRSS, peakRSS());
                    if (fs::file_size(file) != fileSize) throw std::runtime_error("short download");
                    fs::remove(file);
                } else {
                    // The tool call is part of curl's time too: it needs an address as well.
                    auto t = Clock::now();
                    auto address = router.transfer("fs_read", big);
                    auto args = authorization(router, address);
                    args.insert(args.end(), {"-o", curlOut.string(), address.url});
                    // The returned time is dropped on purpose: t started before the tool call and
                    // covers both steps.
                    timeCurl(args);
                    fetchCurl.push_back(seconds(Clock::now() - t));
                    if (fs::file_size(curlOut) != fileSize) throw std::runtime_error("short curl download");
                    fs::remove(curlOut);
                }
                checkLimit(started);
            }
            for (int turn = 0; turn < 2; ++turn) {
                if ((run + turn) % 2 == 0) {
                    resetPeakRSS();
                    auto t = Clock::now();
                    auto cpu = threadSeconds();
                    router.upload(source, target);
                    uploadCPU.push_back(threadSeconds() - cpu);
                    uploadOurs.push_back(seconds(Clock::now() - t));
                    uploadRSS = std::max(uploadRSS, peakRSS());
                } else {
                    auto t = Clock::now();
                    auto address = router.transfer("fs_write", target);
                    auto args = authorization(router, address);
                    args.insert(args.end(), {"-o", "/dev/null", "-T", source.string(), address.url});
                    timeCurl(args);
                    uploadCurl.push_back(seconds(Clock::now() - t));
                }
                if (fs::file_size(root / "disk" / "Inbox" / "up.bin") != fileSize)
                    throw std::runtime_error("short upload");
                // A leftover file would let the next turn's size check pass even if nothing had
                // been uploaded.
                fs::remove(root / "disk" / "Inbox" / "up.bin");
                checkLimit(started);
            }
        }

        const std::string body = listingBody(5000);
        // The whole reply path of a listing, and for scale a bare JSON parse of the same bytes.
        std::vector<double> decodes, decodesCPU, parsesCPU;
        std::size_t filled = 0;
        const auto decodeStart = Clock::now();
        // At most 51 passes, fewer if 60 seconds run out, so later code uses decodes.size()
        // instead of a fixed count.
        for (int i = 0; i < 51 && Clock::now() - decodeStart < std::chrono::seconds(60); ++i) {
            auto t = Clock::now();
            auto cpu = threadSeconds();
            auto listing =
                arvex::Router::decodeReply<arvex::FileListing>(arvex::Router::unwrapReply(body, "fs_list"), "fs_list")
                    .fillingPaths("/DCIM/Camera");
            decodesCPU.push_back(threadSeconds() - cpu);
            decodes.push_back(seconds(Clock::now() - t));
            filled += listing.entries.size();
            cpu = threadSeconds();
            auto parsed = nlohmann::json::parse(body);
            parsesCPU.push_back(threadSeconds() - cpu);
            // Adds zero for a complete parse. With 4999 entries the unsigned difference wraps, and
            // the sum still ends up one too low, so the check after the loop catches it. 51 good
            // passes total 255000.
            filled += parsed.at("entries").size() - 5000;
        }
        if (filled != decodes.size() * 5000) throw std::runtime_error("listing decoded short");

        // Pooled client connections are closed before the server side goes away.
        platform::HttpSession::closeIdleConnections();
        sim.stop();

        const double gib = double(fileSize) / double(1 << 30);
        const auto mib = [](std::size_t bytes) { return double(bytes) / (1 << 20); };
        std::printf("bench_files: 1 GiB over loopback, %d interleaved runs, medians\n\n", runs);
        std::printf("%-34s %10s %12s %10s %12s\n", "", "Router s", "Router GiB/s", "curl s", "Router/curl");
        // The last column compares speeds, so it divides curl's time by Router's: 0.9 s against
        // 0.6 s prints 1.50, and above 1 means Router was faster.
        const auto row = [&](const char* name, const std::vector<double>& ours, const std::vector<double>& curl) {
            const double o = median(ours), c = median(curl);
            std::printf("%-34s %10.3f %12.3f %10.3f %12.2f\n", name, o, gib / o, c, c / o);
            std::printf("%-34s", "  each run, Router / curl:");
            for (std::size_t i = 0; i < ours.size(); ++i)
                std::printf(" %.2f/%.2f", ours[i], curl[i]);
            std::printf("\n");
        };
        row("fetch (fs_read + GET to file)", fetchOurs, fetchCurl);
        row("upload (fs_write + PUT from file)", uploadOurs, uploadCurl);
        std::printf("\nCPU of the calling thread, median: fetch %.2f s, upload %.2f s\n", median(fetchCPU),
                    median(uploadCPU));
        std::printf("peak RSS during Router fetch:  %.1f MiB\n", mib(fetchRSS));
        std::printf("peak RSS during Router upload: %.1f MiB\n", mib(uploadRSS));
        std::printf("(process-wide, the in-process simulator included; the file is %.0f MiB)\n", mib(fileSize));
        std::printf("\ndecode of a 5000-entry recursive listing (%zu bytes), medians of %zu runs:\n", body.size(),
                    decodes.size());
        std::printf("  unwrap + decode + fill paths: %.2f ms wall, %.2f ms CPU\n", median(decodes) * 1000,
                    median(decodesCPU) * 1000);
        std::printf("  bare nlohmann::json::parse:   %.2f ms CPU\n", median(parsesCPU) * 1000);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_files: %s\n", error.what());
        rc = 1;
    }
    // By now the simulator and router have been destroyed with the try block. The error_code
    // overload does not throw on a file system error, so a failed removal leaves the exit code
    // alone.
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return rc;
}
