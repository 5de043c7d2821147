// The content cache without the kernel: reads answered as their bytes arrive, far reads fetched
// as ranges (or from the start, from storage that cannot seek), one download for concurrent
// openers, contents that outlive the cache object, and eviction that spares what is held or kept.

#include "host/fuse/ContentCache.hpp"
#include "host/fuse/CallPool.hpp"

#include "platform/CancellationError.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>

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

std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 4096) % 251);
    return bytes;
}

// A phone file served in pieces. Bytes from `gate` on wait until it is opened; with `seekable`
// false every fetch sends the whole file from the start, as a relay without ranges does.
class Phone {
  public:
    explicit Phone(std::string bytes) : bytes_(std::move(bytes)) {}

    bool seekable = true;
    bool offline = false;

    void hold(uint64_t at) {
        std::lock_guard lock(mutex_);
        gate_ = at;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            gate_.reset();
        }
        changed_.notify_all();
    }
    std::vector<std::pair<uint64_t, std::optional<uint64_t>>> asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }

    ContentCache::Fetch fetch() {
        return [this](uint64_t offset, std::optional<uint64_t> length, const ContentCache::Take& take,
                      std::stop_token stop) -> std::optional<uint64_t> {
            {
                std::lock_guard lock(mutex_);
                asked_.emplace_back(offset, length);
            }
            if (offline) throw std::runtime_error("The phone is offline.");
            uint64_t from = seekable ? offset : 0;
            const uint64_t end =
                seekable && length ? std::min<uint64_t>(offset + *length, bytes_.size()) : bytes_.size();
            constexpr uint64_t piece = 64 * 1024;
            while (from < end) {
                {
                    std::unique_lock lock(mutex_);
                    // Woken by release() or, through the wait's timeout, to look at `stop`.
                    while (gate_ && from >= *gate_) {
                        if (stop.stop_requested()) throw platform::CancellationError();
                        changed_.wait_for(lock, 5ms);
                    }
                }
                if (stop.stop_requested()) throw platform::CancellationError();
                uint64_t size = std::min(piece, end - from);
                {
                    std::lock_guard lock(mutex_);
                    if (gate_ && from < *gate_) size = std::min(size, *gate_ - from);
                }
                take(from, bytes_.data() + from, size);
                from += size;
            }
            return bytes_.size();
        };
    }

    const std::string& bytes() const { return bytes_; }

  private:
    std::string bytes_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<uint64_t> gate_;
    std::vector<std::pair<uint64_t, std::optional<uint64_t>>> asked_;
};

template <class T> T within(std::future<T>& future, const char* what) {
    if (future.wait_for(10s) != std::future_status::ready) throw std::runtime_error(std::string("no answer: ") + what);
    return future.get();
}

// The cache's key of a file of the phone by that name.
std::string key(const std::string& name) {
    return ContentCache::key("pixel", name, "v1");
}

std::shared_ptr<ContentCache::Pin> open(ContentCache& cache, const std::string& name, Phone& phone,
                                        std::stop_token cancel = {}) {
    std::promise<std::pair<std::shared_ptr<ContentCache::Pin>, std::exception_ptr>> answer;
    auto future = answer.get_future();
    cache.open(key(name), phone.bytes().size(), "pixel:" + name, "pixel", phone.fetch(), cancel,
               [&answer](std::shared_ptr<ContentCache::Pin> pin, std::exception_ptr error) {
                   answer.set_value({std::move(pin), error});
               });
    auto [pin, error] = within(future, "open");
    if (error) std::rethrow_exception(error);
    return pin;
}

std::future<std::exception_ptr> whenHeld(ContentCache::Pin& pin, uint64_t offset, uint64_t length,
                                         std::stop_token cancel = {}) {
    auto answer = std::make_shared<std::promise<std::exception_ptr>>();
    auto future = answer->get_future();
    pin.whenHeld(offset, length, cancel, [answer](std::exception_ptr error) { answer->set_value(error); });
    return future;
}

// The bytes of the pin's file at [offset, offset + length), once they are held.
std::string read(ContentCache::Pin& pin, uint64_t offset, uint64_t length) {
    auto held = whenHeld(pin, offset, length);
    if (auto error = within(held, "read")) std::rethrow_exception(error);
    std::ifstream in(pin.path(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string bytes(length, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(length));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

TEST(ContentCache, ReadsAnswerOnceTheirBytesArriveNotAtTheEnd) {
    Scratch scratch;
    CallPool pool(1, 4);
    ContentCache cache(scratch.root / "cache", 64ull << 20, pool);
    Phone phone(patterned(12ull << 20));
    phone.hold(1 << 20);

    auto pin = open(cache, "k", phone);
    // Within the first MiB while the rest is held back.
    EXPECT_EQ(read(*pin, 0, 4096), phone.bytes().substr(0, 4096));
    EXPECT_EQ(read(*pin, 700000, 200000), phone.bytes().substr(700000, 200000));
    auto beyond = whenHeld(*pin, (1 << 20) + 10, 100);
    EXPECT_EQ(beyond.wait_for(50ms), std::future_status::timeout);
    EXPECT_FALSE(cache.downloads().empty());
    EXPECT_EQ(cache.downloads()[0].size, phone.bytes().size());

    // Far ahead of the download: a range of its own, which the gate holds too, so let it go.
    phone.release();
    EXPECT_FALSE(within(beyond, "beyond the gate"));
    EXPECT_EQ(read(*pin, phone.bytes().size() - 1, 10), phone.bytes().substr(phone.bytes().size() - 1));
    auto whole = whenHeld(*pin, 0, phone.bytes().size());
    EXPECT_FALSE(within(whole, "whole"));
    EXPECT_TRUE(cache.holdsWhole(key("k")));
    EXPECT_EQ(phone.asked().front(), std::make_pair(uint64_t(0), std::optional<uint64_t>()));
}

// A read far ahead fetches its blocks as a range; a relay that answers a range with the whole
// file still gives the right bytes, from a download from the start.
TEST(ContentCache, FarReadsFetchRangesOrReadFromTheStartWhenTheStorageCannotSeek) {
    for (bool seekable : {true, false}) {
        SCOPED_TRACE(seekable ? "seekable" : "not seekable");
        Scratch scratch;
        CallPool pool(1, 4);
        // Too large to keep whole: no download of the whole file runs.
        ContentCache cache(scratch.root / "cache", 16ull << 20, pool);
        Phone phone(patterned((20ull << 20) + 123));
        phone.seekable = seekable;
        auto pin = open(cache, "k", phone);
        const uint64_t block = ContentCache::rangeBlock;
        for (uint64_t offset : {uint64_t(14) << 20, 3 * block - 100, phone.bytes().size() - 1, uint64_t(0)})
            EXPECT_EQ(read(*pin, offset, 5000), phone.bytes().substr(offset, 5000)) << offset;
        const auto asked = phone.asked();
        ASSERT_GE(asked.size(), 2u);
        if (seekable) {
            EXPECT_EQ(asked[1].first, uint64_t(14) << 20) << "the far read's range, from its block";
            EXPECT_TRUE(asked[1].second);
        }
    }
}

// A read far ahead of the whole-file download goes first; the whole download then resumes from
// where it stood and ends with every byte.
TEST(ContentCache, AFarReadGoesBeforeTheWholeDownloadWhichResumesAfterIt) {
    Scratch scratch;
    CallPool pool(1, 4);
    ContentCache cache(scratch.root / "cache", 64ull << 20, pool);
    Phone phone(patterned(20ull << 20));
    phone.hold(2 << 20); // the whole download stands at 2 MiB; the far range waits at the gate too
    auto pin = open(cache, "k", phone);
    EXPECT_EQ(read(*pin, 0, 1 << 20), phone.bytes().substr(0, 1 << 20));
    auto far = whenHeld(*pin, 15ull << 20, 4096);
    for (int i = 0; i < 1000 && phone.asked().size() < 2; ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(phone.asked().size(), 2u);
    EXPECT_EQ(phone.asked()[1].first, 15ull << 20);
    EXPECT_EQ(cache.downloads().size(), 1u);
    phone.release();
    EXPECT_FALSE(within(far, "far read"));
    EXPECT_EQ(read(*pin, 0, phone.bytes().size()), phone.bytes());
    EXPECT_TRUE(cache.holdsWhole(key("k")));
    const auto asked = phone.asked();
    ASSERT_GE(asked.size(), 3u);
    EXPECT_GE(asked[2].first, 1u << 20) << "resumed, not started over";
}

TEST(ContentCache, ConcurrentOpenersShareOneDownloadAndTheLastToLeaveStopsIt) {
    Scratch scratch;
    CallPool pool(1, 4);
    ContentCache cache(scratch.root / "cache", 64ull << 20, pool);
    Phone phone(patterned(4ull << 20));
    phone.hold(1 << 20);

    auto first = open(cache, "k", phone);
    auto second = open(cache, "k", phone);
    EXPECT_EQ(first->path(), second->path());
    EXPECT_EQ(cache.fetchesStarted(), 1u);

    // A reader waiting beyond the gate leaves; then both holders do: the download stops.
    read(*first, 0, 1 << 20);
    std::stop_source leave;
    auto waiting = whenHeld(*first, 3 << 20, 10, leave.get_token());
    leave.request_stop();
    EXPECT_THROW(std::rethrow_exception(within(waiting, "cancelled read")), platform::CancellationError);
    first.reset();
    second.reset();
    for (int i = 0; i < 1000 && !cache.downloads().empty(); ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(cache.downloads().empty());
    EXPECT_FALSE(cache.holdsWhole(key("k")));
    EXPECT_EQ(cache.bytesHeld(), 1u << 20) << "what came stays";

    // A new open resumes from the first missing byte.
    phone.release();
    auto again = open(cache, "k", phone);
    EXPECT_EQ(read(*again, 0, 4ull << 20), phone.bytes());
    EXPECT_EQ(phone.asked().back().first, 1u << 20);
}

// What a cache held is there for the next one over the same folder, whole or in part, with the
// phone offline; what the index does not vouch for is gone.
TEST(ContentCache, ContentsOutliveTheCacheAndPartialOnesAreNeverServedWhole) {
    Scratch scratch;
    const auto folder = scratch.root / "cache";
    Phone whole(patterned(3 << 20)), partial(patterned(3 << 20));
    {
        CallPool pool(1, 4);
        ContentCache cache(folder, 64ull << 20, pool);
        auto pin = open(cache, "whole", whole);
        read(*pin, 0, whole.bytes().size());
        partial.hold(1 << 20);
        auto part = open(cache, "part", partial);
        read(*part, 0, 1 << 20);
        part.reset();
        pool.shutdown();
    }
    std::ofstream(folder / "stray") << "left by someone";
    std::ofstream(folder / std::string(64, 'a')) << "data without an index";

    CallPool pool(1, 4);
    ContentCache cache(folder, 64ull << 20, pool);
    EXPECT_FALSE(fs::exists(folder / "stray"));
    EXPECT_FALSE(fs::exists(folder / std::string(64, 'a')));
    EXPECT_TRUE(cache.holdsWhole(key("whole")));
    EXPECT_FALSE(cache.holdsWhole(key("part")));

    whole.offline = partial.offline = true;
    auto pin = open(cache, "whole", whole);
    EXPECT_EQ(read(*pin, 0, whole.bytes().size()), whole.bytes());
    EXPECT_TRUE(whole.asked().size() == 1) << "served without the phone";
    auto part = open(cache, "part", partial);
    EXPECT_EQ(read(*part, 0, 1000), partial.bytes().substr(0, 1000));
    auto missing = whenHeld(*part, 2 << 20, 10);
    EXPECT_TRUE(within(missing, "missing part")) << "an error, never bytes that did not come";
}

TEST(ContentCache, EvictsTheLeastRecentlyUsedFilesNobodyHoldsOrKeeps) {
    Scratch scratch;
    CallPool pool(1, 2);
    const uint64_t size = 100 * 1024;
    ContentCache cache(scratch.root / "cache", 3 * size + size / 2, pool);
    Phone phone(patterned(size));
    auto fill = [&](const std::string& key) {
        auto pin = open(cache, key, phone);
        read(*pin, 0, size);
        return pin;
    };
    auto held = fill("held");
    fill("kept");
    cache.keep(key("kept"), true);
    fill("a");
    fill("b"); // over the limit: "a" goes; "held" is in use and "kept" is kept
    EXPECT_TRUE(cache.holdsWhole(key("held")));
    EXPECT_TRUE(cache.holdsWhole(key("kept")));
    EXPECT_FALSE(cache.holdsWhole(key("a")));
    EXPECT_TRUE(cache.holdsWhole(key("b")));
    fill("c");
    EXPECT_FALSE(cache.holdsWhole(key("b")));
    EXPECT_LE(cache.bytesHeld(), 3 * size + size / 2);
    cache.keep(key("kept"), false);
    held.reset();
    fill("d");
    EXPECT_FALSE(cache.holdsWhole(key("kept"))) << "the oldest once no longer kept";
}

} // namespace
