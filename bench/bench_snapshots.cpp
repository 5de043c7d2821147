// The snapshot store on a drive of 15,000 items: recording a listing (digest, memory and the
// file write it causes) and folding in one change the extension made itself. A change used to
// rewrite the whole file (four such snapshots) before returning; now the store's own thread
// writes at most every half second. BM_NoteWrittenAtOnce is the old cost (the change and a full
// write), BM_Note the new one, side by side in one run; BM_Note also gives the slowest notes
// (p99, max), which are those that met a write in progress. BM_NoteNewFiles times a create and
// a delete of distinct files together. Run with
// --benchmark_repetitions to read medians.

#include "extension/Snapshots.hpp"
#include "platform/Files.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using zinth::PhoneItem;
using zinth::Snapshots;

// ZINTH_BENCH_DRIVE_ITEMS sets another size (bench/peers/scale times the file at each of its sizes).
const int driveSize = [] {
    const char* items = std::getenv("ZINTH_BENCH_DRIVE_ITEMS");
    return items && std::atoi(items) > 3 ? std::atoi(items) : 15000;
}();

const arvex::PhoneDrive drive{"node-1", "My Pixel", "Pixel", "Zinth", true, true};

// A drive as people keep them: a few hundred folders, photos, names of ordinary length.
// `generation` changes one file in a hundred, so consecutive listings differ like real ones.
std::vector<PhoneItem> listing(int generation) {
    std::vector<PhoneItem> items{
        {"Inbox", std::nullopt, drive}, {"Outbox", std::nullopt, drive}, {"Photos", std::nullopt, drive}};
    items.reserve(driveSize);
    for (int i = 0; items.size() < static_cast<std::size_t>(driveSize); ++i) {
        std::string path, name;
        if (i % 3 == 0) {
            name = "IMG_" + std::to_string(20000 + i) + ".jpg";
            path = "Photos/" + name;
        } else {
            name = "document " + std::to_string(i) + ".pdf";
            path = std::string(i % 3 == 1 ? "Inbox" : "Outbox") + "/project " + std::to_string(i % 250) + "/" + name;
        }
        const int64_t size = 1000 + i * 37 + (i % 100 == 0 ? generation : 0);
        items.emplace_back(path,
                           arvex::FileEntry{name, path, false, size,
                                            "2024-05-01T10:" + std::to_string(10 + i % 50) + ":00Z", std::nullopt},
                           drive);
    }
    return items;
}

// Keeps the store's file in a private folder.
struct PrivateDataHome {
    PrivateDataHome() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zinth-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
    }
    ~PrivateDataHome() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::filesystem::path dir;
};

const std::vector<std::vector<PhoneItem>>& listings() {
    static const std::vector<std::vector<PhoneItem>> all = [] {
        std::vector<std::vector<PhoneItem>> result;
        for (int g = 0; g < 6; ++g)
            result.push_back(listing(g));
        return result;
    }();
    return all;
}

void fill(Snapshots& store) {
    for (int g = 0; g < 4; ++g)
        store.record(listings()[g]);
}

// Digest and memory only: a domain that cannot be a file name keeps no file.
void BM_RecordInMemory(benchmark::State& state) {
    Snapshots store("no/file");
    fill(store);
    std::size_t g = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(store.record(listings()[g++ % listings().size()]));
}

// What the enumerator pays: the same, plus rewriting a file that holds four snapshots.
void BM_Record(benchmark::State& state) {
    PrivateDataHome home;
    Snapshots store("bench");
    fill(store);
    std::size_t g = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(store.record(listings()[g++ % listings().size()]));
    state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(*store.file())) / 1e6;
}

PhoneItem changedItem(int64_t size) {
    return {"Inbox/new.txt",
            arvex::FileEntry{"new.txt", "Inbox/new.txt", false, size, "2024-05-01T10:00:00Z", std::nullopt}, drive};
}

// Times each call of `change`, and gives the slowest (p99, max): those that met a write.
template <class Change> void timeEach(benchmark::State& state, Change change) {
    std::vector<double> took;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        change();
        took.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(took.begin(), took.end());
    state.counters["p99_ms"] = took[took.size() * 99 / 100];
    state.counters["max_ms"] = took.back();
}

// What every create, modify and delete pays on top of its own work: memory only, the file
// follows within half a second. Here one file saved again and again.
void BM_Note(benchmark::State& state) {
    PrivateDataHome home;
    Snapshots store("bench");
    fill(store);
    int64_t size = 1;
    timeEach(state, [&] { store.note(changedItem(++size)); });
}

// The same with a new file each time, the one before removed: no two changes alike.
void BM_NoteNewFiles(benchmark::State& state) {
    PrivateDataHome home;
    Snapshots store("bench");
    fill(store);
    int n = 0;
    timeEach(state, [&] {
        const auto path = "Inbox/new " + std::to_string(n) + ".txt";
        store.note({path, arvex::FileEntry{"new.txt", path, false, n, "2024-05-01T10:00:00Z", std::nullopt}, drive});
        store.forget("Inbox/new " + std::to_string(n - 1) + ".txt");
        ++n;
    });
}

// What a note cost when every change rewrote the file before returning.
void BM_NoteWrittenAtOnce(benchmark::State& state) {
    PrivateDataHome home;
    Snapshots store("bench");
    fill(store);
    int64_t size = 1;
    for (auto _ : state) {
        store.note(changedItem(++size));
        store.flush();
    }
}

// The part of BM_Note that is I/O: replacing a file of the same size, with its fsyncs.
void BM_WriteFileOnly(benchmark::State& state) {
    PrivateDataHome home;
    std::uintmax_t size = 0;
    {
        Snapshots store("bench");
        fill(store);
        // The store writes on its own thread: wait for the file.
        store.flush();
        size = std::filesystem::file_size(*store.file());
    }
    const std::string bytes(size, 'x');
    const auto file = home.dir / "same-size.json";
    for (auto _ : state)
        platform::files::writeAtomically(file, bytes, 0600);
}

// What a process pays to start from the file: the store is read when the drive's extension is
// made, before its first listing can be recorded.
void BM_Load(benchmark::State& state) {
    PrivateDataHome home;
    {
        Snapshots store("bench");
        fill(store);
    }
    for (auto _ : state) {
        Snapshots store("bench");
        benchmark::DoNotOptimize(store.latestAnchor());
    }
}

BENCHMARK(BM_RecordInMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Record)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NoteWrittenAtOnce)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Note)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NoteNewFiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteFileOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
