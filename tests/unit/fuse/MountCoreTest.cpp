// The mount's core against a fake extension: a drive costs one working-set enumeration, a
// working set that may be cut short never hides a file, failures arrive as the errno programs
// expect (and the log says what to do), and concurrent opens share one download.

#include "FakeItem.hpp"

#include "host/fuse/MountCore.hpp"

#include "fileprovider/FileProviderError.hpp"
#include "platform/CancellationError.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fileprovider::FileProviderError;
using fileprovider::ItemIdentifier;
using fusetest::file;
using fusetest::folder;
using zinth::fuse::MetadataCache;
using zinth::fuse::MountCore;
using zinth::fuse::NodeInfo;

using Items = std::vector<std::shared_ptr<fileprovider::Item>>;

// Answers from a fixed tree; counts what it is asked; fails everything with `failure` when set.
class FakeExtension : public fileprovider::ReplicatedExtension {
public:
    std::map<ItemIdentifier, Items> listings;  // container → items (workingSet: the whole drive)
    std::exception_ptr failure;
    fs::path scratch;
    std::mutex mutex;
    std::map<ItemIdentifier, int> enumerations;
    std::atomic<int> fetches{0};
    std::shared_future<void> fetchGate;

    int enumerated(const ItemIdentifier& container) {
        std::lock_guard lock(mutex);
        return enumerations[container];
    }

    void invalidate() override {}

    std::shared_ptr<platform::Progress> item(const ItemIdentifier&, fileprovider::Request,
                                             ItemCompletion completion) override {
        completion(folder(""), nullptr);
        return platform::Progress::make(1);
    }

    std::shared_ptr<platform::Progress> fetchContents(const ItemIdentifier& identifier,
                                                      std::optional<fileprovider::ItemVersion>, fileprovider::Request,
                                                      FetchCompletion completion) override {
        auto progress = platform::Progress::make(1);
        const int number = ++fetches;
        std::thread([this, identifier, number, completion, progress] {
            if (fetchGate.valid()) fetchGate.wait();
            if (failure) return completion(std::nullopt, nullptr, failure);
            if (progress->isCancelled()) return completion(std::nullopt, nullptr, std::make_exception_ptr(
                                                               FileProviderError::cocoa(FileProviderError::userCancelled)));
            const auto path = scratch / ("fetched-" + std::to_string(number));
            std::ofstream(path) << "contents of " << identifier;
            completion(path, file(identifier), nullptr);  // the version the listing gave
        }).detach();
        return progress;
    }

    std::shared_ptr<platform::Progress> createItem(std::shared_ptr<fileprovider::Item>, uint32_t,
                                                   std::optional<fs::path>, uint32_t, fileprovider::Request,
                                                   ChangeCompletion completion) override {
        completion(nullptr, 0, false, std::make_exception_ptr(FileProviderError::cocoa(FileProviderError::featureUnsupported)));
        return platform::Progress::make(1);
    }
    std::shared_ptr<platform::Progress> modifyItem(std::shared_ptr<fileprovider::Item>, fileprovider::ItemVersion,
                                                   uint32_t, std::optional<fs::path>, uint32_t, fileprovider::Request,
                                                   ChangeCompletion completion) override {
        return createItem(nullptr, 0, std::nullopt, 0, {}, completion);
    }
    std::shared_ptr<platform::Progress> deleteItem(const ItemIdentifier&, fileprovider::ItemVersion, uint32_t,
                                                   fileprovider::Request, DeleteCompletion completion) override {
        completion(std::make_exception_ptr(FileProviderError::cocoa(FileProviderError::featureUnsupported)));
        return platform::Progress::make(1);
    }

    class Enumerator : public fileprovider::Enumerator {
    public:
        Enumerator(FakeExtension& owner, ItemIdentifier container) : owner_(owner), container_(std::move(container)) {}
        void invalidate() override {}
        void enumerateItems(std::shared_ptr<fileprovider::EnumerationObserver> observer, fileprovider::Page) override {
            {
                std::lock_guard lock(owner_.mutex);
                ++owner_.enumerations[container_];
            }
            // Like the drive extension: the root's tops need no relay.
            if (owner_.failure && container_ != fileprovider::rootContainer)
                return observer->finishEnumeratingWithError(owner_.failure);
            observer->didEnumerateItems(owner_.listings[container_]);
            observer->finishEnumeratingUpToPage(std::nullopt);
        }
        void enumerateChanges(std::shared_ptr<fileprovider::ChangeObserver> observer, fileprovider::SyncAnchor) override {
            observer->finishEnumeratingWithError(std::make_exception_ptr(FileProviderError::fileProvider(FileProviderError::syncAnchorExpired)));
        }
        void currentSyncAnchor(std::function<void(std::optional<fileprovider::SyncAnchor>)> completion) override {
            completion(std::nullopt);
        }

    private:
        FakeExtension& owner_;
        ItemIdentifier container_;
    };

    std::shared_ptr<fileprovider::Enumerator> enumerator(const ItemIdentifier& container, fileprovider::Request) override {
        return std::make_shared<Enumerator>(*this, container);
    }
};

class Core : public ::testing::Test {
protected:
    Core() {
        std::string pattern = (fs::temp_directory_path() / "zinth-core-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        scratch = pattern;
        extension->scratch = scratch;
        extension->listings[fileprovider::rootContainer] = {folder("Inbox"), folder("Photos")};
        extension->listings[fileprovider::workingSet] = {folder("Inbox"), file("Inbox/a"), file("Inbox/b"),
                                                         folder("Inbox/sub"), file("Inbox/sub/c"), folder("Photos"),
                                                         file("Photos/p.jpg")};
    }
    ~Core() override {
        core.reset();
        std::error_code ignored;
        fs::remove_all(scratch, ignored);
    }

    void start(std::size_t workingSetPage = 5000) {
        MountCore::Settings settings;
        settings.freshFor = std::chrono::seconds(3600);
        settings.cacheFolder = scratch / "cache";
        settings.workingSetPage = workingSetPage;
        core = std::make_unique<MountCore>(
            settings, [] { return std::vector<MetadataCache::Drive>{{"pixel", "Pixel"}}; },
            [this](const fileprovider::Domain&) { return zinth::host::DomainExtensions::Instance{extension, nullptr}; },
            [this](const std::string& line) {
                std::lock_guard lock(logMutex);
                logged += line + "\n";
            });
    }

    // The answer of a lookup, waited for.
    std::pair<NodeInfo, int> lookup(uint64_t parent, const std::string& name) {
        std::promise<std::pair<NodeInfo, int>> answer;
        core->lookup(parent, name, [&](const NodeInfo& node, int error) { answer.set_value({node, error}); });
        auto future = answer.get_future();
        if (future.wait_for(10s) != std::future_status::ready) throw std::runtime_error("no answer");
        return future.get();
    }
    uint64_t walk(const std::vector<std::string>& names) {
        uint64_t at = MetadataCache::rootIno;
        for (const auto& name : names) {
            auto [node, error] = lookup(at, name);
            if (error) return 0;
            at = node.ino;
        }
        return at;
    }
    std::pair<MountCore::OpenFile, int> open(uint64_t ino, std::stop_token stop = {}) {
        std::promise<std::pair<MountCore::OpenFile, int>> answer;
        core->open(ino, stop, [&](MountCore::OpenFile opened, int error) { answer.set_value({std::move(opened), error}); });
        auto future = answer.get_future();
        if (future.wait_for(10s) != std::future_status::ready) throw std::runtime_error("no answer");
        return future.get();
    }

    fs::path scratch;
    std::shared_ptr<FakeExtension> extension = std::make_shared<FakeExtension>();
    std::unique_ptr<MountCore> core;
    std::mutex logMutex;
    std::string logged;
};

TEST_F(Core, OneWorkingSetAnswersTheWholeDrive) {
    start();
    EXPECT_NE(walk({"Pixel", "Inbox", "sub", "c"}), 0u);
    EXPECT_NE(walk({"Pixel", "Photos", "p.jpg"}), 0u);
    EXPECT_EQ(lookup(walk({"Pixel", "Inbox"}), "missing").second, ENOENT);
    EXPECT_EQ(lookup(walk({"Pixel", "Inbox", "sub"}), "missing").second, ENOENT);
    EXPECT_EQ(extension->enumerated(fileprovider::workingSet), 1);
    EXPECT_EQ(extension->enumerated("Inbox"), 0);
    EXPECT_EQ(extension->enumerated("Inbox/sub"), 0);
}

TEST_F(Core, AWorkingSetThatMayBeCutShortNeverHidesAFile) {
    // Four items under Inbox reach the page size: the relay may have left some out.
    extension->listings["Inbox"] = {file("Inbox/a"), file("Inbox/b"), folder("Inbox/sub"), file("Inbox/later")};
    extension->listings["Inbox/sub"] = {file("Inbox/sub/c"), file("Inbox/sub/d")};
    start(4);
    EXPECT_NE(walk({"Pixel", "Inbox", "later"}), 0u);
    EXPECT_NE(walk({"Pixel", "Inbox", "sub", "d"}), 0u);
    EXPECT_EQ(lookup(walk({"Pixel", "Inbox"}), "missing").second, ENOENT);
    EXPECT_EQ(extension->enumerated("Inbox"), 1);
    EXPECT_EQ(extension->enumerated("Inbox/sub"), 1);
    // Photos was complete: answered from the working set alone.
    EXPECT_NE(walk({"Pixel", "Photos", "p.jpg"}), 0u);
    EXPECT_EQ(extension->enumerated("Photos"), 0);
}

TEST_F(Core, FailuresArriveAsTheErrnoProgramsExpect) {
    const std::vector<std::tuple<std::exception_ptr, int, std::string>> cases = {
        {std::make_exception_ptr(FileProviderError::fileProvider(FileProviderError::notAuthenticated)), EACCES, "zinth signin"},
        {std::make_exception_ptr(FileProviderError::fileProvider(FileProviderError::serverUnreachable)), EHOSTUNREACH, ""},
        {std::make_exception_ptr(FileProviderError::cocoa(FileProviderError::fileReadUnknown, "The relay said no.")), EIO, "The relay said no."},
        {std::make_exception_ptr(platform::CancellationError()), EINTR, ""},
    };
    for (const auto& [failure, expected, said] : cases) {
        extension->failure = failure;
        start();
        const auto pixel = walk({"Pixel"});
        ASSERT_NE(pixel, 0u);
        EXPECT_NE(walk({"Pixel", "Inbox"}), 0u);  // the tops need no relay
        EXPECT_EQ(lookup(walk({"Pixel", "Inbox"}), "a").second, expected) << said;
        std::lock_guard lock(logMutex);
        EXPECT_NE(logged.find(said), std::string::npos) << logged;
        logged.clear();
    }
}

TEST_F(Core, ConcurrentOpensShareOneDownloadAndAStoppedOneIsInterrupted) {
    std::promise<void> gate;
    extension->fetchGate = gate.get_future().share();
    start();
    const auto a = walk({"Pixel", "Inbox", "a"});
    std::vector<std::future<std::pair<MountCore::OpenFile, int>>> opens;
    for (int i = 0; i < 8; ++i) opens.push_back(std::async(std::launch::async, [&] { return open(a); }));
    // Once the download runs, a reader that stops leaves it without ending it for the others.
    for (int i = 0; i < 500 && extension->fetches == 0; ++i) std::this_thread::sleep_for(10ms);
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_EQ(open(a, stopped.get_token()).second, EINTR);
    gate.set_value();
    for (auto& opened : opens) {
        auto [file, error] = opened.get();
        ASSERT_EQ(error, 0);
        std::ifstream in(file.pin->path());
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, "contents of Inbox/a");
    }
    EXPECT_EQ(extension->fetches, 1);
    EXPECT_EQ(open(walk({"Pixel", "Inbox", "sub"})).second, EISDIR);
}

} // namespace
