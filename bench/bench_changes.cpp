// Working-set change enumeration of a 15,000-item phone drive through the in-process relay
// simulator, against the bare recursive listings it makes (one Router::list per top-level
// folder, all at once), side by side in one run. The difference is what the extension adds:
// items, the comparison with the stored snapshot, the digest and the snapshot file write.
// The same enumeration over an in-memory copy of the listing shows that part on its own, free
// of the network's noise. Nothing changes between those runs, so they report nothing and keep
// their anchor. A fourth enumeration in each run follows one file's change (its modification
// time, put back afterwards): it reports that file and records a new snapshot, whose file has
// to be written. Prints medians of interleaved runs and their ratios.
// Usage: bench_changes [runs]

#include "bench/Median.hpp"

#include "extension/FileProviderExtension.hpp"
#include "extension/PhoneEnumerator.hpp"
#include "extension/RouterBackend.hpp"

#include "ArvexKit/FileListing.hpp"
#include "ArvexKit/FileTree.hpp"
#include "ArvexKit/PhoneDrives.hpp"
#include "fileprovider/FileProviderError.hpp"
#include "platform/Cookie.hpp"
#include "platform/TaskGroup.hpp"
#include "sim/Simulator.hpp"
#include "tests/support/SessionCookies.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using bench::median;

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Three tops of 4,999 entries each (49 folders of 101 files, and one file on its own) plus
// the tops themselves: 15,000 items, and every recursive listing stays within one page.
constexpr int foldersPerTop = 49;
constexpr int filesPerFolder = 101;
constexpr auto runLimit = std::chrono::seconds(60); // one enumeration taking longer is broken

double millis(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

class ChangeWaiter : public fileprovider::ChangeObserver {
  public:
    void didUpdateItems(std::vector<std::shared_ptr<fileprovider::Item>> items) override {
        std::lock_guard lock(mutex_);
        updates_ += items.size();
    }
    void didDeleteItemsWithIdentifiers(std::vector<fileprovider::ItemIdentifier> identifiers) override {
        std::lock_guard lock(mutex_);
        deletions_ += identifiers.size();
    }
    void finishEnumeratingChangesUpToSyncAnchor(fileprovider::SyncAnchor anchor, bool) override {
        finish([&] { anchor_ = std::move(anchor); });
    }
    void finishEnumeratingWithError(std::exception_ptr error) override {
        finish([&] { error_ = error; });
    }

    // The anchor reached; throws on failure, on other changes than `updates` updated items, or
    // when nothing comes in time.
    fileprovider::SyncAnchor wait(std::size_t updates = 0) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, runLimit, [&] { return done_; }))
            throw std::runtime_error("a change enumeration did not finish in time");
        if (error_) std::rethrow_exception(error_);
        if (updates_ != updates || deletions_) throw std::runtime_error("the drive reported other changes than made");
        return anchor_;
    }

  private:
    template <class F> void finish(F&& record) {
        {
            std::lock_guard lock(mutex_);
            record();
            done_ = true;
        }
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::exception_ptr error_;
    std::size_t updates_ = 0;
    std::size_t deletions_ = 0;
    fileprovider::SyncAnchor anchor_;
};

class ListingWaiter : public fileprovider::EnumerationObserver {
  public:
    void didEnumerateItems(std::vector<std::shared_ptr<fileprovider::Item>> items) override {
        std::lock_guard lock(mutex_);
        count_ += items.size();
    }
    void finishEnumeratingUpToPage(std::optional<fileprovider::Page>) override { finish(nullptr); }
    void finishEnumeratingWithError(std::exception_ptr error) override { finish(error); }

    std::size_t wait() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, runLimit, [&] { return done_; }))
            throw std::runtime_error("the working set listing did not finish in time");
        if (error_) std::rethrow_exception(error_);
        return count_;
    }

  private:
    void finish(std::exception_ptr error) {
        {
            std::lock_guard lock(mutex_);
            error_ = error;
            done_ = true;
        }
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::exception_ptr error_;
    std::size_t count_ = 0;
};

// The relay's listing, captured once and handed back from memory.
class MemoryBackend : public zinth::PhoneBackend {
  public:
    explicit MemoryBackend(std::vector<arvex::FileEntry> all) : all_(std::move(all)) {}
    std::string storageName() const override { return "bench"; }
    std::vector<arvex::FileEntry> listAll(const std::vector<std::string>&) const override { return all_; }
    std::vector<arvex::FileEntry> list(const std::string&) const override { return {}; }
    std::optional<arvex::FileEntry> stat(const std::string&) const override { return std::nullopt; }
    std::filesystem::path fetch(const std::string&) const override { throw std::logic_error("not here"); }
    void upload(const std::filesystem::path&, const std::string&) const override {}
    void makeFolder(const std::string&) const override {}
    void delete_(const std::string&) const override {}

  private:
    std::vector<arvex::FileEntry> all_;
};

void makeDrive(const fs::path& folder) {
    for (const char* top : {"Inbox", "Outbox", "Photos"}) {
        for (int f = 0; f < foldersPerTop; ++f) {
            const auto dir = folder / top / ("folder " + std::to_string(f));
            fs::create_directories(dir);
            for (int i = 0; i < filesPerFolder; ++i) {
                std::ofstream(dir / ("IMG_" + std::to_string(10000 + i) + ".jpg")) << i;
            }
        }
        std::ofstream(folder / top / "loose file.txt") << "x";
    }
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;

    auto pattern = (fs::temp_directory_path() / "zinth-bench-changes-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    const fs::path dir = pattern;
    int status = 0;
    try {
        for (const char* sub : {"data", "state", "cache", "tmp", "phone/Zinth"})
            fs::create_directories(dir / sub);
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
        ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
        ::setenv("ZINTH_APP_GROUP", "group.zinth.bench-changes", 1);

        makeDrive(dir / "phone/Zinth");
        arvexsim::Simulator sim;
        sim.addPhone("bench-phone", dir / "phone");
        sim.start();
        ::setenv("ARVEX_BASE_URL", sim.baseURL().c_str(), 1);
        auto cookies = arvex::PhoneDrives::cookies();
        testsupport::addSessionCookies(sim, *cookies);
        arvex::PhoneDrives::setFixture(false);
        const arvex::PhoneDrive drive("bench-phone", "Bench", "Pixel", "Zinth", true, true);
        arvex::PhoneDrives::save({drive});

        auto extension = std::make_shared<zinth::FileProviderExtension>(fileprovider::Domain{drive.id, "Bench"});
        auto router = zinth::FileProviderExtension::sharedRouter();

        // The working set once, to record the snapshot the changes are compared with.
        auto listing = std::make_shared<ListingWaiter>();
        extension->enumerator(fileprovider::workingSet, {})->enumerateItems(listing, {});
        const std::size_t items = listing->wait();
        const auto anchor = *extension->snapshots()->latestAnchor();
        std::printf("drive: %zu items, snapshot file %s\n", items,
                    extension->snapshots()->file() ? extension->snapshots()->file()->c_str() : "(none)");
        if (items != 15000) throw std::runtime_error("the drive does not have 15,000 items");

        auto bare = [&] {
            std::size_t entries = 0;
            platform::TaskGroup<std::size_t> group;
            for (const auto& top : drive.tops()) {
                group.spawn([&router, &drive, top] {
                    return router->list(arvex::FileTree::disk(drive.id), drive.folder + "/" + top, true).entries.size();
                });
            }
            while (auto n = group.next())
                entries += *n;
            if (entries + drive.tops().size() != items) throw std::runtime_error("a bare listing came back short");
        };
        auto changes = [&] {
            auto observer = std::make_shared<ChangeWaiter>();
            extension->enumerator(fileprovider::workingSet, {})->enumerateChanges(observer, anchor);
            if (observer->wait() != anchor) throw std::runtime_error("a quiet drive changed its anchor");
        };

        // The same enumerator logic and store, over the listing held in memory.
        auto memory =
            std::make_shared<MemoryBackend>(zinth::RouterBackend(router, drive.id, drive.folder).listAll(drive.tops()));
        auto inMemory = std::make_shared<zinth::PhoneEnumerator>(
            fileprovider::workingSet, extension->snapshots(),
            [&drive, memory] { return std::make_pair(drive, std::shared_ptr<zinth::PhoneBackend>(memory)); });
        auto ownPart = [&] {
            auto observer = std::make_shared<ChangeWaiter>();
            inMemory->enumerateChanges(observer, anchor);
            if (observer->wait() != anchor) throw std::runtime_error("the in-memory listing changed the anchor");
        };

        // One file's modification time moves on for the enumeration that follows it, and is put
        // back before the quiet ones.
        const auto changing = dir / "phone/Zinth/Inbox/folder 0/IMG_10000.jpg";
        const auto original = fs::last_write_time(changing);
        int moves = 0;
        auto oneChanged = [&] {
            fs::last_write_time(changing, original + std::chrono::hours(++moves));
            const auto start = Clock::now();
            auto observer = std::make_shared<ChangeWaiter>();
            extension->enumerator(fileprovider::workingSet, {})->enumerateChanges(observer, anchor);
            const auto reached = observer->wait(1);
            const auto end = Clock::now();
            fs::last_write_time(changing, original);
            if (reached == anchor) throw std::runtime_error("a changed drive kept its anchor");
            return end - start;
        };

        bare(); // warm the connections and the token
        std::vector<double> bareMs, changesMs, ownMs, changedMs;
        int lost = 0;
        for (int run = 0; run < runs; ++run) {
            // A run whose listing outlasts the relay's 20-second tool time-out (a starved
            // machine) measures nothing; it is counted and left out.
            try {
                auto start = Clock::now();
                bare();
                const double b = millis(Clock::now() - start);
                start = Clock::now();
                changes();
                const double c = millis(Clock::now() - start);
                start = Clock::now();
                ownPart();
                const double o = millis(Clock::now() - start);
                const double d = millis(oneChanged());
                bareMs.push_back(b);
                changesMs.push_back(c);
                ownMs.push_back(o);
                changedMs.push_back(d);
            } catch (const std::exception&) {
                ++lost;
            }
        }
        if (bareMs.empty()) throw std::runtime_error("every run timed out");
        if (lost) std::printf("runs lost to time-outs: %d of %d\n", lost, runs);

        const double b = median(bareMs), c = median(changesMs), o = median(ownMs), d = median(changedMs);
        std::printf("runs: %zu (interleaved)\n", bareMs.size());
        std::printf("  bare recursive listings (3 tops at once): median %8.1f ms\n", b);
        std::printf("  working-set change enumeration:           median %8.1f ms\n", c);
        std::printf("  the same over the listing in memory:      median %8.1f ms (%.2f us per item)\n", o,
                    o * 1000 / items);
        std::printf("  the same after one file changed:          median %8.1f ms\n", d);
        std::printf("  ratio enumeration / bare listings:           %.3f\n", c / b);
        std::printf("  ratio in-memory enumeration / bare listings: %.3f\n", o / b);
        std::printf("  ratio enumeration after a change / bare:     %.3f\n", d / b);
        sim.stop();
    } catch (const fileprovider::FileProviderError& error) {
        std::fprintf(stderr, "bench_changes: file-provider error %ld %s\n", error.code(),
                     error.description().value_or("").c_str());
        status = 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_changes: %s\n", error.what());
        status = 1;
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return status;
}
