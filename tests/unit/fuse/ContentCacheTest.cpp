// The content cache without the kernel: one download for concurrent openers, a cancelled
// download leaves nothing behind, and least recently used files nobody holds are evicted.

#include "host/fuse/ContentCache.hpp"
#include "host/fuse/CallPool.hpp"

#include "platform/CancellationError.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

namespace {

namespace fs = std::filesystem;
using zinth::fuse::CallPool;
using zinth::fuse::ContentCache;
using namespace std::chrono_literals;

// Owns a fresh folder for one test. Each test declares it first, so it is destroyed last, after
// the cache and the pool that work inside it.
class Scratch {
  public:
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "zinth-cache-XXXXXX").string();
        // mkdtemp replaces the X's in place, so the string must be writable and root can be set
        // only afterwards.
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        root = pattern;
    }
    ~Scratch() {
        // Taking an error code keeps remove_all from reporting a failure by throwing out of the
        // destructor.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    fs::path root;
};

// A fetch that writes `size` bytes, after waiting for `gate` when one is given.
struct Fetches {
    explicit Fetches(fs::path into) : folder(std::move(into)) {}
    fs::path folder;
    std::atomic<int> started{0};
    std::promise<void> gate;
    // Must stay below gate, since members are initialised in declaration order and this one takes
    // its future from it.
    std::shared_future<void> opened = gate.get_future().share();
    bool wait = false;

    // The returned callable keeps a pointer to this object, so the object must outlive any fetch
    // still running.
    ContentCache::Fetch make(std::size_t size, char fill) {
        return [this, size, fill](std::stop_token stop) {
            // The counter also makes the file name unique, so fetches running at once write to
            // different files.
            const int number = ++started;
            const auto file = folder / ("download-" + std::to_string(number));
            std::ofstream(file) << std::string(size, fill);
            // Ownership is taken before the wait, so that a cancellation thrown below removes the
            // file while unwinding.
            zinth::host::TemporaryFile owned(file);
            if (wait) {
                // Like a download: ends early when stopped.
                while (opened.wait_for(10ms) != std::future_status::ready) {
                    if (stop.stop_requested()) throw platform::CancellationError();
                }
            }
            return owned;
        };
    }
};

// Turns one callback into a blocking result. It works once: a promise accepts one value and gives
// out one future, so ready's callback may run, and get may be called, a single time per object.
struct Answer {
    std::promise<std::pair<std::shared_ptr<ContentCache::Pin>, std::exception_ptr>> promise;
    ContentCache::Ready ready() {
        return [this](std::shared_ptr<ContentCache::Pin> pin, std::exception_ptr error) {
            promise.set_value({std::move(pin), error});
        };
    }
    std::pair<std::shared_ptr<ContentCache::Pin>, std::exception_ptr> get() {
        auto future = promise.get_future();
        // The limit turns a callback that never comes into a failed test instead of a hang.
        if (future.wait_for(10s) != std::future_status::ready) throw std::runtime_error("no answer");
        return future.get();
    }
};

// Looks at the top level only and skips directories, so counting the scratch root leaves out what
// lies in its "cache" folder.
std::size_t filesIn(const fs::path& folder) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        count += entry.is_regular_file();
    return count;
}

TEST(ContentCache, ConcurrentOpenersShareOneDownload) {
    Scratch scratch;
    CallPool pool(1, 4);
    ContentCache cache(scratch.root / "cache", 1 << 20, pool);
    Fetches fetches(scratch.root);
    // Holds the first download at the gate, so the second open is sure to arrive before it has
    // finished.
    fetches.wait = true;

    Answer first, second;
    cache.open("k", fetches.make(100, 'a'), {}, first.ready());
    cache.open("k", fetches.make(100, 'b'), {}, second.ready());
    fetches.gate.set_value();
    auto [pinA, errorA] = first.get();
    auto [pinB, errorB] = second.get();
    ASSERT_FALSE(errorA);
    ASSERT_FALSE(errorB);
    EXPECT_EQ(fetches.started, 1);
    EXPECT_EQ(pinA->path(), pinB->path());
    EXPECT_EQ(pinA->size(), 100u);

    // Held or not, a ready file is served without fetching again.
    pinA.reset();
    Answer third;
    cache.open("k", fetches.make(100, 'c'), {}, third.ready());
    EXPECT_FALSE(third.get().second);
    EXPECT_EQ(fetches.started, 1);
    EXPECT_EQ(cache.fetchesStarted(), 1u);
}

TEST(ContentCache, TheLastWaiterToLeaveCancelsTheDownloadAndNothingStays) {
    Scratch scratch;
    CallPool pool(1, 2);
    ContentCache cache(scratch.root / "cache", 1 << 20, pool);
    Fetches fetches(scratch.root);
    fetches.wait = true;

    std::stop_source one, two;
    Answer first, second;
    cache.open("k", fetches.make(100, 'a'), one.get_token(), first.ready());
    cache.open("k", fetches.make(100, 'a'), two.get_token(), second.ready());
    one.request_stop();
    // This answer has to come while the gate is still shut, so leaving does not wait for the
    // download to end.
    auto [pin, error] = first.get();
    EXPECT_FALSE(pin);
    EXPECT_THROW(std::rethrow_exception(error), platform::CancellationError);
    two.request_stop();
    EXPECT_THROW(std::rethrow_exception(second.get().second), platform::CancellationError);

    // The download ended on its own stop (the gate never opened) and left no file anywhere.
    pool.shutdown();
    // Counted after the shutdown, because an answered waiter does not by itself show that the
    // fetch has unwound and dropped its file.
    EXPECT_EQ(filesIn(scratch.root / "cache"), 0u);
    EXPECT_EQ(filesIn(scratch.root), 0u);
}

TEST(ContentCache, EvictsTheLeastRecentlyUsedFilesNobodyHolds) {
    Scratch scratch;
    CallPool pool(1, 1);
    // Room for two files of 100 bytes; a third makes 300 and forces one out.
    ContentCache cache(scratch.root / "cache", 250, pool);
    Fetches fetches(scratch.root);

    // Waits for the answer before returning, which fixes the order of use. A caller that ignores
    // the result drops the pin at once, leaving that file free to be evicted.
    auto open = [&](const std::string& key) {
        Answer answer;
        cache.open(key, fetches.make(100, 'x'), {}, answer.ready());
        auto [pin, error] = answer.get();
        if (error) std::rethrow_exception(error);
        return pin;
    };
    // The oldest file by use, so going by age alone would evict it first; keeping the pin is what
    // protects it.
    auto held = open("held");
    open("a");
    open("b"); // 300 bytes: "a" goes, "held" is in use
    EXPECT_EQ(cache.bytesHeld(), 200u);
    EXPECT_TRUE(fs::exists(held->path()));
    const int fetched = fetches.started;
    open("b");
    EXPECT_EQ(fetches.started, fetched);
    // "a" was evicted, so it is fetched again, the fourth fetch after "held", "a" and "b". That
    // makes 300 bytes once more, and a file without a pin has to go.
    open("a");
    EXPECT_EQ(fetches.started, fetched + 1);
    EXPECT_LE(filesIn(scratch.root / "cache"), 3u);
    EXPECT_LE(cache.bytesHeld(), 250u);
}

} // namespace
