// The metadata cache without the kernel: what a working set, a partial working set and a
// folder listing make known, when a name counts as missing, and how long a node lives.

#include "FakeItem.hpp"

#include "host/fuse/MetadataCache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

namespace {

using zinth::fuse::MetadataCache;
using zinth::fuse::NodeInfo;
using namespace std::chrono_literals;

using fusetest::file;
using fusetest::folder;

std::vector<std::string> names(const std::vector<zinth::fuse::DirEntry>& entries) {
    std::vector<std::string> result;
    for (const auto& entry : entries)
        result.push_back(entry.name);
    return result;
}

// A file whose content version is given, any bytes.
class Versioned : public fusetest::FakeItem {
  public:
    Versioned(std::string path, std::string version)
        : FakeItem(std::move(path), false, 1), version_(std::move(version)) {}
    fileprovider::ItemVersion itemVersion() const override { return {version_, version_}; }

  private:
    std::string version_;
};

std::shared_ptr<fileprovider::Item> versioned(const std::string& path, const std::string& version) {
    return std::make_shared<Versioned>(path, version);
}

// The inode listed under `name` in `folder`; 0 when none is.
uint64_t childOf(const MetadataCache& cache, uint64_t folder, const std::string& name) {
    NodeInfo node;
    return cache.lookup(folder, name, node, true) == MetadataCache::Lookup::found ? node.ino : 0;
}

class Metadata : public ::testing::Test {
  protected:
    void SetUp() override {
        cache.setDrives({{"pixel", "Pixel"}});
        root = cache.driveRoot("pixel");
        ASSERT_NE(root, 0u);
    }
    uint64_t at(uint64_t folder, const std::string& name) { return childOf(cache, folder, name); }
    MetadataCache cache{std::chrono::hours(1)};
    uint64_t root = 0;
};

TEST_F(Metadata, AWorkingSetListsEveryFolderOfTheDrive) {
    cache.fillWorkingSet("pixel",
                         {folder("Inbox"), folder("Inbox/Notes"), file("Inbox/Notes/a.txt", 5), folder("Photos"),
                          std::make_shared<fusetest::FakeItem>("Photos/b.jpg", false, 7)},
                         {});
    EXPECT_EQ(names(*cache.listing(root)), (std::vector<std::string>{"Inbox", "Photos"}));
    const auto inbox = at(root, "Inbox"), notes = at(inbox, "Notes"), photos = at(root, "Photos");
    EXPECT_EQ(names(*cache.listing(notes)), (std::vector<std::string>{"a.txt"}));

    NodeInfo node;
    EXPECT_EQ(cache.lookup(notes, "a.txt", node), MetadataCache::Lookup::found);
    EXPECT_EQ(node.size, 5);
    EXPECT_EQ(node.mode(), 0644u);
    EXPECT_EQ(cache.lookup(photos, "b.jpg", node), MetadataCache::Lookup::found);
    // b.jpg was built directly and keeps the default, reading alone, so it has no write bit;
    // file() adds writing, which gives a.txt 0644.
    EXPECT_EQ(node.mode(), 0444u);
    // Missing from a fresh listing: missing, with no need to ask.
    EXPECT_EQ(cache.lookup(notes, "nothing", node), MetadataCache::Lookup::missing);
    EXPECT_EQ(cache.lookup(photos, ".thumbs", node), MetadataCache::Lookup::missing);
}

TEST_F(Metadata, AWorkingSetTakenInBatchesPlacesEveryItemAndOneThatFailsLeavesNothingBehind) {
    auto fill = cache.startWorkingSet("pixel");
    // A child may come a batch before its folder.
    cache.fillWorkingSet(fill, {folder("Inbox"), file("Inbox/Notes/a.txt", 5)});
    cache.fillWorkingSet(fill, {folder("Inbox/Notes"), file("Inbox/b.txt", 2)});
    cache.finishWorkingSet(std::move(fill), {});
    const auto inbox = at(root, "Inbox"), notes = at(inbox, "Notes");
    EXPECT_EQ(names(*cache.listing(inbox)), (std::vector<std::string>{"Notes", "b.txt"}));
    EXPECT_EQ(names(*cache.listing(notes)), (std::vector<std::string>{"a.txt"}));

    // What a write hands the extension is made from what the cache keeps.
    const auto a = at(notes, "a.txt");
    const auto item = cache.item(a);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->itemIdentifier(), "Inbox/Notes/a.txt");
    EXPECT_EQ(item->parentItemIdentifier(), "Inbox/Notes");
    EXPECT_EQ(item->filename(), "a.txt");
    EXPECT_EQ(item->documentSize(), 5);
    EXPECT_EQ(item->itemVersion().contentVersion, "5");
    EXPECT_EQ(item->capabilities(), fileprovider::allowsReading | fileprovider::allowsWriting);
    EXPECT_EQ(cache.item(cache.addLocal(inbox, "draft.txt")), nullptr) << "not on the phone";

    const auto before = cache.size();
    auto failing = cache.startWorkingSet("pixel");
    cache.fillWorkingSet(failing, {folder("Inbox"), file("Inbox/new.txt"), folder("Inbox/Later"), file("Inbox/Later/x"),
                                   file("Inbox/Notes/a.txt", 6)});
    cache.abandonWorkingSet(failing);
    EXPECT_EQ(cache.size(), before);
    EXPECT_EQ(names(*cache.listing(inbox)), (std::vector<std::string>{"Notes", "b.txt", "draft.txt"}));
    EXPECT_EQ(at(notes, "a.txt"), a) << "a listed item keeps its number";
}

TEST_F(Metadata, UnderAPartialTopOnlyWhatWasSeenIsKnown) {
    cache.fillWorkingSet("pixel",
                         {folder("Inbox"), folder("Inbox/a"), file("Inbox/a/1"), folder("Outbox"), file("Outbox/x")},
                         {"Inbox"});
    const auto inbox = at(root, "Inbox"), outbox = at(root, "Outbox");
    NodeInfo node;
    EXPECT_EQ(cache.lookup(inbox, "a", node), MetadataCache::Lookup::found);
    // Kept apart because the next lookup overwrites node.
    const auto a = node.ino;
    EXPECT_EQ(cache.lookup(a, "1", node), MetadataCache::Lookup::found);
    const auto one = node.ino;
    // What the working set did not show may still be there.
    EXPECT_EQ(cache.lookup(inbox, "later", node), MetadataCache::Lookup::unknown);
    EXPECT_EQ(cache.lookup(a, "2", node), MetadataCache::Lookup::unknown);
    // A folder known in part has no listing at all, so a caller can't take the few names seen for
    // the whole folder.
    EXPECT_FALSE(cache.listing(a));
    // Outbox was not named as partial, so its listing counts as whole and an absent name is
    // missing, not unknown.
    EXPECT_EQ(cache.lookup(outbox, "y", node), MetadataCache::Lookup::missing);

    // Listing the folder on its own settles it, and keeps the numbers already handed out.
    cache.fillFolder(a, {file("Inbox/a/1"), file("Inbox/a/2")});
    EXPECT_EQ(names(*cache.listing(a)), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(at(a, "1"), one);
    EXPECT_EQ(cache.lookup(a, "3", node), MetadataCache::Lookup::missing);
}

TEST_F(Metadata, ANodeLivesWhileTheKernelHoldsItOrAListingShowsIt) {
    cache.fillWorkingSet("pixel", {folder("Inbox"), file("Inbox/a"), file("Inbox/b")}, {});
    const auto inbox = at(root, "Inbox"), a = at(inbox, "a"), b = at(inbox, "b");
    const auto all = cache.size();
    cache.remember(a);
    cache.fillFolder(inbox, {}); // both leave the phone
    EXPECT_EQ(at(inbox, "a"), 0u);
    EXPECT_TRUE(cache.node(a)) << "the kernel still holds it";
    EXPECT_FALSE(cache.node(b)) << "nobody holds it";
    EXPECT_EQ(cache.size(), all - 1);
    // Back while still held: the same number, with what the phone says now.
    cache.fillFolder(inbox, {file("Inbox/a", 99)});
    EXPECT_EQ(at(inbox, "a"), a);
    EXPECT_EQ(cache.node(a)->size, 99);
    // Forgotten while listed: stays. Gone and forgotten: dropped, and back under a new number.
    cache.forget(a, 1);
    EXPECT_TRUE(cache.node(a));
    cache.remember(a);
    cache.remember(a);
    cache.applyChanges("pixel", {}, {"Inbox/a"});
    cache.forget(a, 1);
    EXPECT_TRUE(cache.node(a)) << "one entry still held";
    cache.forget(a, 1);
    EXPECT_FALSE(cache.node(a));
    EXPECT_EQ(cache.find("pixel", "Inbox/a"), 0u);
    cache.fillFolder(inbox, {file("Inbox/a")});
    EXPECT_GT(at(inbox, "a"), a) << "a number is never given twice";
    // A file written here and removed goes once the kernel lets it go.
    const auto local = cache.addLocal(inbox, "draft.txt");
    cache.remember(local);
    cache.remove(inbox, "draft.txt");
    EXPECT_TRUE(cache.node(local));
    cache.forget(local, 1);
    EXPECT_FALSE(cache.node(local));
}

TEST_F(Metadata, IdentifiersAndVersionsOfAnyLengthComeBackWhole) {
    // Lengths either side of where a kept string's length needs more room; a NUL in the middle.
    for (const std::size_t length : {1u, 15u, 16u, 254u, 255u, 256u, 70000u}) {
        SCOPED_TRACE(length);
        const auto path = "Inbox/" + std::string(length, 'n');
        std::string version(length, 'v');
        version[length / 2] = '\0';
        cache.fillWorkingSet("pixel", {folder("Inbox"), versioned(path, version)}, {});
        const auto ino = cache.find("pixel", path);
        ASSERT_NE(ino, 0u);
        EXPECT_EQ(at(at(root, "Inbox"), path.substr(6)), ino);
        EXPECT_EQ(cache.place(ino)->identifier, path);
        EXPECT_EQ(cache.item(ino)->itemIdentifier(), path);
        EXPECT_EQ(cache.item(ino)->itemVersion().contentVersion, version);

        // Each new version replaces the last whole (as long, one byte longer, then none), and the last is
        // told of.
        auto other = version;
        other.back() = 'w';
        for (const auto& next : {other, other + "+", std::string()}) {
            const auto before = cache.node(ino)->contentVersion;
            const auto changed = cache.fillWorkingSet("pixel", {folder("Inbox"), versioned(path, next)}, {});
            ASSERT_EQ(changed.contents.size(), 1u);
            EXPECT_EQ(changed.contents[0].identifier, path);
            EXPECT_EQ(changed.contents[0].version, before);
            EXPECT_EQ(cache.node(ino)->contentVersion, next);
        }
        EXPECT_EQ(cache.find("pixel", path), ino);
    }
}

TEST_F(Metadata, AMovedItemIsFoundUnderItsNewIdentifierOnly) {
    cache.fillWorkingSet("pixel", {folder("Inbox"), file("Inbox/a"), file("Inbox/b")}, {});
    const auto inbox = at(root, "Inbox"), a = at(inbox, "a"), b = at(inbox, "b");
    cache.moveTo(a, inbox, file("Inbox/c"));
    EXPECT_EQ(cache.find("pixel", "Inbox/a"), 0u);
    EXPECT_EQ(cache.find("pixel", "Inbox/c"), a);
    EXPECT_EQ(at(inbox, "c"), a);

    // Moved over another: the identifier is the moved one's, also once the other goes.
    cache.remember(b);
    cache.moveTo(a, inbox, file("Inbox/b"));
    EXPECT_EQ(cache.find("pixel", "Inbox/b"), a);
    EXPECT_EQ(cache.find("pixel", "Inbox/c"), 0u);
    cache.forget(b, 1);
    EXPECT_FALSE(cache.node(b));
    EXPECT_EQ(cache.find("pixel", "Inbox/b"), a);

    // Once it goes too, nothing of either is left to find, however the index grows.
    cache.remove(inbox, "b");
    EXPECT_FALSE(cache.node(a));
    std::vector<std::shared_ptr<fileprovider::Item>> more{folder("Inbox")};
    for (int i = 0; i < 5000; ++i)
        more.push_back(file("Inbox/" + std::to_string(i)));
    cache.fillWorkingSet("pixel", more, {});
    for (const auto* gone : {"Inbox/a", "Inbox/b", "Inbox/c"})
        EXPECT_EQ(cache.find("pixel", gone), 0u) << gone;
    EXPECT_NE(cache.find("pixel", "Inbox/4999"), 0u);
}

// A big folder is taken in a piece at a time: every name of the listing once, the last item of a
// name holding it, a file written here kept, and what the listing no longer shows dropped.
TEST_F(Metadata, ABigFolderShowsEveryNameOfItsListingOnce) {
    cache.fillWorkingSet("pixel", {folder("Inbox"), folder("Inbox/x"), file("Inbox/x/gone")}, {});
    const auto x = at(at(root, "Inbox"), "x"), gone = at(x, "gone");
    const auto draft = cache.addLocal(x, "draft.txt");
    std::vector<std::shared_ptr<fileprovider::Item>> items;
    for (int i = 0; i < 1000; ++i)
        items.push_back(file("Inbox/x/" + std::to_string(i)));
    // The same name from another place, first near the start and then near the end.
    items.insert(items.begin() + 5, file("Inbox/elsewhere/700"));
    items.push_back(file("Inbox/elsewhere/3"));
    cache.fillFolder(x, items);

    const auto listed = cache.listing(x);
    ASSERT_TRUE(listed);
    auto expected = names(*listed);
    EXPECT_EQ(listed->size(), 1001u) << "1,000 names and the draft";
    EXPECT_TRUE(std::is_sorted(expected.begin(), expected.end()));
    EXPECT_EQ(at(x, "draft.txt"), draft);
    EXPECT_EQ(at(x, "700"), cache.find("pixel", "Inbox/x/700"));
    EXPECT_EQ(at(x, "3"), cache.find("pixel", "Inbox/elsewhere/3"));
    EXPECT_FALSE(cache.node(gone));
}

// A working set that comes in while a big folder is being taken in may drop the nodes the folder
// has taken so far (the working set did not show them). The folder's listing must still show
// only nodes that exist.
TEST_F(Metadata, AWorkingSetDuringABigFoldersListingLeavesItOnlyNodesThatExist) {
    cache.fillWorkingSet("pixel", {folder("Inbox"), folder("Inbox/a")}, {});
    const auto a = at(at(root, "Inbox"), "a");
    std::vector<std::shared_ptr<fileprovider::Item>> items;
    for (int i = 0; i < 3000; ++i)
        items.push_back(file("Inbox/a/" + std::to_string(i)));
    std::atomic<bool> done{false};
    std::thread workingSets([&] {
        for (int round = 0; round < 5000 && !done; ++round)
            cache.fillWorkingSet("pixel", {folder("Inbox"), folder("Inbox/a")}, {});
    });
    for (int round = 0; round < 40; ++round) {
        cache.fillFolder(a, items);
        // A child that is gone would make the listing fail.
        EXPECT_NO_THROW(cache.listing(a, true));
    }
    done = true;
    workingSets.join();
}

// Each way a listing comes in, answered by the phone before the mount's own changes landed: an
// upload, a rename, a removal and a folder made stay as the mount made them, what else the
// listing says is taken, and a listing asked for after the changes counts in full again.
TEST_F(Metadata, AListingAskedBeforeTheMountsOwnChangesUndoesNoneOfThem) {
    using Items = std::vector<std::shared_ptr<fileprovider::Item>>;
    // How the phone's answer is taken in; `changes` are made while it is under way.
    using TakeIn =
        std::function<void(MetadataCache&, uint64_t inbox, const Items& answer, const std::function<void()>& changes)>;
    const std::vector<std::pair<std::string, TakeIn>> ways = {
        {"folder listing",
         [](MetadataCache& cache, uint64_t inbox, const Items& answer, const std::function<void()>& changes) {
             const MetadataCache::Reading reading(cache);
             changes();
             cache.fillFolder(inbox, answer, &reading);
         }},
        {"working set, changed between its batches",
         [](MetadataCache& cache, uint64_t, const Items& answer, const std::function<void()>& changes) {
             const MetadataCache::Reading reading(cache);
             auto fill = cache.startWorkingSet("pixel", &reading);
             cache.fillWorkingSet(fill, {folder("Inbox"), answer[0], answer[1]});
             changes();
             cache.fillWorkingSet(fill, Items(answer.begin() + 2, answer.end()));
             (void)cache.finishWorkingSet(std::move(fill), {});
         }},
        {"poll",
         [](MetadataCache& cache, uint64_t, const Items& answer, const std::function<void()>& changes) {
             const MetadataCache::Reading reading(cache);
             changes();
             (void)cache.applyChanges("pixel", answer, {"Inbox/made"}, &reading);
         }},
    };
    for (const auto& [way, takeIn] : ways) {
        SCOPED_TRACE(way);
        MetadataCache cache{std::chrono::hours(1)};
        cache.setDrives({{"pixel", "Pixel"}});
        const auto drive = cache.driveRoot("pixel");
        cache.fillWorkingSet("pixel",
                             {folder("Inbox"), file("Inbox/saved", 1), file("Inbox/old", 1), file("Inbox/gone", 1),
                              file("Inbox/kept", 1)},
                             {});
        const auto inbox = childOf(cache, drive, "Inbox");
        const auto saved = childOf(cache, inbox, "saved"), renamed = childOf(cache, inbox, "old");
        ASSERT_TRUE(inbox && saved && renamed);

        // The phone's answer, from before the changes: only "kept" changed there.
        takeIn(cache, inbox,
               {file("Inbox/saved", 1), file("Inbox/old", 1), file("Inbox/gone", 1), file("Inbox/kept", 7)}, [&] {
                   cache.bind(saved, file("Inbox/saved", 2));
                   cache.moveTo(renamed, inbox, file("Inbox/new", 1));
                   cache.remove(inbox, "gone");
                   cache.add(inbox, folder("Inbox/made"));
               });
        ASSERT_TRUE(cache.listing(inbox));
        EXPECT_EQ(names(*cache.listing(inbox)), (std::vector<std::string>{"kept", "made", "new", "saved"}));
        EXPECT_EQ(cache.node(saved)->size, 2);
        EXPECT_EQ(cache.node(childOf(cache, inbox, "kept"))->size, 7);
        EXPECT_EQ(cache.find("pixel", "Inbox/old"), 0u);
        EXPECT_EQ(cache.find("pixel", "Inbox/gone"), 0u);

        // Asked for once the changes were made, the phone's answer is the news.
        takeIn(cache, inbox, {file("Inbox/saved", 3), file("Inbox/new", 1), file("Inbox/kept", 7)}, [] {});
        EXPECT_EQ(cache.node(saved)->size, 3);
    }

    // A record read before the upload landed does not take its place either.
    cache.fillWorkingSet("pixel", {folder("Inbox"), file("Inbox/a", 1)}, {});
    const auto a = at(at(root, "Inbox"), "a");
    {
        const MetadataCache::Reading reading(cache);
        cache.bind(a, file("Inbox/a", 2));
        cache.update(a, *file("Inbox/a", 1), &reading);
    }
    EXPECT_EQ(cache.node(a)->size, 2);
    cache.update(a, *file("Inbox/a", 4));
    EXPECT_EQ(cache.node(a)->size, 4);
}

TEST_F(Metadata, ListingsGoStaleAfterTheirTime) {
    MetadataCache quick(50ms);
    quick.setDrives({{"pixel", "Pixel"}});
    const auto drive = quick.driveRoot("pixel");
    quick.fillWorkingSet("pixel", {folder("Inbox")}, {});
    EXPECT_TRUE(quick.fresh(drive));
    // 80 ms is past the 50 ms lifetime given above.
    std::this_thread::sleep_for(80ms);
    EXPECT_FALSE(quick.fresh(drive));
    NodeInfo node;
    // A stale listing can't prove that a name is absent, so the answer is unknown. With true as
    // the last argument the old listing is accepted, and the same name is missing.
    EXPECT_EQ(quick.lookup(drive, "Outbox", node), MetadataCache::Lookup::unknown);
    EXPECT_EQ(quick.lookup(drive, "Outbox", node, true), MetadataCache::Lookup::missing);
}

TEST(MetadataDrives, DrivesSharingANameAreToldApartByTheirIds) {
    MetadataCache cache(std::chrono::hours(1));
    // Both drives called "Phone" get their id added, not just the second. The repeated id "pixel"
    // is dropped in favour of its first entry, and "a/b" can't be a file name because of its
    // slash, so that drive appears under its id.
    cache.setDrives({{"pixel", "Phone"}, {"pixel2", "Phone"}, {"tab", "Tablet"}, {"pixel", "Again"}, {"odd", "a/b"}});
    EXPECT_EQ(names(*cache.listing(MetadataCache::rootIno)),
              (std::vector<std::string>{"Phone (pixel)", "Phone (pixel2)", "Tablet", "odd"}));
}

} // namespace
