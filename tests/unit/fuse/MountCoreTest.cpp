// The mount's core against a fake extension: a drive costs one working-set enumeration, a
// working set that may be cut short never hides a file, failures arrive as the errno programs
// expect (and the log says what to do), and concurrent opens share one download.

#include "FakeItem.hpp"

#include "host/fuse/ChangePoller.hpp"
#include "host/fuse/KeptListing.hpp"
#include "host/fuse/MountCore.hpp"

#include "fileprovider/FileProviderError.hpp"
#include "platform/CancellationError.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fileprovider::FileProviderError;
using fileprovider::ItemIdentifier;
using fusetest::file;
using fusetest::folder;
using zinth::fuse::DirEntry;
using zinth::fuse::MetadataCache;
using zinth::fuse::MountCore;
using zinth::fuse::NodeInfo;

using Items = std::vector<std::shared_ptr<fileprovider::Item>>;

// A folder that carries allowsWriting. Creating a file in one without it is answered EROFS, as the
// tests with Photos expect.
std::shared_ptr<fileprovider::Item> writableFolder(const std::string& path) {
    return std::make_shared<fusetest::FakeItem>(path, true, 0,
                                                fileprovider::allowsReading | fileprovider::allowsWriting);
}

// The whole file as bytes; a file that cannot be opened gives an empty string.
std::string contentsOf(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What a handle reads: the staged copy, or the cached contents.
std::string contentsOf(MountCore& core, const MountCore::OpenFile& file) {
    // A handle without a staged copy reads the downloaded contents, which its pin holds.
    if (!file.staged) return contentsOf(file.pin->path());
    // The descriptor is asked for anew on each call, because a write made during an upload may
    // have moved the staged file to a new generation.
    const int fd = core.readDescriptor(*file.staged);
    std::string text;
    char buffer[4096];
    // The length read so far is also the next offset, so the descriptor's own position plays no
    // part. The loop ends at the end of the file (0) or on an error (-1).
    for (ssize_t got; (got = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0;)
        text.append(buffer, static_cast<size_t>(got));
    return text;
}

// As the kernel's writes arrive through the adapter.
void append(MountCore& core, const MountCore::OpenFile& file, const std::string& text) {
    // The end is measured by reading the contents first, so two threads must not append to the
    // same file at once. A failed assertion below leaves this helper, not the calling test.
    const auto end = static_cast<off_t>(contentsOf(core, file).size());
    ASSERT_EQ(core.write(*file.staged, text.data(), text.size(), end), static_cast<ssize_t>(text.size()));
}

// Answers from a fixed tree; counts what it is asked; fails everything with `failure` when set.
class FakeExtension : public fileprovider::ReplicatedExtension {
  public:
    // A container with no entry here lists as empty, because the enumerator looks it up with
    // operator[]. Tests change entries between calls to say what the phone holds from then on.
    std::map<ItemIdentifier, Items> listings; // container → items (workingSet: the whole drive)
    std::vector<ItemIdentifier> partialTops;  // what the working set says it cut short
    // Changes since an anchor: what the next enumerateChanges reports, and the anchor it gives.
    // An anchor other than `anchor` is expired.
    fileprovider::SyncAnchor anchor = "a0";
    // Handed out once: the enumerator empties this and `deleted` as it reports them, so a second
    // poll does not repeat a change.
    Items updated;
    std::vector<ItemIdentifier> deleted;
    // Fails fetches, change enumerations and listings other than the root's. Creates, changes and
    // deletes have their own `changeFailure`.
    std::exception_ptr failure;
    // Where fetched contents are written before their path is handed to the mount; the fixture's
    // own folder.
    fs::path scratch;
    // Guards `enumerations`, `changes` and `current`, which the mount's threads write while a test
    // reads them. It is not recursive, so completions are called after it is let go.
    std::mutex mutex;
    // How often each container's listing was begun; enumerateChanges counts under the key
    // "changes".
    std::map<ItemIdentifier, int> enumerations;
    std::atomic<int> fetches{0};
    // While valid, it holds a fetch back before the fetch looks at `failure` or at a cancellation,
    // so a test can bring about either while the download is under way.
    std::shared_future<void> fetchGate;
    std::shared_future<void> workingSetGate;                        // holds the working set back while valid
    Items workingSetFirst;                                          // handed on before the gate, as a first page
    std::map<ItemIdentifier, std::shared_future<void>> folderGates; // hold a folder's listing back
    std::atomic<int> workingSetTaken{0}; // batches of the working set the mount has returned from

    // Needs the lock even though it reads: operator[] adds a zero for a container that has not
    // been asked for.
    int enumerated(const ItemIdentifier& container) {
        std::lock_guard lock(mutex);
        return enumerations[container];
    }

    void invalidate() override {}

    // What the phone holds now: the last change made to it, else what the listings show.
    std::shared_ptr<platform::Progress> item(const ItemIdentifier& identifier, fileprovider::Request,
                                             ItemCompletion completion) override {
        std::shared_ptr<fileprovider::Item> found;
        {
            std::lock_guard lock(mutex);
            // What the mount itself created or changed is looked up first, so a listing fixed at
            // the start of a test does not bring back the older item.
            if (auto it = current.find(identifier); it != current.end()) found = it->second;
            for (const auto& [container, items] : listings)
                for (const auto& item : items)
                    if (!found && item->itemIdentifier() == identifier) found = item;
        }
        // An identifier without a slash that neither place holds still gets a folder, so
        // noSuchItem comes just for paths below a top, such as "Inbox/nothing".
        if (!found && identifier.find('/') == std::string::npos) found = folder("");
        if (!found) {
            completion(nullptr,
                       std::make_exception_ptr(FileProviderError::fileProvider(FileProviderError::noSuchItem)));
            return platform::Progress::make(1);
        }
        // The answer is given on the caller's own thread, before the progress object is returned.
        completion(found, nullptr);
        return platform::Progress::make(1);
    }
    // Filled by createItem and modifyItem under `mutex`, and read first by item().
    std::map<ItemIdentifier, std::shared_ptr<fileprovider::Item>> current; // changed by the mount

    // Answers from a thread of its own, so several opens can wait on one download while a test
    // holds it at the gate. In order: gate, failure, cancellation, then the file.
    std::shared_ptr<platform::Progress> fetchContents(const ItemIdentifier& identifier,
                                                      std::optional<fileprovider::ItemVersion>, fileprovider::Request,
                                                      FetchCompletion completion) override {
        auto progress = platform::Progress::make(1);
        // Counted before the thread starts, so a test sees that a download has begun while its
        // gate is still shut.
        const int number = ++fetches;
        std::thread([this, identifier, number, completion, progress] {
            if (fetchGate.valid()) fetchGate.wait();
            if (failure) return completion(std::nullopt, nullptr, failure);
            // Looked at after the gate: a cancellation made during the hold ends the download for
            // everybody waiting on it, which the test of concurrent opens would notice.
            if (progress->isCancelled())
                return completion(std::nullopt, nullptr,
                                  std::make_exception_ptr(FileProviderError::cocoa(FileProviderError::userCancelled)));
            // The number gives each fetch a file of its own, so a second download of an item does
            // not write over the first one's file.
            const auto path = scratch / ("fetched-" + std::to_string(number));
            // The stream is a temporary, closed at the end of this statement, so the file is
            // complete before the completion hands on its path.
            std::ofstream(path) << "contents of " << identifier;
            completion(path, file(identifier), nullptr); // the version the listing gave
        }).detach();
        return progress;
    }

    // Changes, in order: "create Inbox/x: bytes", "modify Inbox/a: bytes", "delete Inbox/b".
    std::vector<std::string> changes;
    // createItem adds the names it gives out too, so creating the same name twice also yields a
    // variant.
    std::set<ItemIdentifier> taken; // names the phone holds that no listing showed
    // createItem and modifyItem refuse with this before they record anything; deleteItem records
    // the deletion first and then reports it.
    std::exception_ptr changeFailure;
    // When valid, a create says it began and waits for the gate before it reads the contents.
    std::shared_future<void> createGate;
    // Set when a create reaches the gate. A promise can be set once, so holdNextCreate() puts a
    // new one here for each hold.
    std::promise<void> createBegan;

    // "(none)" sets a change that came without contents apart from one whose file is empty.
    static std::string bytes(const std::optional<fs::path>& path) {
        if (!path) return "(none)";
        std::ifstream in(*path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // The contents are read after the gate and not when the call arrives. A staged file altered
    // during the hold would therefore show in the recorded bytes, which is how the tests check
    // that an upload keeps to one version.
    std::shared_ptr<platform::Progress> createItem(std::shared_ptr<fileprovider::Item> item, uint32_t,
                                                   std::optional<fs::path> contents, uint32_t, fileprovider::Request,
                                                   ChangeCompletion completion) override {
        // A copy of the gate is waited on, because letGo() clears the member while this call is
        // still held.
        if (auto gate = createGate; gate.valid()) {
            createBegan.set_value();
            gate.wait();
        }
        // Comes after the gate, so a test can hold an upload that is bound to fail.
        if (changeFailure) {
            completion(nullptr, 0, false, changeFailure);
            return platform::Progress::make(1);
        }
        const bool isFolder = item->contentType() == platform::ContentType::folder();
        // Like the drive extension: a name the phone holds gets a free variant, never replaced.
        auto identifier = item->parentItemIdentifier() + "/" + item->filename();
        // With "Inbox/clash" already taken, the first insert fails, the identifier becomes
        // "Inbox/clash 2", and that is what is recorded, kept in `taken` and returned. One variant
        // is tried, not a series.
        if (!taken.insert(identifier).second) taken.insert(identifier += " 2");
        if (contents && !fs::exists(*contents)) {
            // Like the drive extension, whose upload opens the file it is given.
            completion(nullptr, 0, false,
                       std::make_exception_ptr(FileProviderError::cocoa(FileProviderError::fileReadUnknown)));
            return platform::Progress::make(1);
        }
        const auto text = bytes(contents);
        {
            std::lock_guard lock(mutex);
            changes.push_back("create " + identifier + ": " + (isFolder ? "folder" : text));
        }
        // The item returned may have another name than the one asked for; the mount has to show
        // the file under this one. Its size is the length of the bytes read.
        auto created = std::make_shared<fusetest::FakeItem>(identifier, isFolder, static_cast<int64_t>(text.size()),
                                                            fileprovider::allowsReading | fileprovider::allowsWriting);
        {
            std::lock_guard lock(mutex);
            current[identifier] = created;
        }
        completion(created, 0, false, nullptr);
        return platform::Progress::make(1);
    }
    std::shared_ptr<platform::Progress> modifyItem(std::shared_ptr<fileprovider::Item> item, fileprovider::ItemVersion,
                                                   uint32_t fields, std::optional<fs::path> contents, uint32_t,
                                                   fileprovider::Request, ChangeCompletion completion) override {
        // Accepts a change of contents and nothing else: a call that also sets another field, such
        // as the name, gets featureUnsupported. `changeFailure` goes first when both apply.
        if (changeFailure || fields != fileprovider::contentsField) {
            completion(nullptr, 0, false,
                       changeFailure
                           ? changeFailure
                           : std::make_exception_ptr(FileProviderError::cocoa(FileProviderError::featureUnsupported)));
            return platform::Progress::make(1);
        }
        const auto text = bytes(contents);
        {
            std::lock_guard lock(mutex);
            changes.push_back("modify " + item->itemIdentifier() + ": " + text);
        }
        // The answer has the size of the bytes just read, so the mount's listing can be checked
        // against what was really uploaded.
        auto changed = file(item->itemIdentifier(), static_cast<int64_t>(text.size()));
        {
            std::lock_guard lock(mutex);
            current[item->itemIdentifier()] = changed;
        }
        completion(changed, 0, false, nullptr);
        return platform::Progress::make(1);
    }
    std::shared_ptr<platform::Progress> deleteItem(const ItemIdentifier& identifier, fileprovider::ItemVersion,
                                                   uint32_t, fileprovider::Request,
                                                   DeleteCompletion completion) override {
        {
            std::lock_guard lock(mutex);
            // Recorded even when `changeFailure` then refuses it, so the list shows that a
            // deletion was tried.
            changes.push_back("delete " + identifier);
        }
        // A null exception pointer means success, so the member can be passed on as it is.
        completion(changeFailure);
        return platform::Progress::make(1);
    }

    // Does its work on the thread that calls it and blocks there while a gate is shut. It holds a
    // reference to the extension, which must outlive it.
    class Enumerator : public fileprovider::Enumerator {
      public:
        Enumerator(FakeExtension& owner, ItemIdentifier container) : owner_(owner), container_(std::move(container)) {}
        void invalidate() override {}
        void enumerateItems(std::shared_ptr<fileprovider::EnumerationObserver> observer, fileprovider::Page) override {
            {
                std::lock_guard lock(owner_.mutex);
                // Counted before any gate or failure, so a test can wait for a listing to begin
                // and then decide how it goes on.
                ++owner_.enumerations[container_];
            }
            if (container_ == fileprovider::workingSet && !owner_.workingSetFirst.empty()) {
                observer->didEnumerateItems(owner_.workingSetFirst);
                // Counted after the observer has returned: a mount that holds the page back keeps
                // the number down, and a test can read the hold from it.
                ++owner_.workingSetTaken;
            }
            if (container_ == fileprovider::workingSet && owner_.workingSetGate.valid()) owner_.workingSetGate.wait();
            // Looked up with find() because operator[] would add a gate that is not valid, and
            // waiting on such a future is not allowed.
            if (auto gate = owner_.folderGates.find(container_); gate != owner_.folderGates.end()) gate->second.wait();
            // Like the drive extension: the root's tops need no relay.
            if (owner_.failure && container_ != fileprovider::rootContainer)
                return observer->finishEnumeratingWithError(owner_.failure);
            observer->didEnumerateItems(owner_.listings[container_]);
            if (container_ == fileprovider::workingSet) ++owner_.workingSetTaken;
            // An observer may or may not take notice of a partial listing, hence the cast. The
            // tops cut short are named before the finishing call, which is the last one the
            // observer gets.
            auto* partial = dynamic_cast<fileprovider::PartialListingObserver*>(observer.get());
            if (partial && container_ == fileprovider::workingSet && !owner_.partialTops.empty())
                partial->didListInPart(owner_.partialTops);
            // No next page: the extension's whole answer is in the batches already handed on.
            observer->finishEnumeratingUpToPage(std::nullopt);
        }
        void enumerateChanges(std::shared_ptr<fileprovider::ChangeObserver> observer,
                              fileprovider::SyncAnchor from) override {
            {
                std::lock_guard lock(owner_.mutex);
                ++owner_.enumerations["changes"];
            }
            if (owner_.failure) return observer->finishEnumeratingWithError(owner_.failure);
            // A caller has to present the last anchor it was given. Any other is expired, and the
            // way on from there is a full listing.
            if (from != owner_.anchor)
                return observer->finishEnumeratingWithError(
                    std::make_exception_ptr(FileProviderError::fileProvider(FileProviderError::syncAnchorExpired)));
            if (!owner_.updated.empty()) observer->didUpdateItems(std::exchange(owner_.updated, {}));
            if (!owner_.deleted.empty()) observer->didDeleteItemsWithIdentifiers(std::exchange(owner_.deleted, {}));
            // A successful call moves the anchor, "a0" to "a0+" to "a0++", so a mount that went on
            // asking from its old anchor would be told that it had expired.
            owner_.anchor += "+";
            // The false says that no more changes are waiting behind these.
            observer->finishEnumeratingChangesUpToSyncAnchor(owner_.anchor, false);
        }
        void currentSyncAnchor(std::function<void(std::optional<fileprovider::SyncAnchor>)> completion) override {
            completion(owner_.anchor);
        }

      private:
        FakeExtension& owner_;
        ItemIdentifier container_;
    };

    std::shared_ptr<fileprovider::Enumerator> enumerator(const ItemIdentifier& container,
                                                         fileprovider::Request) override {
        return std::make_shared<Enumerator>(*this, container);
    }
};

// A mount over one fake extension and a temporary folder. A test first sets up the extension and
// then calls start(), since the mount may begin to enumerate from then on. The helpers turn the
// mount's callbacks into return values and give up after ten seconds where they wait, so a lost
// answer fails the test and does not hang it.
class Core : public ::testing::Test {
  protected:
    Core() {
        std::string pattern = (fs::temp_directory_path() / "zinth-core-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        scratch = pattern;
        extension->scratch = scratch;
        // The tops, which the mount can show without the relay. Inbox can be written to; Photos is
        // the folder that the refusals are tested on.
        extension->listings[fileprovider::rootContainer] = {writableFolder("Inbox"), folder("Photos")};
        // The whole drive as one flat list of seven items, with parents before their children.
        // p.jpg keeps the fake item's default capabilities, which do not include writing, so
        // opening it for writing gives EROFS.
        extension->listings[fileprovider::workingSet] = {writableFolder("Inbox"),
                                                         file("Inbox/a"),
                                                         file("Inbox/b"),
                                                         writableFolder("Inbox/sub"),
                                                         file("Inbox/sub/c"),
                                                         folder("Photos"),
                                                         std::make_shared<fusetest::FakeItem>("Photos/p.jpg", false)};
    }
    ~Core() override {
        // The mount goes first: its threads use the cache folder and call back into this fixture,
        // so both must still be there while it shuts down.
        core.reset();
        std::error_code ignored;
        // The form with an error code does not throw on a failed removal, which inside a
        // destructor would end the whole test program.
        fs::remove_all(scratch, ignored);
    }

    // Sets freshFor and cacheFolder over whatever the caller passed; the other settings stand.
    // With listings fresh for an hour, none ages during a test, so each further enumeration has
    // another cause. A second call replaces the mount.
    void start(MountCore::Settings settings = {}) {
        settings.freshFor = std::chrono::seconds(3600);
        settings.cacheFolder = scratch / "cache";
        // The mount asks for the drive list again on later polls, so the list is copied under its
        // lock and a test can change it in between. Any drive gets the same extension, which is
        // why a second drive shows the same files.
        core = std::make_unique<MountCore>(
            settings,
            [this] {
                std::lock_guard lock(drivesMutex);
                return drives;
            },
            [this](const fileprovider::Domain&) {
                return zinth::host::DomainExtensions::Instance{extension, nullptr};
            },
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
    // Goes down from the mount's root one name at a time, as the kernel resolves a path, and may
    // set off listings on the way. Any error gives 0, which is no node's number, so tests compare
    // with 0.
    uint64_t walk(const std::vector<std::string>& names) {
        uint64_t at = MetadataCache::rootIno;
        for (const auto& name : names) {
            auto [node, error] = lookup(at, name);
            if (error) return 0;
            at = node.ino;
        }
        return at;
    }
    // The handle in the answer keeps its contents pinned or its staged copy in use for as long as
    // the test holds on to it.
    std::pair<MountCore::OpenFile, int> open(uint64_t ino, std::stop_token stop = {}) {
        std::promise<std::pair<MountCore::OpenFile, int>> answer;
        core->open(ino, stop, [&](MountCore::OpenFile opened, int error) {
            answer.set_value({std::move(opened), error});
        });
        auto future = answer.get_future();
        if (future.wait_for(10s) != std::future_status::ready) throw std::runtime_error("no answer");
        return future.get();
    }

    // Waits for an answer given through a callback with one errno.
    template <typename Call> int await(Call call) {
        std::promise<int> answer;
        call([&](int error) { answer.set_value(error); });
        auto future = answer.get_future();
        if (future.wait_for(10s) != std::future_status::ready) throw std::runtime_error("no answer");
        return future.get();
    }
    // Does not wait: it relies on the mount answering a create before the call returns. It can,
    // because a new file is staged locally and goes to the phone on its first flush.
    std::pair<MountCore::OpenFile, int> create(uint64_t parent, const std::string& name) {
        std::pair<MountCore::OpenFile, int> result;
        core->create(parent, name, [&](const NodeInfo&, MountCore::OpenFile file, int error) {
            result = {std::move(file), error};
        });
        return result;
    }
    // Opening without `truncate` may have to download the contents before it can answer, hence the
    // wait.
    std::pair<MountCore::OpenFile, int> openForWriting(uint64_t ino, bool truncate = false) {
        std::promise<std::pair<MountCore::OpenFile, int>> answer;
        core->openForWriting(ino, truncate, {}, [&](MountCore::OpenFile opened, int error) {
            answer.set_value({std::move(opened), error});
        });
        auto future = answer.get_future();
        if (future.wait_for(10s) != std::future_status::ready) throw std::runtime_error("no answer");
        return future.get();
    }
    // Close as the last writer: flush, then release.
    int close(const MountCore::OpenFile& file) {
        // The release comes after the flush has answered, in the order the kernel sends them, so
        // the staged copy is still held while it is uploaded.
        const int error = await([&](auto done) { core->flush(file.staged, true, done); });
        core->release(file.staged);
        return error;
    }
    // A copy taken under the extension's lock. Do not call it with that lock held: the mutex is
    // not recursive and the call would block.
    std::vector<std::string> changes() {
        std::lock_guard lock(extension->mutex);
        return extension->changes;
    }
    // Holds the extension's next create at a gate: `began` is ready once it waits there, and
    // letGo() opens the gate.
    struct HeldCreate {
        std::promise<void> gate;
        std::future<void> began;
    };
    // Call it before the flush whose upload is to be held. The promise in the extension is
    // replaced each time, since one can be set, and its future taken, just once.
    HeldCreate holdNextCreate() {
        HeldCreate held;
        extension->createGate = held.gate.get_future().share();
        extension->createBegan = {};
        held.began = extension->createBegan.get_future();
        return held;
    }
    void letGo(HeldCreate& held) {
        // Cleared before the gate opens, so a create that follows at once passes straight through.
        // If it still found the gate it would set `createBegan` a second time, which throws.
        extension->createGate = {};
        held.gate.set_value();
    }

    fs::path scratch;
    std::mutex drivesMutex;
    // Read by the mount from its own threads; once it runs, change this under `drivesMutex`.
    std::vector<MetadataCache::Drive> drives = {{"pixel", "Pixel"}};
    std::shared_ptr<FakeExtension> extension = std::make_shared<FakeExtension>();
    std::unique_ptr<MountCore> core;
    std::mutex logMutex;
    std::string logged;
};

// A time a program set shows wherever the file is shown: in its own attributes and in its
// folder's listing, which is what `ls -l` and readdirplus give.
TEST_F(Core, ATimeSetByAProgramShowsInItsFoldersListingToo) {
    start();
    const auto inbox = walk({"Pixel", "Inbox"}), a = walk({"Pixel", "Inbox", "a"});
    ASSERT_NE(a, 0u);
    const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(978307200));
    std::promise<NodeInfo> set;
    // The answer carries the attributes as they are after the change, so the new time can be
    // checked without another lookup.
    core->setModified(a, when, [&](const NodeInfo& node, int) { set.set_value(node); });
    EXPECT_EQ(set.get_future().get().modified, when);
    std::promise<std::vector<DirEntry>> listed;
    core->list(inbox, [&](std::vector<DirEntry> entries, int) { listed.set_value(std::move(entries)); });
    const auto entries = listed.get_future().get();
    // Matched by inode and not by name, which also shows that the listing gives the file the same
    // number as the walk did.
    const auto entry = std::find_if(entries.begin(), entries.end(), [&](const DirEntry& e) { return e.node.ino == a; });
    ASSERT_NE(entry, entries.end());
    EXPECT_EQ(entry->node.modified, when);
}

// The first walk brings in the working set, and everything after it is answered from there. That
// includes ENOENT for names it does not hold: a complete listing proves a name absent, so no
// folder is enumerated to find out.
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

TEST_F(Core, AFolderAskedForWhileTheWorkingSetIsSlowIsListedOnItsOwn) {
    // The gate keeps the working set from finishing until the test opens it, so answers before
    // that must come from the folders' own listings.
    std::promise<void> release;
    extension->workingSetGate = release.get_future().share();
    extension->listings["Inbox"] = {file("Inbox/a"), file("Inbox/b"), writableFolder("Inbox/sub")};
    extension->listings["Inbox/sub"] = {file("Inbox/sub/c")}; // as the working set has it
    start();
    // Answered while the working set is still held back.
    EXPECT_NE(walk({"Pixel", "Inbox", "a"}), 0u);
    // Inbox's own listing is complete, so it can deny a name although the rest of the drive is
    // still unknown.
    EXPECT_EQ(lookup(walk({"Pixel", "Inbox"}), "missing").second, ENOENT);
    EXPECT_EQ(extension->enumerated("Inbox"), 1);
    // A walk goes on into the subfolders: they are listed ahead, not one after another as it
    // reaches them.
    for (int i = 0; i < 1000 && extension->enumerated("Inbox/sub") == 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(extension->enumerated("Inbox/sub"), 1);
    release.set_value();
    // Once the working set is in (its folders count as listed), it answers the rest, listed once.
    const auto photos = [&] { return core->metadata().find("pixel", "Photos"); };
    // Photos was not listed on its own, so its listing turning fresh shows that the working set
    // has been taken in.
    for (int i = 0; i < 1000 && !(photos() && core->metadata().fresh(photos())); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(photos() && core->metadata().fresh(photos()));
    EXPECT_NE(walk({"Pixel", "Inbox", "sub", "c"}), 0u);
    EXPECT_NE(walk({"Pixel", "Photos", "p.jpg"}), 0u);
    EXPECT_EQ(extension->enumerated(fileprovider::workingSet), 1);
    // Neither folder is asked for again, although a walk went through both after the working set
    // arrived.
    EXPECT_EQ(extension->enumerated("Inbox"), 1);
    EXPECT_EQ(extension->enumerated("Inbox/sub"), 1);
}

TEST_F(Core, AWorkingSetWhoseFirstPageIsBigListsFoldersAskedForOnTheirOwnAtOnce) {
    std::promise<void> release;
    extension->workingSetGate = release.get_future().share();
    extension->workingSetFirst = {folder("Inbox"), folder("Photos")};
    extension->listings["Inbox"] = {file("Inbox/a")};
    MountCore::Settings settings;
    // An hour of patience is far longer than the ten seconds a lookup waits here, so the answer
    // cannot come from patience running out.
    settings.folderPatience = std::chrono::hours(1);
    // The first page's two items are above this limit of 1, so the drive counts as big before the
    // rest arrives.
    settings.bigWorkingSet = 1;
    start(settings);
    // Only the first page's size lets this be answered before the rest of the working set.
    EXPECT_NE(walk({"Pixel", "Inbox", "a"}), 0u);
    EXPECT_EQ(extension->enumerated("Inbox"), 1);
    // Lets the held enumeration end before the fixture takes the mount down.
    release.set_value();
}

// A full first page: what is asked for is listed on its own at once, but nothing ahead of a walk
// until the working set turns out big; then the subfolders of what was listed so are.
TEST_F(Core, AFirstFullPageListsFoldersAskedForAndTheRestBeingBigListsTheirSubfoldersAhead) {
    std::promise<void> rest;
    extension->workingSetGate = rest.get_future().share();
    extension->workingSetFirst = {folder("Inbox"), folder("Photos")};
    extension->listings["Inbox"] = {file("Inbox/a"), folder("Inbox/sub")};
    extension->listings["Inbox/sub"] = {file("Inbox/sub/c")};
    MountCore::Settings settings;
    settings.folderPatience = std::chrono::hours(1);
    // The two items handed on first fill a page of 2 but stay below the limit of 3. Here a full
    // page and a big working set are two separate states.
    settings.firstPage = 2;
    settings.bigWorkingSet = 3; // passed by the rest of the working set
    start(settings);
    EXPECT_NE(walk({"Pixel", "Inbox", "a"}), 0u);
    EXPECT_EQ(extension->enumerated("Inbox"), 1);
    // Gives a listing ahead the time to show up if the mount wrongly began one; the count after it
    // must still be zero.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(extension->enumerated("Inbox/sub"), 0);
    // The remaining seven items take the working set past 3. Inbox/sub, found in Inbox's own
    // listing, is then listed with nobody having asked for it.
    rest.set_value();
    for (int i = 0; i < 1000 && extension->enumerated("Inbox/sub") == 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(extension->enumerated("Inbox/sub"), 1);
    EXPECT_NE(walk({"Pixel", "Inbox", "sub", "c"}), 0u);
    EXPECT_EQ(extension->enumerated("Inbox"), 1);
}

// Two gates set the order: `rest` holds the working set's second batch, `sub` holds the folder
// listed ahead. That batch may be taken once `sub` is open.
TEST_F(Core, AWorkingSetHoldsItsNextPageBackWhileFoldersAreListedAhead) {
    std::promise<void> rest, sub;
    extension->workingSetGate = rest.get_future().share();
    extension->workingSetFirst = {folder("Inbox"), folder("Photos")};
    extension->listings["Inbox"] = {file("Inbox/a"), folder("Inbox/sub")};
    extension->listings["Inbox/sub"] = {file("Inbox/sub/c")};
    extension->folderGates["Inbox/sub"] = sub.get_future().share();
    MountCore::Settings settings;
    settings.folderPatience = std::chrono::hours(1);
    settings.bigWorkingSet = 1;
    // An hour lies far beyond the waits of this test, so the page has to be let through by the
    // folder's listing coming in.
    settings.aheadPause = std::chrono::hours(1);
    start(settings);
    EXPECT_NE(walk({"Pixel", "Inbox", "a"}), 0u);
    for (int i = 0; i < 1000 && extension->enumerated("Inbox/sub") == 0; ++i)
        std::this_thread::sleep_for(10ms);
    // The folder is now being listed and stands at its gate, which is the state in which the next
    // page has to wait.
    ASSERT_EQ(extension->enumerated("Inbox/sub"), 1);
    // The next page has come, and the mount asks for no more (it may still hold the first) until
    // the folder listed ahead is in.
    rest.set_value();
    std::this_thread::sleep_for(200ms);
    // The counter rises when the mount returns from a batch, so 2 here would mean that the second
    // one had not been held back.
    EXPECT_LT(extension->workingSetTaken, 2);
    sub.set_value();
    for (int i = 0; i < 1000 && extension->workingSetTaken < 2; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(extension->workingSetTaken, 2);
    EXPECT_NE(walk({"Pixel", "Inbox", "sub", "c"}), 0u);
}

TEST_F(Core, ADriveAnEarlierMountSawBigListsFoldersAskedForOnTheirOwnAtOnce) {
    std::promise<void> release;
    extension->workingSetGate = release.get_future().share();
    extension->listings["Inbox"] = {file("Inbox/a")};
    MountCore::Settings settings;
    settings.folderPatience = std::chrono::hours(1);
    // The kept listing has three items, more than this limit of 2. No first page is handed on in
    // this test, so nothing from the phone can show the size.
    settings.bigWorkingSet = 2;
    settings.listingsFolder = scratch / "listings";
    // Written before start() and under the drive's id, "pixel", not the name it is shown by; the
    // mount reads it from the same folder.
    zinth::fuse::KeptListing(settings.listingsFolder)
        .save("pixel", {folder("Inbox"), file("Inbox/a"), file("Inbox/b")});
    start(settings);
    // Only what the last mount saw lets this be answered before the working set.
    EXPECT_NE(walk({"Pixel", "Inbox", "a"}), 0u);
    EXPECT_EQ(extension->enumerated("Inbox"), 1);
    release.set_value();
}

// The working set has neither Inbox/later nor Inbox/sub/d, while the folders' own listings do.
// Being cut short covers the whole tree under the top, so Inbox/sub has to be asked as well before
// a name there may be denied.
TEST_F(Core, AWorkingSetThatMayBeCutShortNeverHidesAFile) {
    // The extension says the relay cut Inbox short.
    extension->partialTops = {"Inbox"};
    extension->listings["Inbox"] = {file("Inbox/a"), file("Inbox/b"), folder("Inbox/sub"), file("Inbox/later")};
    extension->listings["Inbox/sub"] = {file("Inbox/sub/c"), file("Inbox/sub/d")};
    start();
    EXPECT_NE(walk({"Pixel", "Inbox", "later"}), 0u);
    EXPECT_NE(walk({"Pixel", "Inbox", "sub", "d"}), 0u);
    EXPECT_EQ(lookup(walk({"Pixel", "Inbox"}), "missing").second, ENOENT);
    EXPECT_EQ(extension->enumerated("Inbox"), 1);
    EXPECT_EQ(extension->enumerated("Inbox/sub"), 1);
    // Photos was complete: answered from the working set alone.
    EXPECT_NE(walk({"Pixel", "Photos", "p.jpg"}), 0u);
    // Zero here shows that one incomplete top does not make the mount distrust the others.
    EXPECT_EQ(extension->enumerated("Photos"), 0);
}

TEST_F(Core, FoldersUnderACutShortTopAreListedBeforeAnybodyAsks) {
    extension->partialTops = {"Inbox"};
    extension->listings["Inbox"] = {file("Inbox/a"), folder("Inbox/sub")};
    extension->listings["Inbox/sub"] = {file("Inbox/sub/c"), file("Inbox/sub/d")};
    start();
    ASSERT_NE(walk({"Pixel", "Photos", "p.jpg"}), 0u); // the working set, and nothing under Inbox
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Waits for both listings: Inbox first, and then its subfolder.
    while ((extension->enumerated("Inbox") == 0 || extension->enumerated("Inbox/sub") == 0) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(extension->enumerated("Inbox"), 1);
    EXPECT_EQ(extension->enumerated("Inbox/sub"), 1);
    // A walk then finds them listed.
    EXPECT_NE(walk({"Pixel", "Inbox", "sub", "d"}), 0u);
    EXPECT_EQ(lookup(walk({"Pixel", "Inbox", "sub"}), "missing").second, ENOENT);
    // Still one each: the walk and the denied name were answered from the listings made ahead.
    EXPECT_EQ(extension->enumerated("Inbox"), 1);
    EXPECT_EQ(extension->enumerated("Inbox/sub"), 1);
    EXPECT_EQ(extension->enumerated("Photos"), 0);
}

TEST_F(Core, FailuresArriveAsTheErrnoProgramsExpect) {
    // Each row gives what the extension fails with, the errno that a lookup must return, and words
    // to be found in the log.
    const std::vector<std::tuple<std::exception_ptr, int, std::string>> cases = {
        {std::make_exception_ptr(FileProviderError::fileProvider(FileProviderError::notAuthenticated)), EACCES,
         "zinth signin"},
        {std::make_exception_ptr(FileProviderError::fileProvider(FileProviderError::serverUnreachable)), EHOSTUNREACH,
         ""},
        {std::make_exception_ptr(FileProviderError::cocoa(FileProviderError::fileReadUnknown, "The relay said no.")),
         EIO, "The relay said no."},
        {std::make_exception_ptr(platform::CancellationError()), EINTR, ""},
    };
    for (const auto& [failure, expected, said] : cases) {
        extension->failure = failure;
        // Each case gets a new mount, so no listing or drive state from the row before can answer
        // in its place.
        start();
        const auto pixel = walk({"Pixel"});
        ASSERT_NE(pixel, 0u);
        EXPECT_NE(walk({"Pixel", "Inbox"}), 0u); // the tops need no relay
        // Looking inside Inbox needs its contents, and both the working set and the folder's own
        // listing fail, so the error has to reach the caller.
        EXPECT_EQ(lookup(walk({"Pixel", "Inbox"}), "a").second, expected) << said;
        // Held to the end of the round, because the mount's threads may still be logging; the text
        // is cleared for the next row.
        std::lock_guard lock(logMutex);
        EXPECT_NE(logged.find(said), std::string::npos) << logged;
        logged.clear();
    }
}

TEST_F(Core, ConcurrentOpensShareOneDownloadAndAStoppedOneIsInterrupted) {
    // With the gate shut, the first download stays under way while the other opens arrive and join
    // it.
    std::promise<void> gate;
    extension->fetchGate = gate.get_future().share();
    start();
    const auto a = walk({"Pixel", "Inbox", "a"});
    std::vector<std::future<std::pair<MountCore::OpenFile, int>>> opens;
    for (int i = 0; i < 8; ++i)
        opens.push_back(std::async(std::launch::async, [&] { return open(a); }));
    // Once the download runs, a reader that stops leaves it without ending it for the others.
    for (int i = 0; i < 500 && extension->fetches == 0; ++i)
        std::this_thread::sleep_for(10ms);
    std::stop_source stopped;
    // Stopped before it opens, so it has to answer EINTR while the gate is still shut and not wait
    // for the download.
    stopped.request_stop();
    EXPECT_EQ(open(a, stopped.get_token()).second, EINTR);
    gate.set_value();
    for (auto& opened : opens) {
        // Had the stopped reader cancelled the shared download, the fake would have answered
        // userCancelled, and these opens would not get 0.
        auto [file, error] = opened.get();
        ASSERT_EQ(error, 0);
        std::ifstream in(file.pin->path());
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, "contents of Inbox/a");
    }
    // Nine opens, the stopped one included, and one fetch.
    EXPECT_EQ(extension->fetches, 1);
    EXPECT_EQ(open(walk({"Pixel", "Inbox", "sub"})).second, EISDIR);
}

TEST_F(Core, NewFilesGoUpOnCloseUnderTheNameThePhoneGives) {
    start();
    std::vector<std::pair<uint64_t, std::string>> forgotten;
    // Collects the names the mount wants dropped from the kernel's cache. Just "clash" may appear:
    // "new" went up under the name it was created with.
    core->setForgetName([&](uint64_t folder, const std::string& name) { forgotten.emplace_back(folder, name); });
    const auto inbox = walk({"Pixel", "Inbox"});
    extension->taken.insert("Inbox/clash"); // added on the phone behind the mount's back
    for (const auto* name : {"new", "clash"}) {
        auto [file, error] = create(inbox, name);
        ASSERT_EQ(error, 0);
        append(*core, file, std::string("bytes of ") + name);
        EXPECT_EQ(lookup(inbox, name).second, 0) << "listed at once, before any upload";
        EXPECT_EQ(close(file), 0);
    }
    EXPECT_EQ(changes(),
              (std::vector<std::string>{"create Inbox/new: bytes of new", "create Inbox/clash 2: bytes of clash"}));
    // "bytes of new" is 12 bytes, so the size shown is that of the upload.
    EXPECT_EQ(lookup(inbox, "new").first.size, 12);
    EXPECT_EQ(lookup(inbox, "clash 2").second, 0);
    EXPECT_EQ(lookup(inbox, "clash").second, ENOENT) << "the other file is not shown as ours";
    EXPECT_EQ(forgotten, (std::vector<std::pair<uint64_t, std::string>>{{inbox, "clash"}}))
        << "the kernel forgets the asked-for name";

    // A clean close uploads nothing more; writes into a read-only folder or file never start.
    auto [again, error] = openForWriting(lookup(inbox, "new").first.ino);
    ASSERT_EQ(error, 0);
    EXPECT_EQ(contentsOf(*core, again), "contents of Inbox/new") << "fetched from the phone";
    EXPECT_EQ(close(again), 0);
    // Still the two creates: opening for writing and closing without a write sends nothing.
    EXPECT_EQ(changes().size(), 2u);
    EXPECT_EQ(create(walk({"Pixel", "Photos"}), "x").second, EROFS);
    // The drive's own top level refuses new files as well, not just a read-only folder.
    EXPECT_EQ(create(walk({"Pixel"}), "x").second, EROFS);
    EXPECT_EQ(openForWriting(walk({"Pixel", "Photos", "p.jpg"})).second, EROFS);
}

// An upload reads the staged file itself, and a write arriving meanwhile (through a duplicated
// descriptor, or another handle) goes to a new generation of it instead of waiting: the upload
// holds one version and the later bytes go up next.
TEST_F(Core, WritesDuringAnUploadNeitherTearItNorGetLost) {
    start();
    const auto inbox = walk({"Pixel", "Inbox"});
    // First with a close's flush, then with an fsync's; a write during either has to be kept.
    for (const bool last : {true, false}) {
        const std::string name = last ? "closed" : "synced";
        SCOPED_TRACE(name);
        auto held = holdNextCreate();
        auto [file, error] = create(inbox, name);
        ASSERT_EQ(error, 0);
        append(*core, file, "first");
        std::promise<int> uploaded;
        core->flush(file.staged, last, [&](int error) { uploaded.set_value(error); });
        // From here the upload is inside createItem and has not yet read the staged file, so the
        // write below lands at the worst moment.
        ASSERT_EQ(held.began.wait_for(10s), std::future_status::ready);
        // On a thread of its own, so a write that blocks behind the upload shows as a failed wait
        // and does not hang the test.
        auto written = std::async(std::launch::async, [&] { append(*core, file, "+second"); });
        EXPECT_EQ(written.wait_for(10s), std::future_status::ready) << "a write waited for the upload";
        letGo(held);
        EXPECT_EQ(uploaded.get_future().get(), 0);
        // Both bytes and upload are settled before the close, which then has just the later bytes
        // to send.
        written.get();
        EXPECT_EQ(close(file), 0);
        // The create was recorded after "+second" was written and yet holds "first" alone: the
        // upload kept its own version. The close then sent the whole new contents as a change to
        // the same item.
        EXPECT_EQ(changes(), (std::vector<std::string>{"create Inbox/" + name + ": first",
                                                       "modify Inbox/" + name + ": first+second"}));
        // Taken after changes() has returned, since that call locks the same mutex.
        std::lock_guard lock(extension->mutex);
        extension->changes.clear();
    }
}

// Another program removes a new file while its close sends it: what reached the phone is
// deleted there, it is not listed again, and no failed upload is left for `zinth status`.
TEST_F(Core, AFileRemovedWhileItGoesUpLeavesNothingBehind) {
    start();
    const auto inbox = walk({"Pixel", "Inbox"});
    auto held = holdNextCreate();
    auto [file, error] = create(inbox, "short-lived");
    ASSERT_EQ(error, 0);
    append(*core, file, "bytes");
    std::promise<int> uploaded;
    core->flush(file.staged, true, [&](int error) { uploaded.set_value(error); });
    ASSERT_EQ(held.began.wait_for(10s), std::future_status::ready);
    // The removal is answered while the upload is still held, so unlink does not wait for it.
    EXPECT_EQ(await([&](auto done) { core->unlink(inbox, "short-lived", done); }), 0);
    letGo(held);
    EXPECT_EQ(uploaded.get_future().get(), 0) << "as a local file system's close of a removed file";
    core->release(file.staged);
    // The phone had already taken the file when the removal was noticed, so a deletion follows the
    // create.
    EXPECT_EQ(changes(), (std::vector<std::string>{"create Inbox/short-lived: bytes", "delete Inbox/short-lived"}));
    EXPECT_TRUE(core->state().json()["uploads"].empty()) << core->state().json().dump();
    EXPECT_EQ(lookup(inbox, "short-lived").second, ENOENT);
}

// A close while an fsync's upload is under way waits for that upload, and a failed one is tried
// again and reported by the close too; the bytes stay.
TEST_F(Core, ACloseDuringAnFsyncsUploadWaitsForItsOutcome) {
    start();
    const auto inbox = walk({"Pixel", "Inbox"});
    // Set before the hold. The fake looks at it after the gate, so the upload is first seen under
    // way and then refused.
    extension->changeFailure =
        std::make_exception_ptr(FileProviderError::cocoa(FileProviderError::fileWriteNoPermission));
    auto held = holdNextCreate();
    auto [file, error] = create(inbox, "synced");
    ASSERT_EQ(error, 0);
    append(*core, file, "precious");
    std::promise<int> synced, closed;
    core->flush(file.staged, false, [&](int error) { synced.set_value(error); });
    ASSERT_EQ(held.began.wait_for(10s), std::future_status::ready);
    core->flush(file.staged, true, [&](int error) { closed.set_value(error); });
    auto closing = closed.get_future();
    // A timeout is the wanted result: the close must not report success while the fsync's upload
    // is undecided.
    EXPECT_EQ(closing.wait_for(200ms), std::future_status::timeout) << "answered before the upload ended";
    // The gate is cleared as well as opened, so the second try made for the close goes straight on
    // to the same refusal.
    letGo(held);
    EXPECT_EQ(synced.get_future().get(), EACCES);
    EXPECT_EQ(closing.get(), EACCES);
    core->release(file.staged);
    const auto ino = lookup(inbox, "synced").first.ino;
    ASSERT_NE(ino, 0u);
    auto [read, failed] = open(ino);
    ASSERT_EQ(failed, 0);
    // The phone has no copy of this file, so reading must come from the staged bytes.
    ASSERT_TRUE(read.staged);
    EXPECT_EQ(contentsOf(*core, read), "precious");
    extension->changeFailure = nullptr;
}

TEST_F(Core, ExistingFilesChangeThroughTheirContents) {
    start();
    const auto a = walk({"Pixel", "Inbox", "a"}), b = walk({"Pixel", "Inbox", "b"});
    auto [appended, error] = openForWriting(a);
    ASSERT_EQ(error, 0);
    append(*core, appended, "+more");
    // A second writer shares the copy; only the last close uploads.
    auto [second, again] = openForWriting(a);
    ASSERT_EQ(again, 0);
    // One staged file for both writers, so each sees the other's bytes and one upload holds them
    // all.
    EXPECT_EQ(second.staged->file(), appended.staged->file());
    // The helper flushes as a last writer would, but the other handle is still open, so nothing
    // goes up yet.
    EXPECT_EQ(close(appended), 0);
    EXPECT_TRUE(changes().empty());
    EXPECT_EQ(close(second), 0);
    auto [truncated, failed] = openForWriting(b, true);
    ASSERT_EQ(failed, 0);
    append(*core, truncated, "new b");
    EXPECT_EQ(await([&](auto done) { core->flush(truncated.staged, false, done); }), 0) << "fsync";
    // Released without another flush: the fsync has already sent the bytes, and the list below
    // holds a single change for b.
    core->release(truncated.staged);
    EXPECT_EQ(changes(),
              (std::vector<std::string>{"modify Inbox/a: contents of Inbox/a+more", "modify Inbox/b: new b"}));
    // The one fetch was for a; b was opened truncated, so its old contents were not needed.
    EXPECT_EQ(extension->fetches, 1) << "a truncating open fetches nothing";
}

// The kernel sends a release after close() returns, so the next open may meet it halfway.
TEST_F(Core, AReopenRacingTheLastReleaseStartsFromTheContentsNeverFromNothing) {
    start();
    const auto a = walk({"Pixel", "Inbox", "a"});
    // The race depends on timing, hence the many rounds; the first failure ends them.
    for (int round = 0; round < 200 && !HasFailure(); ++round) {
        auto [written, error] = openForWriting(a);
        ASSERT_EQ(error, 0);
        append(*core, written, "+");
        ASSERT_EQ(await([&](auto done) { core->flush(written.staged, true, done); }), 0);
        // Runs beside the two opens below, which may find the staged copy still there, going away
        // or gone.
        std::thread releasing([&] { core->release(written.staged); });
        auto [reading, read] = open(a);
        auto [again, reopened] = openForWriting(a);
        // Joined before the assertions: one that fails returns from the test, and destroying a
        // thread that has not been joined ends the program.
        releasing.join();
        ASSERT_EQ(read, 0);
        ASSERT_EQ(reopened, 0);
        // Just the start is compared. A staged copy has the added "+" and a new download has not,
        // and either is a valid source; an empty text is not.
        EXPECT_TRUE(contentsOf(*core, reading).starts_with("contents of Inbox/a")) << "round " << round << ": read";
        EXPECT_TRUE(contentsOf(*core, again).starts_with("contents of Inbox/a")) << "round " << round;
        core->release(again.staged);
    }
}

TEST_F(Core, AFailedUploadIsReportedKeptReadableAndRetried) {
    start();
    const auto inbox = walk({"Pixel", "Inbox"});
    extension->changeFailure =
        std::make_exception_ptr(FileProviderError::cocoa(FileProviderError::fileWriteNoPermission));
    for (const auto* name : {"kept", "later"}) {
        auto [file, error] = create(inbox, name);
        ASSERT_EQ(error, 0);
        append(*core, file, std::string("precious ") + name);
        // The error from the phone comes back from close() itself, where a program can still
        // notice that its data was not saved.
        EXPECT_EQ(close(file), EACCES);
    }
    const auto kept = lookup(inbox, "kept").first.ino;
    ASSERT_NE(kept, 0u);
    auto [read, failed] = open(kept);
    ASSERT_EQ(failed, 0);
    // Read from the staged copy, which outlives the handle that wrote it because its upload
    // failed.
    EXPECT_EQ(contentsOf(*core, read), "precious kept");
    const auto uploads = core->state().json()["uploads"];
    ASSERT_EQ(uploads.size(), 2u);
    // The path is as seen in the mount: it begins with the drive's shown name "Pixel", not its id
    // "pixel".
    EXPECT_EQ(uploads[0]["path"], "Pixel/Inbox/kept");
    EXPECT_EQ(uploads[0]["state"], "failed");
    EXPECT_FALSE(uploads[0]["error"].get<std::string>().empty());

    auto retryAll = [&] {
        std::promise<void> done;
        // Calls back once the failed uploads have been tried, whether or not they went through, so
        // the caller checks the state afterwards.
        core->retryFailed([&] { done.set_value(); });
        ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    };
    retryAll(); // still refused: still failed, still readable
    EXPECT_EQ(core->state().json()["uploads"].size(), 2u);
    // The fake records a create after the point where it refuses, so an empty list means that
    // nothing reached the phone.
    EXPECT_TRUE(changes().empty());

    // The next close tries again; so does a retry, for what no close takes up.
    extension->changeFailure = nullptr;
    auto [again, reopened] = openForWriting(kept);
    ASSERT_EQ(reopened, 0);
    // Nothing was written through this handle, but the bytes were still waiting to go up, so the
    // close sends them. A file already uploaded would send nothing.
    EXPECT_EQ(close(again), 0);
    EXPECT_EQ(core->state().json()["uploads"].size(), 1u);
    // "later" is left; no handle is open on it, so the retry alone takes it up.
    retryAll();
    EXPECT_EQ(core->state().json()["uploads"].size(), 0u);
    EXPECT_EQ(changes(),
              (std::vector<std::string>{"create Inbox/kept: precious kept", "create Inbox/later: precious later"}));
}

TEST_F(Core, FoldersRemovalsAndRenames) {
    start();
    const auto inbox = walk({"Pixel", "Inbox"});
    std::promise<int> made;
    // Folds the answer into one number: the errno on failure, 0 for a folder, and -1 should the
    // new node be something else.
    core->mkdir(inbox, "made", [&](const NodeInfo& node, int error) {
        made.set_value(error ? error : node.folder ? 0 : -1);
    });
    EXPECT_EQ(made.get_future().get(), 0);
    // The phone says what a folder holds before anything is deleted (its delete is recursive).
    extension->listings["Inbox/sub"] = {file("Inbox/sub/c"), file("Inbox/sub/added-on-the-phone")};
    // The folder holds files, so it is refused, and no delete for it may appear in the changes at
    // the end.
    EXPECT_EQ(await([&](auto done) { core->rmdir(inbox, "sub", done); }), ENOTEMPTY);
    EXPECT_EQ(await([&](auto done) { core->unlink(inbox, "sub", done); }), EISDIR);
    EXPECT_EQ(await([&](auto done) { core->unlink(inbox, "b", done); }), 0);
    EXPECT_EQ(lookup(inbox, "b").second, ENOENT);

    const auto sub = walk({"Pixel", "Inbox", "sub"});
    // A folder's rename gives EXDEV, on which programs such as mv fall back to copying and
    // deleting. The others are an existing target with RENAME_NOREPLACE, an exchange, which is not
    // offered, and a source in a read-only folder.
    const std::vector<std::tuple<uint64_t, std::string, uint64_t, std::string, unsigned, int>> refused = {
        {inbox, "sub", inbox, "moved", 0u, EXDEV},
        {inbox, "a", sub, "c", RENAME_NOREPLACE, EEXIST},
        {inbox, "a", sub, "x", RENAME_EXCHANGE, EINVAL},
        {walk({"Pixel", "Photos"}), "p.jpg", inbox, "p.jpg", 0u, EROFS},
    };
    for (const auto& [from, name, to, newName, flags, expected] : refused) {
        EXPECT_EQ(await([&](auto done) { core->rename(from, name, to, newName, flags, done); }), expected) << name;
    }
    const auto a = lookup(inbox, "a").first.ino;
    // Over an existing file: the source's contents are fetched and sent as a change to sub/c, and
    // then the source is deleted.
    EXPECT_EQ(await([&](auto done) { core->rename(inbox, "a", sub, "c", 0, done); }), 0);
    EXPECT_EQ(lookup(inbox, "a").second, ENOENT);
    EXPECT_EQ(lookup(sub, "c").first.ino, a) << "the kernel keeps the source's inode for the new name";
    // The change comes before the delete, so a failure between the two leaves the source in place.
    // None of the refused renames left a trace here.
    EXPECT_EQ(changes(), (std::vector<std::string>{"create Inbox/made: folder", "delete Inbox/b",
                                                   "modify Inbox/sub/c: contents of Inbox/a", "delete Inbox/a"}));
}

// What the poller told the kernel to forget.
struct KernelNotes {
    std::mutex mutex;
    std::set<std::pair<uint64_t, std::string>> entries;
    std::set<uint64_t> inodes;
    // The callbacks point back to this object, so it has to outlive the poller; the tests declare
    // it first.
    zinth::fuse::ChangePoller::Kernel kernel() {
        return {[this](uint64_t folder, const std::string& name) {
                    std::lock_guard lock(mutex);
                    entries.insert({folder, name});
                },
                [this](uint64_t ino) {
                    std::lock_guard lock(mutex);
                    inodes.insert(ino);
                }};
    }
};

TEST_F(Core, APollAppliesThePhonesChangesAndTellsTheKernelWhatToForget) {
    start();
    const auto inbox = walk({"Pixel", "Inbox"});
    const auto a = walk({"Pixel", "Inbox", "a"});
    ASSERT_NE(a, 0u);
    // Asked for before it exists, so the kernel may remember that "new" is absent. The poll must
    // have that forgotten, or the file would stay hidden.
    ASSERT_EQ(lookup(inbox, "new").second, ENOENT);
    auto [opened, error] = open(a);
    ASSERT_EQ(error, 0);
    const auto oldCopy = opened.pin->path();
    // Lets go of the pin: contents in use are not to be dropped, and the check below expects the
    // old copy gone.
    opened = {};

    extension->updated = {file("Inbox/a", 20), file("Inbox/new")};
    extension->deleted = {"Inbox/b"};
    KernelNotes notes;
    zinth::fuse::ChangePoller poller(*core, 0ms, notes.kernel());
    // One round run by hand on this thread, so its effects can be checked as soon as it returns.
    poller.pollOnce({});

    EXPECT_EQ(lookup(inbox, "new").second, 0);
    EXPECT_EQ(lookup(inbox, "b").second, ENOENT);
    EXPECT_EQ(lookup(inbox, "a").first.size, 20);
    // Names that appeared or went are forgotten as entries. "a" kept its name and got new
    // contents, so it is told of by inode alone.
    EXPECT_EQ(notes.entries, (std::set<std::pair<uint64_t, std::string>>{{inbox, "new"}, {inbox, "b"}}));
    EXPECT_EQ(notes.inodes, std::set<uint64_t>{a});
    EXPECT_FALSE(fs::exists(oldCopy)) << "contents of a replaced version are dropped";
    EXPECT_EQ(extension->enumerated("changes"), 1);
    EXPECT_EQ(extension->enumerated(fileprovider::workingSet), 1) << "changes, not the whole drive";

    // An anchor the extension no longer knows: the whole drive again, never an error.
    extension->anchor = "elsewhere";
    extension->listings[fileprovider::workingSet] = {writableFolder("Inbox"), file("Inbox/sub-less"), folder("Photos")};
    poller.pollOnce({});
    EXPECT_EQ(extension->enumerated(fileprovider::workingSet), 2);
    EXPECT_EQ(lookup(inbox, "sub-less").second, 0);
    // Gone because the new working set does not show it: a full listing also says what was
    // removed, though no deletion was reported.
    EXPECT_EQ(lookup(inbox, "a").second, ENOENT);
    EXPECT_EQ(lookup(inbox, "sub").second, ENOENT);
    // And from the new anchor, changes again.
    poller.pollOnce({});
    EXPECT_EQ(extension->enumerated(fileprovider::workingSet), 2);
    // Three polls asked for changes: the first, the one whose anchor had expired, and the one
    // after it.
    EXPECT_EQ(extension->enumerated("changes"), 3);
}

TEST_F(Core, AnUnreachablePhoneKeepsItsListingsAndIsLoggedOnceUntilItIsBack) {
    start();
    const auto inbox = walk({"Pixel", "Inbox"});
    ASSERT_NE(walk({"Pixel", "Inbox", "a"}), 0u);
    KernelNotes notes;
    zinth::fuse::ChangePoller poller(*core, 0ms, notes.kernel());

    extension->failure = std::make_exception_ptr(FileProviderError::fileProvider(FileProviderError::serverUnreachable));
    // Three failed rounds, which must leave one line in the log between them.
    for (int round = 0; round < 3; ++round)
        poller.pollOnce({});
    EXPECT_EQ(lookup(inbox, "a").second, 0) << "names answer from what was seen";
    EXPECT_EQ(lookup(inbox, "gone").second, ENOENT);
    // A listing does not hold contents, and b was not opened before, so this open needs the phone
    // and fails.
    EXPECT_EQ(open(walk({"Pixel", "Inbox", "b"})).second, EHOSTUNREACH);
    auto states = core->driveStates();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_FALSE(states[0].reachable);
    // The time of the last good refresh stays while the phone is away, so it can be told how old
    // the listings are.
    ASSERT_TRUE(states[0].refreshed.has_value());
    const auto lastRefresh = *states[0].refreshed;

    extension->failure = nullptr;
    poller.pollOnce({});
    states = core->driveStates();
    EXPECT_TRUE(states[0].reachable);
    EXPECT_GE(*states[0].refreshed, lastRefresh);
    std::lock_guard lock(logMutex);
    // Counts by searching on from one past the last hit; the caller holds `logMutex`, as `logged`
    // is read here.
    const auto count = [&](const std::string& text) {
        std::size_t found = 0;
        for (auto at = logged.find(text); at != std::string::npos; at = logged.find(text, at + 1))
            ++found;
        return found;
    };
    EXPECT_EQ(count("can't be reached"), 1u) << logged;
    EXPECT_EQ(count("can be reached again"), 1u) << logged;
}

TEST_F(Core, DrivesAddedToOrRemovedFromTheListComeAndGo) {
    start();
    ASSERT_NE(walk({"Pixel"}), 0u);
    KernelNotes notes;
    zinth::fuse::ChangePoller poller(*core, 0ms, notes.kernel());
    {
        std::lock_guard lock(drivesMutex);
        drives.push_back({"tablet", "Tablet"});
    }
    poller.pollOnce({});
    // The new drive is served by the same fake extension, so the usual files are found under it.
    EXPECT_NE(walk({"Tablet", "Inbox", "a"}), 0u);
    EXPECT_TRUE(notes.entries.count({MetadataCache::rootIno, "Tablet"}));
    {
        std::lock_guard lock(drivesMutex);
        drives.erase(drives.begin());
        // After the erase, drives[0] is the tablet. Its id and name stay as they were and just its
        // mode changes, which must be enough to have it listed again.
        drives[0].demonstration = true;
    }
    // Taken just before the poll, so the check below counts what this one round asks for.
    const int listed = extension->enumerated(fileprovider::workingSet);
    poller.pollOnce({});
    EXPECT_EQ(lookup(MetadataCache::rootIno, "Pixel").second, ENOENT);
    // The root's entry for the removed drive has to be forgotten too, or the kernel could go on
    // showing it from its cache.
    EXPECT_TRUE(notes.entries.count({MetadataCache::rootIno, "Pixel"}));
    EXPECT_EQ(extension->enumerated(fileprovider::workingSet), listed + 1) << "another mode lists the drive afresh";
}

} // namespace
