// Many requests at once, on one extension and across two domains: every request is answered
// exactly once and the snapshot files stay whole.

#include "ExtensionFixture.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

namespace extensiontest {
using namespace zinth;
namespace {

// A class template rather than an alias, since the typed suite instantiates it once per backend.
// The base then depends on the template parameter, so the test body has to reach inherited members
// through `this->`.
template <class Backend> class StressTest : public ExtensionFixture<Backend> {};

// GoogleTest calls GetName for each type in Backends, so a failing instance is named by its
// setup's label instead of a bare index.
struct BackendNames {
    template <class T> static std::string GetName(int) { return T::label; }
};

using Backends = ::testing::Types<LocalSetup, RouterSetup>;
TYPED_TEST_SUITE(StressTest, Backends, BackendNames);

// Counts answers per request; a second answer to one request is a failure.
class Tally {
  public:
    // Sized once and never resized, because atomics can't be moved. Each request owns the slot
    // with its own number, and answers may arrive on several threads without a lock.
    explicit Tally(std::size_t requests) : answers_(requests) {}
    // The order matters: answered_ goes up last, so once waitAll has seen the full count, the
    // doubled and failed counts of those answers are already in. A repeated answer also raises
    // answered_ and could stand in for a missing one, but doubled_ has been raised by then and the
    // later check on it fails.
    void answer(std::size_t request, bool failed) {
        if (answers_[request].fetch_add(1) != 0) doubled_.fetch_add(1);
        if (failed) failures_.fetch_add(1);
        answered_.fetch_add(1);
    }
    // Polls every 5 ms and returns as soon as the count is reached. The deadline is looked at only
    // while answers are outstanding, and false means it passed first.
    bool waitAll(std::chrono::seconds timeout) const {
        auto until = std::chrono::steady_clock::now() + timeout;
        while (answered_.load() < answers_.size()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    std::size_t doubled() const { return doubled_.load(); }
    std::size_t failures() const { return failures_.load(); }
    std::size_t unanswered() const {
        std::size_t count = 0;
        for (const auto& a : answers_)
            count += a.load() == 0;
        return count;
    }

  private:
    std::vector<std::atomic<int>> answers_;
    std::atomic<std::size_t> answered_{0};
    std::atomic<std::size_t> doubled_{0};
    std::atomic<std::size_t> failures_{0};
};

TYPED_TEST(StressTest, EveryConcurrentRequestIsAnsweredOnceAndSnapshotsStayWhole) {
    // A second domain with its own drive and storage.
    TypeParam secondSetup;
    // The label keeps the two backends' second drives apart. Everything but the ID is copied from
    // the fixture's own drive below.
    const auto secondID = World::get().newDriveID(std::string(TypeParam::label) + "-second");
    secondSetup.prepare(secondID);
    auto secondDrive = this->drive();
    secondDrive.id = secondID;
    arvex::PhoneDrives::save({this->drive(), secondDrive});
    auto second = std::make_shared<FileProviderExtension>(fileprovider::Domain{secondID, "Second"});

    struct Domain {
        std::shared_ptr<FileProviderExtension> extension;
        fs::path storage;
    };
    // The order decides who gets which request: even numbers go to the fixture's extension, odd
    // ones to the second.
    const std::vector<Domain> domains = {{this->extension, this->storage()}, {second, secondSetup.storage()}};
    for (const auto& d : domains) {
        for (const char* top : {"Inbox", "Outbox", "Photos"})
            fs::create_directories(d.storage / top);
        // Four files, though the rounds only overwrite file0 to file2. The initial text differs
        // from the uploaded text, so the check at the end can tell that a modification arrived.
        for (int i = 0; i < 4; ++i)
            writeFile(d.storage / ("Inbox/file" + std::to_string(i) + ".txt"), "contents");
        writeFile(d.storage / "Photos/IMG.jpg", "photo");
        writeFile(d.storage / "Photos/.thumbs/IMG.jpg.jpg", "thumb");
    }
    auto source = World::get().dir() / "stress-source.txt";
    writeFile(source, "uploaded");

    // Each kind of request, per domain, several times over.
    constexpr int rounds = 3;
    constexpr int kinds = 10;
    // 2 domains * 3 rounds * 10 kinds = 60 requests.
    const std::size_t total = domains.size() * rounds * kinds;
    Tally tally(total);
    // Allocated in full before the threads start: each request writes only its own element, so the
    // callers need no lock.
    std::vector<std::shared_ptr<platform::Progress>> progresses(total);
    auto failed = [](std::exception_ptr e) { return e != nullptr; };

    // Splits a request number into domain, round and kind. For n = 27 the domain is 27 % 2 = 1,
    // and 27 / 2 = 13 gives round 1 and kind 3: the second domain modifies Inbox/file1.txt.
    auto start = [&](std::size_t n) {
        const auto& d = domains[n % domains.size()];
        const int round = static_cast<int>(n / domains.size()) / kinds;
        const int kind = static_cast<int>(n / domains.size()) % kinds;
        const auto tag = std::to_string(n);
        auto& ext = *d.extension;
        switch (kind) {
        case 0:
            progresses[n] = ext.item("Inbox/file" + std::to_string(round) + ".txt", {},
                                     [&, n](auto, std::exception_ptr e) { tally.answer(n, failed(e)); });
            break;
        case 1:
            progresses[n] = ext.fetchContents("Inbox/file1.txt", std::nullopt, {},
                                              [&, n](std::optional<fs::path> file, auto, std::exception_ptr e) {
                                                  // The fetched file is the receiver's to delete. It
                                                  // goes before the answer is counted, so the test
                                                  // can't move on while it is still there.
                                                  if (file) fs::remove(*file);
                                                  tally.answer(n, failed(e));
                                              });
            break;
        case 2:
            // The request number in the name keeps creations from colliding. In the first domain
            // they are n = 4, 24 and 44, one per round.
            progresses[n] =
                ext.createItem(std::make_shared<TestItem>("Outbox", "new-" + tag + ".txt"), 0, source, 0, {},
                               [&, n](auto, auto, auto, std::exception_ptr e) { tally.answer(n, failed(e)); });
            break;
        case 3:
            progresses[n] = ext.modifyItem(
                std::make_shared<TestItem>("", "", std::nullopt, "Inbox/file" + std::to_string(round) + ".txt"), {},
                fileprovider::contentsField, source, 0, {},
                [&, n](auto, auto, auto, std::exception_ptr e) { tally.answer(n, failed(e)); });
            break;
        case 4:
            // The file never existed, and an error would count as a failure: deleting something
            // already gone has to succeed.
            progresses[n] = ext.deleteItem("Inbox/missing-" + tag, {}, 0, {},
                                           [&, n](std::exception_ptr e) { tally.answer(n, failed(e)); });
            break;
        case 5:
            // Only the final completion is tallied. The text file was given no thumbnail, and that
            // must not fail the request as a whole.
            progresses[n] = ext.fetchThumbnails(
                {"Photos/IMG.jpg", "Inbox/file0.txt"}, {32, 32}, [](auto&&...) {},
                [&, n](std::exception_ptr e) { tally.answer(n, failed(e)); });
            break;
        case 6:
        case 7: {
            // Observers answer through the tally when they finish.
            class Observer : public fileprovider::EnumerationObserver {
              public:
                Observer(Tally& t, std::size_t n) : tally_(t), n_(n) {}
                void didEnumerateItems(std::vector<std::shared_ptr<fileprovider::Item>>) override {}
                void finishEnumeratingUpToPage(std::optional<fileprovider::Page>) override { tally_.answer(n_, false); }
                void finishEnumeratingWithError(std::exception_ptr) override { tally_.answer(n_, true); }

              private:
                Tally& tally_;
                std::size_t n_;
            };
            auto container = kind == 6 ? fileprovider::workingSet : fileprovider::ItemIdentifier("Inbox");
            // No handle to the enumerator is kept after this statement, so the answer has to
            // arrive without the caller holding it.
            ext.enumerator(container, {})->enumerateItems(std::make_shared<Observer>(tally, n), {});
            break;
        }
        case 8: {
            class Observer : public fileprovider::ChangeObserver {
              public:
                Observer(Tally& t, std::size_t n) : tally_(t), n_(n) {}
                void didUpdateItems(std::vector<std::shared_ptr<fileprovider::Item>>) override {}
                void didDeleteItemsWithIdentifiers(std::vector<fileprovider::ItemIdentifier>) override {}
                void finishEnumeratingChangesUpToSyncAnchor(fileprovider::SyncAnchor, bool) override {
                    tally_.answer(n_, false);
                }
                // An anchor pushed out by the others meanwhile is a fair answer.
                void finishEnumeratingWithError(std::exception_ptr e) override {
                    tally_.answer(n_, providerError(e) != fpError(FileProviderError::syncAnchorExpired));
                }

              private:
                Tally& tally_;
                std::size_t n_;
            };
            // Until some enumeration has recorded a snapshot there is no anchor to offer, so a
            // placeholder is sent. Expiry is accepted as an answer, which lets this request run at
            // any point among the others.
            auto anchor = ext.snapshots()->latestAnchor().value_or(std::string(64, '0'));
            ext.enumerator(fileprovider::workingSet, {})
                ->enumerateChanges(std::make_shared<Observer>(tally, n), anchor);
            break;
        }
        case 9:
            // No anchor at all counts as a failure here, since both domains can be reached.
            ext.enumerator(fileprovider::workingSet, {})
                ->currentSyncAnchor([&, n](std::optional<fileprovider::SyncAnchor> a) { tally.answer(n, !a); });
            break;
        }
    };

    // Four callers at once, as a host's threads would be.
    {
        // The inner scope joins the threads: every request has been started before the wait
        // begins. Caller c takes c, c + 4, c + 8 and so on, so callers 0 and 2 share the first
        // domain, one with its even kinds and the other with its odd ones.
        std::vector<std::jthread> callers;
        for (std::size_t c = 0; c < 4; ++c) {
            callers.emplace_back([&, c] {
                for (std::size_t n = c; n < total; n += 4)
                    start(n);
            });
        }
    }
    ASSERT_TRUE(tally.waitAll(60s)) << tally.unanswered() << " requests never answered";
    EXPECT_EQ(tally.doubled(), 0u);
    EXPECT_EQ(tally.failures(), 0u);

    for (const auto& d : domains) {
        d.extension->snapshots()->flush(); // what the store's writer has not written yet
        auto file = d.extension->snapshots()->file();
        ASSERT_TRUE(file);
        // With exceptions turned off, a torn or truncated file parses to a discarded value, which
        // the is_object check then reports as an ordinary test failure.
        auto json = nlohmann::json::parse(readFile(*file), nullptr, false);
        ASSERT_TRUE(json.is_object()) << *file;
        ASSERT_TRUE(json["order"].is_array());
        EXPECT_GE(json["order"].size(), 1u);
        EXPECT_LE(json["order"].size(), Snapshots::capacity);
        // Every anchor listed in the order needs its versions entry; one without it would mean the
        // two parts were written out of step.
        for (const auto& anchor : json["order"]) {
            ASSERT_TRUE(anchor.is_string());
            EXPECT_TRUE(json["versions"].contains(static_cast<std::string>(anchor)));
        }
        // A new store reads the same anchors back.
        Snapshots reread(d.extension->domain().identifier);
        EXPECT_EQ(reread.anchors(), d.extension->snapshots()->anchors());
    }
    // One modification per round reached file0 to file2, and each round created one file in
    // Outbox. A lost creation or one applied twice under another name would change the count of
    // three.
    for (const auto& d : domains) {
        for (int round = 0; round < rounds; ++round) {
            EXPECT_EQ(readFile(d.storage / ("Inbox/file" + std::to_string(round) + ".txt")), "uploaded");
        }
        EXPECT_EQ(fileCount(d.storage / "Outbox"), static_cast<std::size_t>(rounds));
    }
}

} // namespace
} // namespace extensiontest
