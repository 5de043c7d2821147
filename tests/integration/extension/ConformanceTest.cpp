// The promises both backends keep, through the framework contract: item lookup, enumeration and
// change tracking, content and change requests, thumbnails.

#include "ExtensionFixture.hpp"

#include "platform/ContentType.hpp"

#include <gmock/gmock.h>

#include <set>

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

namespace extensiontest {
using namespace zinth;
namespace {

// Since the base class depends on the backend, its members are reached through this->. Both
// backends run the same bodies, so an expectation that holds for one alone needs an explicit check
// of TypeParam.
template <class Backend> class ConformanceTest : public ExtensionFixture<Backend> {};

// Puts the label of the backend into the test names in place of a bare index, so a failure shows
// at once which one broke its promise.
struct BackendNames {
    template <class T> static std::string GetName(int) { return T::label; }
};

using Backends = ::testing::Types<LocalSetup, RouterSetup>;
// Each TYPED_TEST below runs once for every type in the list. Another backend joins by being added
// to Backends, provided it offers what the fixture and the tests use, such as label.
TYPED_TEST_SUITE(ConformanceTest, Backends, BackendNames);

// ---- Item lookup -------------------------------------------------------------------------------

TYPED_TEST(ConformanceTest, RootAndTopsAreAnsweredWithoutTheBackend) {
    // The file exists, so the failed lookup at the end comes from the unreachable backend and not
    // from a missing file.
    this->put("Inbox/a.txt");
    this->setup.makeUnreachable();
    // Counting calls before and after catches a backend that was asked in vain. The lookups alone
    // would not show it if a failed call were ignored.
    const auto before = this->backendCalls();

    auto root = this->lookup(fileprovider::rootContainer);
    ASSERT_EQ(root.error, nullptr) << describe(root.error);
    EXPECT_EQ(root.item->itemIdentifier(), fileprovider::rootContainer);
    EXPECT_EQ(root.item->filename(), "Pixel Drive");

    const std::vector<std::pair<std::string, std::string>> tops = {
        {"Inbox", "To Pixel"}, {"Outbox", "From Pixel"}, {"Photos", "Recent Photos"}};
    for (const auto& [top, title] : tops) {
        auto found = this->lookup(top);
        ASSERT_EQ(found.error, nullptr) << top << ": " << describe(found.error);
        EXPECT_EQ(found.item->filename(), title);
        EXPECT_EQ(found.item->parentItemIdentifier(), fileprovider::rootContainer);
    }
    EXPECT_EQ(this->backendCalls(), before);

    // Below the tops the backend is needed, and it is not there.
    EXPECT_NE(this->lookup("Inbox/a.txt").error, nullptr);
}

TYPED_TEST(ConformanceTest, PathsTheDriveDoesNotShowAreNoSuchItemWithoutTheBackend) {
    // The first flag turns on Inbox and Outbox, the second Photos. This drive has no Photos, so
    // "Photos" and what lies below it must be refused although the file is there.
    arvex::PhoneDrives::save({this->drive(true, false)});
    // Everything exists in storage: only the drive's rules can refuse them.
    this->put("Photos/a.jpg");
    this->put("Inbox/.hidden");
    this->put("Inbox/.secret/a.txt");
    const auto before = this->backendCalls();

    // Covers a top the drive lacks, hidden names at the end and in the middle of a path, a top
    // that does not exist, and two containers that are no items. Lookup and fetch must agree on
    // each.
    for (const std::string& identifier :
         std::vector<std::string>{"Photos", "Photos/a.jpg", "Inbox/.hidden", "Inbox/.secret/a.txt", "Other",
                                  fileprovider::workingSet, fileprovider::trashContainer}) {
        auto found = this->lookup(identifier);
        EXPECT_EQ(providerError(found.error), fpError(FileProviderError::noSuchItem)) << identifier;
        EXPECT_EQ(found.item, nullptr) << identifier;
        // Nothing the drive does not show is downloaded, not even while the lookup runs.
        const auto temporaryBefore = fileCount(World::get().temporary());
        auto fetched = this->fetch(identifier);
        EXPECT_EQ(providerError(fetched.error), fpError(FileProviderError::noSuchItem)) << identifier;
        EXPECT_EQ(fileCount(World::get().temporary()), temporaryBefore) << identifier;
    }
    // The refusals are decided from the path and the drive's settings alone, so not one call may
    // have gone out in the whole loop.
    EXPECT_EQ(this->backendCalls(), before);
}

TYPED_TEST(ConformanceTest, NestedItemsComeFromTheBackend) {
    this->put("Inbox/report.pdf", "hello");
    this->put("Inbox/sub/b.txt");

    auto file = this->lookup("Inbox/report.pdf");
    ASSERT_EQ(file.error, nullptr) << describe(file.error);
    EXPECT_EQ(file.item->filename(), "report.pdf");
    EXPECT_EQ(file.item->parentItemIdentifier(), "Inbox");
    // The length of "hello".
    EXPECT_EQ(file.item->documentSize(), 5);
    EXPECT_TRUE(file.item->contentModificationDate().has_value());

    auto folder = this->lookup("Inbox/sub");
    ASSERT_EQ(folder.error, nullptr) << describe(folder.error);
    EXPECT_EQ(folder.item->contentType(), platform::ContentType::folder());

    EXPECT_EQ(providerError(this->lookup("Inbox/missing.txt").error), fpError(FileProviderError::noSuchItem));
}

TYPED_TEST(ConformanceTest, TheFirstOfTwoDrivesWithTheDomainsIdServes) {
    // Both drives carry the id of the domain and differ in the name, which the root shows as its
    // filename. That makes visible which of the two was chosen.
    arvex::PhoneDrives::save({this->drive(true, true, "First"), this->drive(true, true, "Second")});
    auto root = this->lookup(fileprovider::rootContainer);
    ASSERT_EQ(root.error, nullptr) << describe(root.error);
    EXPECT_EQ(root.item->filename(), "First");
}

TYPED_TEST(ConformanceTest, ADomainWithoutADriveHasNoItemsAndNoEnumerators) {
    arvex::PhoneDrives::save({});
    EXPECT_EQ(providerError(this->lookup(fileprovider::rootContainer).error), fpError(FileProviderError::noSuchItem));
    // The enumerator is refused by an exception from the call itself, not through an observer, so
    // it is caught here and compared by value.
    try {
        this->extension->enumerator(fileprovider::rootContainer, {});
        ADD_FAILURE() << "an enumerator was handed out";
    } catch (const FileProviderError& error) {
        EXPECT_EQ(error, fpError(FileProviderError::noSuchItem));
    }
}

// ---- Enumeration -------------------------------------------------------------------------------

TYPED_TEST(ConformanceTest, TheTrashIsEmptyAndAnsweredAtOnce) {
    auto observer = std::make_shared<TestObserver>();
    this->extension->enumerator(fileprovider::trashContainer, {})
        ->enumerateItems(observer, fileprovider::initialPageSortedByName);
    auto result = observer->now(); // no waiting: it must already have finished
    // The observer must be told of the end exactly once, even with nothing to list. Unlike an
    // empty folder, which sends one empty batch, the trash sends no batch.
    EXPECT_EQ(result.finishes, 1);
    EXPECT_EQ(result.error, nullptr);
    EXPECT_THAT(result.batches, IsEmpty());
}

TYPED_TEST(ConformanceTest, TheRootListsTheDrivesTopsWithoutTheBackend) {
    struct Case {
        bool files, photos;
        std::vector<std::string> tops;
    };
    const std::vector<Case> cases = {{true, true, {"Inbox", "Outbox", "Photos"}},
                                     {true, false, {"Inbox", "Outbox"}},
                                     {false, true, {"Photos"}},
                                     {false, false, {}}};
    // With the storage offline, a listing that succeeds can only have come from the drive's
    // settings.
    this->setup.takeOffline();
    const auto before = this->backendCalls();
    for (const auto& c : cases) {
        arvex::PhoneDrives::save({this->drive(c.files, c.photos)});
        auto result = this->enumerate(fileprovider::rootContainer);
        ASSERT_EQ(result.error, nullptr) << describe(result.error);
        // A drive with neither files nor photos still sends one batch, an empty one. The assertion
        // also guards the access to batches[0].
        ASSERT_EQ(result.batches.size(), 1u) << "one call, also when empty";
        std::vector<std::string> listed;
        for (const auto& item : result.batches[0])
            listed.push_back(item->itemIdentifier());
        // Compares vectors, so the order Inbox, Outbox, Photos is part of the promise.
        EXPECT_EQ(listed, c.tops);
    }
    EXPECT_EQ(this->backendCalls(), before);
}

TYPED_TEST(ConformanceTest, AFolderListingLeavesOutHiddenEntries) {
    this->put("Inbox/a.txt");
    this->put("Inbox/.hidden");
    this->put("Inbox/.DS_Store");
    // Makes the folder "sub" as well. The listing must show the folder but not b.txt, since a
    // folder listing does not go deeper.
    this->put("Inbox/sub/b.txt");
    this->put("Inbox/.dir/c.txt");

    auto result = this->enumerate("Inbox");
    ASSERT_EQ(result.error, nullptr) << describe(result.error);
    ASSERT_EQ(result.batches.size(), 1u);
    EXPECT_THAT(result.identifiers(), UnorderedElementsAre("Inbox/a.txt", "Inbox/sub"));
    EXPECT_FALSE(this->extension->snapshots()->latestAnchor()) << "only the working set records";

    // An empty folder is one batch without items, which is different from no batch at all.
    auto empty = this->enumerate("Outbox");
    ASSERT_EQ(empty.batches.size(), 1u);
    EXPECT_THAT(empty.batches[0], IsEmpty());
}

TYPED_TEST(ConformanceTest, TheWorkingSetListsTheWholeDriveAndRecordsASnapshot) {
    this->put("Inbox/a.txt");
    this->put("Inbox/sub/b.txt");
    // The files themselves have ordinary names here; the hidden folder above them is what must
    // keep them out. The same goes for the one in Photos/.thumbs.
    this->put("Outbox/.hidden/x.txt");
    this->put("Photos/IMG_0001.HEIC");
    this->put("Photos/.thumbs/IMG_0001.HEIC.jpg");

    auto result = this->enumerate(fileprovider::workingSet);
    ASSERT_EQ(result.error, nullptr) << describe(result.error);
    const std::set<std::string> expected = {
        "Inbox", "Outbox", "Photos", "Inbox/a.txt", "Inbox/sub", "Inbox/sub/b.txt", "Photos/IMG_0001.HEIC"};
    EXPECT_EQ(result.identifiers(), expected);
    EXPECT_EQ(result.batches.size(), 1u) << "the framework gets it in one call";

    auto anchor = this->extension->snapshots()->latestAnchor();
    ASSERT_TRUE(anchor);
    auto versions = this->extension->snapshots()->versions(*anchor);
    ASSERT_TRUE(versions);
    // All seven paths are recorded, the three tops included. Were the tops left out, a change to
    // one of them could not be seen later.
    EXPECT_EQ(versions->size(), expected.size());
    // The version of a top carries its title and no date, so adding a file to Inbox does not make
    // Inbox itself look changed.
    EXPECT_EQ(versions->at("Inbox"), "-To Pixel");
    // Asking for the current anchor gives the snapshot already recorded and does not make another.
    EXPECT_EQ(this->currentAnchor(), anchor);

    // The hosts take it in pieces as the pages come: the same items, each once, and the same
    // snapshot recorded after the last.
    auto pieces = this->enumerate(fileprovider::workingSet, true);
    ASSERT_EQ(pieces.error, nullptr) << describe(pieces.error);
    EXPECT_EQ(pieces.identifiers(), expected);
    // Adds up the batches, because the set of identifiers would hide an item that was sent twice.
    std::size_t items = 0;
    for (const auto& batch : pieces.batches)
        items += batch.size();
    EXPECT_EQ(items, expected.size());
    EXPECT_GE(pieces.batches.size(), 2u) << "the tops, then what lies below them";
    // The anchor depends on what was listed, not on the way it was sent: the same seven versions
    // give the same anchor.
    EXPECT_EQ(this->extension->snapshots()->latestAnchor(), anchor);
    // A change since makes a new snapshot of everything, the unchanged paths with it.
    this->put("Inbox/new.txt");
    ASSERT_EQ(this->enumerate(fileprovider::workingSet, true).error, nullptr);
    const auto changed = this->extension->snapshots()->latestAnchor();
    ASSERT_TRUE(changed);
    EXPECT_NE(changed, anchor);
    const auto now = this->extension->snapshots()->versions(*changed);
    ASSERT_TRUE(now);
    // Seven paths and the new one. A snapshot holding only the change would make the other seven
    // look deleted at the next comparison.
    EXPECT_EQ(now->size(), expected.size() + 1);
    EXPECT_TRUE(now->count("Inbox/new.txt"));
    EXPECT_EQ(now->at("Inbox/sub/b.txt"), versions->at("Inbox/sub/b.txt"));
    // So does a path gone, though everything listed is as the last snapshot has it.
    fs::remove(this->storage() / "Inbox/new.txt");
    ASSERT_EQ(this->enumerate(fileprovider::workingSet, true).error, nullptr);
    const auto gone = this->extension->snapshots()->latestAnchor();
    ASSERT_TRUE(gone);
    EXPECT_NE(gone, changed);
    // The map is equal to the very first one, as the added file is the only thing that came and
    // went.
    EXPECT_EQ(this->extension->snapshots()->versions(*gone), versions);
}

// Three of the relay's pages: the hosts get every entry once; the framework gets what the storage
// sends at once (the relay's first page, the local folder's whole).
TYPED_TEST(ConformanceTest, AFolderOfSeveralPagesIsListedWholeForTheHosts) {
    // 1200 entries make three pages of the relay: 500, 500 and 200.
    constexpr int files = 1200;
    for (int i = 0; i < files; ++i)
        this->put("Inbox/Big/f-" + std::to_string(i));

    auto whole = this->enumerate("Inbox/Big", true);
    ASSERT_EQ(whole.error, nullptr) << describe(whole.error);
    ASSERT_EQ(whole.batches.size(), 1u);
    // The size of the batch shows that nothing is missing, and the number of different identifiers
    // below shows that nothing came twice.
    EXPECT_EQ(whole.batches[0].size(), static_cast<std::size_t>(files)) << "each entry once";
    EXPECT_EQ(whole.identifiers().size(), static_cast<std::size_t>(files));
    EXPECT_THAT(whole.partial, IsEmpty());

    auto framework = this->enumerate("Inbox/Big");
    ASSERT_EQ(framework.error, nullptr) << describe(framework.error);
    // The router hands the framework the relay's first page of 500, while the local folder has no
    // pages and gives all 1200.
    const auto firstPage = std::string(TypeParam::label) == "router" ? 500u : static_cast<std::size_t>(files);
    EXPECT_EQ(framework.identifiers().size(), firstPage);
    if (firstPage < files) {
        // A listing cut short must be reported as partial under the identifier of the folder.
        // Otherwise the 700 entries left out could be taken for deleted.
        EXPECT_EQ(framework.partial, std::vector<fileprovider::ItemIdentifier>{"Inbox/Big"});
    }
}

TYPED_TEST(ConformanceTest, ChangesOnThePhoneAreReportedAgainstTheSnapshot) {
    this->put("Inbox/a.txt", "one");
    this->put("Inbox/keep.txt", "same");
    // Sets fixed times, so both versions are known before the first snapshot and do not depend on
    // how fast the test runs.
    this->setModified("Inbox/a.txt", 1714557600);
    this->setModified("Inbox/keep.txt", 1714557600);

    // Nothing changed: neither call, and the anchor given comes back.
    auto anchor = this->enumerateWorkingSet();
    auto quiet = this->changes(anchor);
    ASSERT_EQ(quiet.error, nullptr) << describe(quiet.error);
    EXPECT_THAT(quiet.updates, IsEmpty());
    EXPECT_THAT(quiet.deletions, IsEmpty());
    // With nothing changed the caller keeps its anchor, so the next request compares with the same
    // snapshot.
    EXPECT_EQ(quiet.anchor, anchor);

    // Only the modification time changed.
    this->setModified("Inbox/a.txt", 1714561200);
    auto touched = this->changes(anchor);
    ASSERT_EQ(touched.error, nullptr) << describe(touched.error);
    EXPECT_THAT(touched.updated(), UnorderedElementsAre("Inbox/a.txt"));
    EXPECT_THAT(touched.deletions, IsEmpty());
    ASSERT_TRUE(touched.anchor);
    // Reporting changes also records the new state. The anchor handed out must belong to that
    // snapshot, or the next request would find its anchor expired.
    EXPECT_EQ(touched.anchor, this->extension->snapshots()->latestAnchor());
    // What it recorded holds the unchanged items as well: listing the drive anew gives its anchor.
    EXPECT_EQ(*touched.anchor, this->enumerateWorkingSet());

    // Renamed on the phone: the new path is an update, the old one a deletion.
    fs::rename(this->storage() / "Inbox/a.txt", this->storage() / "Inbox/b.txt");
    // Goes on from the anchor of the last answer. With the first one the comparison would start
    // from the state before the time was changed.
    auto renamed = this->changes(*touched.anchor);
    ASSERT_EQ(renamed.error, nullptr) << describe(renamed.error);
    EXPECT_THAT(renamed.updated(), UnorderedElementsAre("Inbox/b.txt"));
    EXPECT_THAT(renamed.deleted(), UnorderedElementsAre("Inbox/a.txt"));
    ASSERT_EQ(renamed.updates.size(), 1u) << "one call with all updates";
    ASSERT_EQ(renamed.deletions.size(), 1u) << "one call with all deletions";
}

TYPED_TEST(ConformanceTest, ChangesAnsweredWithoutTheBackendComeAtOnce) {
    auto anchor = this->enumerateWorkingSet();
    const auto before = this->backendCalls();

    struct Case {
        fileprovider::ItemIdentifier container;
        fileprovider::SyncAnchor anchor;
        std::optional<FileProviderError> error;
    };
    // Sixty-four zeros name no recorded snapshot, and the other bytes are not even valid text;
    // both must end as an expired anchor and not as a crash. Root and folders keep no snapshots,
    // so they report no changes and return whatever anchor they got, even "any anchor".
    const std::vector<Case> cases = {
        {fileprovider::workingSet, std::string(64, '0'), fpError(FileProviderError::syncAnchorExpired)},
        {fileprovider::workingSet, "\xff\xfe not text", fpError(FileProviderError::syncAnchorExpired)},
        {fileprovider::rootContainer, anchor, std::nullopt},
        {"Inbox", "any anchor", std::nullopt},
    };
    for (const auto& c : cases) {
        auto observer = std::make_shared<TestObserver>();
        this->extension->enumerator(c.container, {})->enumerateChanges(observer, c.anchor);
        // Reads the result without waiting: an answer that needs no backend must be there when the
        // call returns.
        auto result = observer->now();
        EXPECT_EQ(result.finishes, 1) << c.container;
        EXPECT_EQ(providerError(result.error), c.error) << c.container;
        if (!c.error) {
            EXPECT_EQ(result.anchor, c.anchor) << c.container;
        }
        EXPECT_THAT(result.updates, IsEmpty());
    }
    EXPECT_EQ(this->backendCalls(), before);
}

TYPED_TEST(ConformanceTest, TheCurrentAnchorOfANeverEnumeratedDomainListsTheDrive) {
    this->put("Inbox/a.txt");
    EXPECT_FALSE(this->extension->snapshots()->latestAnchor());

    // With no snapshot recorded, asking for the anchor has to list the drive and record one. An
    // empty answer would leave the framework with nothing to ask for changes against.
    auto anchor = this->currentAnchor();
    ASSERT_TRUE(anchor);
    EXPECT_EQ(anchor, this->extension->snapshots()->latestAnchor());
    auto versions = this->extension->snapshots()->versions(*anchor);
    ASSERT_TRUE(versions);
    EXPECT_TRUE(versions->contains("Inbox/a.txt"));
    // The anchor is computed from the recorded versions, so computing it anew from the stored map
    // must give the same value. This shows that the map was stored completely.
    EXPECT_EQ(Snapshots::anchor(*versions), *anchor);

    EXPECT_EQ(this->currentAnchor("Inbox"), std::nullopt) << "only the working set has anchors";
}

// ---- Contents ----------------------------------------------------------------------------------

TYPED_TEST(ConformanceTest, FetchingContentsHandsOverACopyAndTheItem) {
    this->put("Inbox/report.pdf", "hello");
    auto fetched = this->fetch("Inbox/report.pdf");
    ASSERT_EQ(fetched.error, nullptr) << describe(fetched.error);
    ASSERT_TRUE(fetched.file);
    EXPECT_EQ(readFile(*fetched.file), "hello");
    EXPECT_EQ(fetched.item->itemIdentifier(), "Inbox/report.pdf");
    EXPECT_EQ(fetched.item->documentSize(), 5);
    // The file handed over belongs to the caller. Removing it also proves that it is a copy: were
    // it the stored file itself, the read below would fail.
    fs::remove(*fetched.file);
    EXPECT_EQ(this->read("Inbox/report.pdf"), "hello") << "the original stays";
}

TYPED_TEST(ConformanceTest, ANewFileNeverOverwritesOneWithTheSameNameInAnyCase) {
    // Differs from the new name in case only. On a storage that ignores case, writing "report.pdf"
    // would replace this file.
    this->put("Inbox/REPORT.PDF", "old");
    auto source = World::get().dir() / "report-source.pdf";
    writeFile(source, "new");

    auto created = this->create("Inbox", "report.pdf", std::nullopt, source);
    ASSERT_EQ(created.error, nullptr) << describe(created.error);
    // The number goes before the extension, after a space, and counting starts at 2. The name
    // keeps the case that was asked for, not that of the file in the way.
    EXPECT_EQ(created.item->filename(), "report 2.pdf");
    EXPECT_EQ(created.item->itemIdentifier(), "Inbox/report 2.pdf");
    // No fetch and no pending fields: what the framework holds already matches the stored file,
    // apart from the name it learns from the item.
    EXPECT_FALSE(created.shouldFetch);
    EXPECT_EQ(created.pendingFields, 0u);
    EXPECT_EQ(this->read("Inbox/REPORT.PDF"), "old");
    EXPECT_EQ(this->read("Inbox/report 2.pdf"), "new");
    EXPECT_TRUE(fs::exists(source)) << "the framework's file is left alone";
}

// Requests running at once choose names one after the other: none takes a name another one
// is writing to.
TYPED_TEST(ConformanceTest, CreatesOfOneNameAtOnceKeepEveryFile) {
    constexpr int creates = 8;
    // Sized once before any handler is taken from it, so no recorder moves while a request may
    // still report to it.
    std::vector<Recorder<std::shared_ptr<fileprovider::Item>, uint32_t, bool, std::exception_ptr>> done(creates);
    std::vector<std::shared_ptr<platform::Progress>> progresses;
    for (int i = 0; i < creates; ++i) {
        auto source = World::get().dir() / (std::string(TypeParam::label) + "-same-" + std::to_string(i));
        writeFile(source, "bytes of create " + std::to_string(i));
        // The call returns before the request is done, so all eight can be under way together. The
        // progress objects are kept to the end, so none of them goes away while its request runs.
        progresses.push_back(this->extension->createItem(std::make_shared<TestItem>("Inbox", "same.bin"), 0, source, 0,
                                                         {}, done[i].handler()));
    }
    std::set<std::string> names;
    for (int i = 0; i < creates; ++i) {
        // Takes the results in the order of the requests, which may finish in any other. The item
        // tells which name request i was given.
        auto [item, fields, fetch, error] = done[i].first();
        ASSERT_EQ(error, nullptr) << describe(error);
        EXPECT_TRUE(names.insert(item->filename()).second) << item->filename() << " was handed out twice";
        // Different names alone are not enough: each file must hold the bytes of its own request,
        // or two of them have written to the same place.
        EXPECT_EQ(this->read("Inbox/" + item->filename()), "bytes of create " + std::to_string(i));
    }
    EXPECT_EQ(names.size(), static_cast<std::size_t>(creates));
}

// The relay lists 500 entries at a time: a clash with a name it left out must still be seen.
TYPED_TEST(ConformanceTest, ANewFileNeverOverwritesANameBeyondOneListingPage) {
    this->put("Inbox/big/report.txt", "kept");
    // With report.txt this makes 600 entries, a hundred more than one page holds. A search that
    // sees only the first page could take one of the names left out for free and write over it.
    for (int n = 2; n <= 600; ++n)
        this->put("Inbox/big/report " + std::to_string(n) + ".txt", "kept");
    auto source = World::get().dir() / (std::string(TypeParam::label) + "-big-source.txt");
    writeFile(source, "new");

    auto created = this->create("Inbox/big", "report.txt", std::nullopt, source);
    ASSERT_EQ(created.error, nullptr) << describe(created.error);
    // The numbers 2 to 600 are taken, so 601 is the first free one.
    EXPECT_EQ(created.item->filename(), "report 601.txt");
    EXPECT_EQ(this->read("Inbox/big/report 601.txt"), "new");
    // Reads every file again, as an overwritten one would not change the number of files. It stops
    // at the first damaged file.
    for (int n = 2; n <= 600; ++n)
        ASSERT_EQ(this->read("Inbox/big/report " + std::to_string(n) + ".txt"), "kept") << n;
}

TYPED_TEST(ConformanceTest, ANewFileWithoutContentsIsEmptyAndLeavesNoTemporaryFile) {
    // Counted before the call, since creating an empty file may need a temporary one to send. The
    // comparison at the end shows that none stays behind.
    const auto temporaryBefore = fileCount(World::get().temporary());
    auto created = this->create("Outbox", "notes.txt");
    ASSERT_EQ(created.error, nullptr) << describe(created.error);
    EXPECT_EQ(created.item->documentSize(), 0);
    // Checked before the size, because file_size throws for a file that does not exist.
    ASSERT_TRUE(this->exists("Outbox/notes.txt"));
    EXPECT_EQ(fs::file_size(this->storage() / "Outbox/notes.txt"), 0u);
    EXPECT_EQ(fileCount(World::get().temporary()), temporaryBefore);
}

TYPED_TEST(ConformanceTest, NewFoldersAreMadeBelowInboxAndOutbox) {
    auto created = this->create("Inbox", "docs", platform::ContentType::folder());
    ASSERT_EQ(created.error, nullptr) << describe(created.error);
    EXPECT_TRUE(fs::is_directory(this->storage() / "Inbox/docs"));
    EXPECT_EQ(created.item->contentType(), platform::ContentType::folder());

    // The parent was made a moment ago and appears in no listing yet, so its identifier must be
    // usable at once.
    auto nested = this->create("Inbox/docs", "a.txt");
    ASSERT_EQ(nested.error, nullptr) << describe(nested.error);
    EXPECT_EQ(nested.item->itemIdentifier(), "Inbox/docs/a.txt");
}

TYPED_TEST(ConformanceTest, CreationsTheDriveDoesNotAllowAreRefusedBeforeTheBackend) {
    // Makes the hidden parent exist, so the refusal further down follows from the rule on hidden
    // paths and not from a missing folder.
    this->put("Inbox/.hidden/keep.txt");
    this->put("Outbox/keep.txt");
    struct Case {
        fileprovider::ItemIdentifier parent;
        std::string name;
        std::optional<platform::ContentType> type;
        FileProviderError error;
    };
    // Names that could lead out of the folder or that name no entry all get this error: a slash,
    // "..", ".", a zero byte and the empty name. With "../Outbox/keep.txt" a plain joining of
    // paths would reach an existing file of another folder.
    const auto invalidName = cocoaError(FileProviderError::fileWriteInvalidFileName);
    const std::vector<Case> cases = {
        {"Inbox", ".DS_Store", std::nullopt, fpError(FileProviderError::excludedFromSync)},
        {"Inbox", ".config", platform::ContentType::folder(), fpError(FileProviderError::excludedFromSync)},
        {"Photos", "a.jpg", std::nullopt, cocoaError(FileProviderError::fileWriteNoPermission)},
        {fileprovider::rootContainer, "a.txt", std::nullopt, cocoaError(FileProviderError::fileWriteNoPermission)},
        {fileprovider::rootContainer, "Inbox", platform::ContentType::folder(),
         cocoaError(FileProviderError::fileWriteNoPermission)},
        {"Inbox/.hidden", "a.txt", std::nullopt, cocoaError(FileProviderError::fileWriteNoPermission)},
        {"Inbox", "Tool.app", platform::ContentType::fromFilenameExtension("app"),
         cocoaError(FileProviderError::featureUnsupported)},
        {"Inbox", "a/b", std::nullopt, invalidName},
        {"Inbox", "../Outbox/keep.txt", std::nullopt, invalidName},
        {"Inbox", "..", platform::ContentType::folder(), invalidName},
        {"Inbox", ".", std::nullopt, invalidName},
        {"Inbox", std::string("a\0b", 3), std::nullopt, invalidName},
        {"Inbox", "", std::nullopt, invalidName},
    };
    // Case 6 is "Tool.app". If its type were unknown here, the case would ask for an ordinary file
    // and no longer test the rule on packages.
    ASSERT_TRUE(cases[6].type) << "the desktop knows no package type";

    const auto before = this->backendCalls();
    const auto filesBefore = fileCount(this->storage());
    for (const auto& c : cases) {
        // Passes mayAlreadyExist on purpose of the rules: some of these targets exist, and the
        // refusal has to come before the existing item could be handed back.
        auto created = this->create(c.parent, c.name, c.type, std::nullopt, fileprovider::mayAlreadyExist);
        EXPECT_EQ(providerError(created.error), c.error) << c.parent << " / " << c.name;
        EXPECT_EQ(created.item, nullptr);
    }
    EXPECT_EQ(this->backendCalls(), before);
    // Together with the count of calls this shows that nothing was written, not even a folder or
    // file that was removed from the reply.
    EXPECT_EQ(fileCount(this->storage()), filesBefore);
    EXPECT_EQ(this->read("Outbox/keep.txt"), "data");
}

// The kind decides: a folder meets a folder or a file meets a file, and the existing item comes
// back; when the kinds differ, a new item gets a numbered name as if the option had not been
// given.
TYPED_TEST(ConformanceTest, MayAlreadyExistReturnsAnItemOfTheSameKindOnly) {
    fs::create_directories(this->storage() / "Inbox/docs");
    this->put("Inbox/notes", "a file");
    this->put("Inbox/a.txt", "old");
    auto source = World::get().dir() / "a-source.txt";
    writeFile(source, "new");

    // A folder where a folder is: the existing one, nothing made.
    auto folder =
        this->create("Inbox", "docs", platform::ContentType::folder(), std::nullopt, fileprovider::mayAlreadyExist);
    ASSERT_EQ(folder.error, nullptr) << describe(folder.error);
    EXPECT_EQ(folder.item->itemIdentifier(), "Inbox/docs");
    EXPECT_FALSE(folder.shouldFetch);
    // "docs 2" is the name a second folder would have received.
    EXPECT_FALSE(this->exists("Inbox/docs 2"));

    // A folder where a file is: a new folder under another name.
    auto other =
        this->create("Inbox", "notes", platform::ContentType::folder(), std::nullopt, fileprovider::mayAlreadyExist);
    ASSERT_EQ(other.error, nullptr) << describe(other.error);
    EXPECT_EQ(other.item->itemIdentifier(), "Inbox/notes 2");
    EXPECT_TRUE(fs::is_directory(this->storage() / "Inbox/notes 2"));

    // A file where a file is: the existing one, to be fetched, nothing uploaded.
    auto file = this->create("Inbox", "a.txt", std::nullopt, source, fileprovider::mayAlreadyExist);
    ASSERT_EQ(file.error, nullptr) << describe(file.error);
    EXPECT_EQ(file.item->itemIdentifier(), "Inbox/a.txt");
    // The stored contents may differ from those the framework holds, so it is told to fetch them.
    // For the folder above there is nothing to fetch.
    EXPECT_TRUE(file.shouldFetch);
    EXPECT_EQ(this->read("Inbox/a.txt"), "old");
    EXPECT_FALSE(this->exists("Inbox/a 2.txt"));
}

TYPED_TEST(ConformanceTest, ModificationsAreLimitedToNewContentsWhereTheDriveAllows) {
    this->put("Inbox/a.txt", "old");
    this->put("Photos/IMG.jpg", "photo");
    auto source = World::get().dir() / "modify-source.txt";
    writeFile(source, "newer");
    using namespace fileprovider;

    struct Case {
        std::string identifier;
        // A set of bits, so one request can ask for several changes at once.
        uint32_t fields;
        bool withContents;
        std::optional<FileProviderError> error;
    };
    // The third case mixes allowed new contents with a rename. It must be refused as a whole:
    // writing the contents and then reporting an error would leave a change the framework knows
    // nothing of.
    const std::vector<Case> refused = {
        {"Inbox/a.txt", filenameField, false, cocoaError(FileProviderError::featureUnsupported)},
        {"Inbox/a.txt", parentItemIdentifierField, false, cocoaError(FileProviderError::featureUnsupported)},
        {"Inbox/a.txt", contentsField | filenameField, true, cocoaError(FileProviderError::featureUnsupported)},
        {"Photos/IMG.jpg", contentsField, true, cocoaError(FileProviderError::fileWriteNoPermission)},
    };
    for (const auto& c : refused) {
        auto changed = this->modify(c.identifier, c.fields, c.withContents ? std::optional(source) : std::nullopt);
        EXPECT_EQ(providerError(changed.error), c.error) << c.identifier << " fields " << c.fields;
    }
    EXPECT_EQ(this->read("Inbox/a.txt"), "old");
    EXPECT_EQ(this->read("Photos/IMG.jpg"), "photo");

    // Dates alone are accepted anywhere and write nothing, even with a file at hand.
    auto dated = this->modify("Photos/IMG.jpg", contentModificationDateField | creationDateField, source);
    ASSERT_EQ(dated.error, nullptr) << describe(dated.error);
    EXPECT_EQ(dated.item->itemIdentifier(), "Photos/IMG.jpg");
    EXPECT_EQ(this->read("Photos/IMG.jpg"), "photo");

    auto replaced = this->modify("Inbox/a.txt", contentsField, source);
    ASSERT_EQ(replaced.error, nullptr) << describe(replaced.error);
    EXPECT_EQ(this->read("Inbox/a.txt"), "newer");
    // "newer" has five characters and "old" three, so the item must have been read after the
    // upload.
    EXPECT_EQ(replaced.item->documentSize(), 5);
    EXPECT_FALSE(replaced.shouldFetch);
}

TYPED_TEST(ConformanceTest, DeletionsOutsideInboxAndOutboxItemsAreRefused) {
    this->put("Inbox/a.txt");
    this->put("Photos/IMG.jpg");
    const auto filesBefore = fileCount(this->storage());
    // "Inbox/", "/Inbox" and "Inbox//" are other spellings of a top. If they were tidied up or
    // passed on as they are, the deletion could hit the whole Inbox, so they are refused like the
    // top itself.
    for (const std::string& identifier :
         std::vector<std::string>{"Inbox", "Outbox", "Photos", fileprovider::rootContainer, "Photos/IMG.jpg", "Inbox/",
                                  "/Inbox", "Inbox//", "Inbox/.hidden"}) {
        EXPECT_EQ(providerError(this->remove(identifier)), cocoaError(FileProviderError::fileWriteNoPermission))
            << identifier;
    }
    EXPECT_EQ(fileCount(this->storage()), filesBefore);
    EXPECT_TRUE(this->exists("Inbox/a.txt"));
}

TYPED_TEST(ConformanceTest, DeletingAFolderRemovesItAndForgetsEveryPathBelowIt) {
    this->put("Outbox/dir/a.txt");
    this->put("Outbox/dir/sub/b.txt");
    // Begins with the same letters as "Outbox/dir" but does not lie below it. A comparison of
    // prefixes without the slash would drop it from the snapshot too.
    this->put("Outbox/dirt.txt");
    auto anchor = this->enumerateWorkingSet();
    // Makes sure that the deepest path is recorded at first; otherwise its absence later would
    // prove nothing.
    ASSERT_TRUE(this->extension->snapshots()->versions(anchor)->contains("Outbox/dir/sub/b.txt"));

    ASSERT_EQ(this->remove("Outbox/dir"), nullptr);
    EXPECT_FALSE(this->exists("Outbox/dir"));
    EXPECT_TRUE(this->exists("Outbox/dirt.txt"));

    // Looks under the old anchor again: the deletion changes the recorded snapshot in place, so a
    // framework still holding that anchor is not told of its own deletion.
    auto versions = *this->extension->snapshots()->versions(anchor);
    for (const auto& gone : {"Outbox/dir", "Outbox/dir/a.txt", "Outbox/dir/sub", "Outbox/dir/sub/b.txt"}) {
        EXPECT_FALSE(versions.contains(gone)) << gone;
    }
    EXPECT_TRUE(versions.contains("Outbox/dirt.txt"));

    // Already gone counts as deleted.
    EXPECT_EQ(this->remove("Outbox/dir"), nullptr);
}

TYPED_TEST(ConformanceTest, TheExtensionsOwnChangesAreNotReportedBack) {
    this->put("Inbox/a.txt", "old");
    this->put("Inbox/old.txt");
    auto anchor = this->enumerateWorkingSet();
    auto source = World::get().dir() / "own-source.txt";
    writeFile(source, "changed contents");

    ASSERT_EQ(this->create("Inbox", "new.txt", std::nullopt, source).error, nullptr);
    ASSERT_EQ(this->create("Outbox", "made", platform::ContentType::folder()).error, nullptr);
    ASSERT_EQ(this->modify("Inbox/a.txt", fileprovider::contentsField, source).error, nullptr);
    ASSERT_EQ(this->remove("Inbox/old.txt"), nullptr);

    // Asks with the anchor from before the four changes. Nothing is reported because each change
    // was entered in the snapshot as it was made.
    auto result = this->changes(anchor);
    ASSERT_EQ(result.error, nullptr) << describe(result.error);
    EXPECT_THAT(result.updated(), IsEmpty());
    EXPECT_THAT(result.deleted(), IsEmpty());

    // Someone else's change still shows.
    this->put("Outbox/theirs.txt");
    // Starts from the anchor of the quiet answer. The entries for the extension's own changes must
    // not hide a file that came from elsewhere.
    auto theirs = this->changes(*result.anchor);
    EXPECT_THAT(theirs.updated(), ElementsAre("Outbox/theirs.txt"));
}

// ---- Thumbnails --------------------------------------------------------------------------------

TYPED_TEST(ConformanceTest, ThumbnailsComeFromThePhonesThumbsFolderForPhotosOnly) {
    // The thumbnail's name is the whole file name with ".jpg" added: "IMG_0001.HEIC" becomes
    // "IMG_0001.HEIC.jpg" in Photos/.thumbs. Only photos directly in Photos have one; those in
    // subfolders do not.
    this->put("Photos/IMG_0001.HEIC", "photo");
    this->put("Photos/.thumbs/IMG_0001.HEIC.jpg", "JPEG-1");
    this->put("Photos/IMG_0002.HEIC", "photo without thumbnail");
    // Where a careless mapping would look for the others:
    this->put("Photos/sub/a.jpg");
    this->put("Photos/.thumbs/sub/a.jpg.jpg", "wrong");
    this->put("Inbox/a.jpg");
    this->put("Photos/.thumbs/a.jpg.jpg", "wrong");
    this->put("Photos/.thumbs/.hidden.jpg.jpg", "wrong");
    const auto temporaryBefore = fileCount(World::get().temporary());

    const std::vector<std::string> identifiers = {"Photos/IMG_0001.HEIC", "Photos/sub/a.jpg", "Inbox/a.jpg",
                                                  "Photos/.hidden.jpg", "Photos/IMG_0002.HEIC"};
    auto t = this->startThumbnails(identifiers);
    // Waits for the end of the whole request. A photo without a thumbnail is no reason for it to
    // fail.
    EXPECT_EQ(std::get<0>(t->done.first()), nullptr);
    // One call for each identifier, also for those without an image, so the caller is not left
    // waiting for any of them.
    ASSERT_EQ(t->perItem.count(), identifiers.size());

    std::map<std::string, std::optional<std::string>> images;
    for (const auto& [identifier, data, error] : t->perItem.calls()) {
        // A missing thumbnail is reported as no data and no error, the same for a path that cannot
        // have one and for a photo whose thumbnail is not there.
        EXPECT_EQ(error, nullptr);
        images[identifier] = data;
    }
    const std::map<std::string, std::optional<std::string>> expected = {{"Photos/IMG_0001.HEIC", "JPEG-1"},
                                                                        {"Photos/sub/a.jpg", std::nullopt},
                                                                        {"Inbox/a.jpg", std::nullopt},
                                                                        {"Photos/.hidden.jpg", std::nullopt},
                                                                        {"Photos/IMG_0002.HEIC", std::nullopt}};
    EXPECT_EQ(images, expected);
    EXPECT_EQ(fileCount(World::get().temporary()), temporaryBefore) << "fetched thumbnails are removed";

    // Only the router goes through the simulator, where the calls can be seen. Two of the five
    // identifiers may cause a read; for the others the answer follows from the path, and asking
    // would cost a useless request.
    if constexpr (std::is_same_v<TypeParam, RouterSetup>) {
        std::vector<std::string> asked;
        for (const auto& call : World::get().sim().toolCalls("fs_read"))
            asked.push_back(call.arguments.at("path"));
        EXPECT_THAT(asked, UnorderedElementsAre("Zinth/Photos/.thumbs/IMG_0001.HEIC.jpg",
                                                "Zinth/Photos/.thumbs/IMG_0002.HEIC.jpg"));
    }
}

TYPED_TEST(ConformanceTest, ThumbnailsOfADomainWithoutADriveFailWithoutPerItemCalls) {
    arvex::PhoneDrives::save({});
    auto t = this->startThumbnails({"Photos/IMG_0001.HEIC"});
    // Without a drive the request fails as a whole through its final handler. Calls for single
    // items would suggest that the photos had been looked up.
    EXPECT_EQ(providerError(std::get<0>(t->done.first())), fpError(FileProviderError::noSuchItem));
    EXPECT_EQ(t->perItem.count(), 0u);
}

} // namespace
} // namespace extensiontest
