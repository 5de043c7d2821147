/*
 * Tests see synchronous calls here, although the extension answers through callbacks. SetUp takes
 * a fresh id, lets the backend prepare its storage, saves the drive and then builds the extension;
 * later steps depend on earlier ones. A request helper passes a recorder's handler to the
 * extension, registers the recorder, blocks for the first call and returns its arguments as a
 * plain struct. Listings and change requests go through a TestObserver instead and check their
 * finish count on the spot. The World and its simulator are shared between tests, so TearDown
 * undoes outages and faults before it reads the call counts.
 */
#pragma once
// One phone drive per test, served either from a demonstration folder (LocalSetup) or by the
// simulator through the process's real service client (RouterSetup), and an extension object
// for its domain. The request helpers call the framework entry points with recording handlers,
// wait for the answer, and check at the end of the test that every handler was called once.

#include "Recorders.hpp"
#include "World.hpp"

#include "extension/FileProviderExtension.hpp"
#include "extension/PhoneEnumerator.hpp"

#include "ArvexKit/PhoneDrives.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace extensiontest {
using namespace zinth;

// Demonstration mode: the drive is a folder in the app group.
class LocalSetup {
  public:
    static constexpr const char* label = "local";

    // The demonstration switch is static state that outlives a test, so both setups set it
    // explicitly and neither relies on what ran before.
    void prepare(const std::string& id) {
        arvex::PhoneDrives::setFixture(true);
        root_ = *arvex::PhoneDrives::fixtureFolder(id);
        fs::create_directories(root_);
    }
    fs::path storage() const { return root_; }
    // The folder moves away: only answers that need no backend can still succeed.
    void takeOffline() { makeUnreachable(); }
    void bringOnline() { makeReachable(); }
    // The folder is renamed to a sibling with ".away" appended, so its files survive the outage.
    // The flag makes repeated calls harmless: a second rename would throw because its source is
    // gone. TearDown relies on this, since makeReachable and bringOnline both end up in the same
    // function here.
    void makeUnreachable() {
        if (!away_) fs::rename(root_, root_.string() + ".away");
        away_ = true;
    }
    void makeReachable() {
        if (away_) fs::rename(root_.string() + ".away", root_);
        away_ = false;
    }
    // A local folder keeps no record of who looked at it.
    std::optional<std::size_t> backendCalls() const { return std::nullopt; }

  private:
    fs::path root_;
    bool away_ = false;
};

// The relay: the simulator's phone, reached through the process's shared service client.
class RouterSetup {
  public:
    static constexpr const char* label = "router";

    // The phone's folder exists before the simulator is told about it. Clearing the records comes
    // last, so backendCalls starts from zero although the simulator has served earlier tests.
    void prepare(const std::string& id) {
        arvex::PhoneDrives::setFixture(false);
        id_ = id;
        disk_ = World::get().dir() / "phones" / id;
        fs::create_directories(disk_ / "Zinth");
        World::get().sim().addPhone(id, disk_);
        World::get().sim().clearRecords();
    }
    // The subfolder has the name that drive() gives the drive. disk() is its parent, so comparing
    // disk() also catches changes outside the drive.
    fs::path storage() const { return disk_ / "Zinth"; }
    fs::path disk() const { return disk_; }
    // The whole service stops (slow: the simulator waits for its workers) ...
    void makeUnreachable() { World::get().stopSimulator(); }
    // TearDown calls this after every test, including those that never stopped the simulator.
    void makeReachable() { World::get().startSimulator(); }
    // ... or only the phone is offline.
    void takeOffline() { World::get().sim().setOffline(id_, true); }
    void bringOnline() { World::get().sim().setOffline(id_, false); }
    // Tool calls and transfers the simulator received.
    std::optional<std::size_t> backendCalls() const {
        // Counts what was recorded since the last clearRecords, by path prefix. Two tool calls and
        // one transfer give 3; a request to any other path adds nothing.
        std::size_t count = 0;
        for (const auto& request : World::get().sim().requests()) {
            if (request.path.starts_with("/api/v1/tools/") || request.path.starts_with("/transfer/")) ++count;
        }
        return count;
    }

  private:
    std::string id_;
    fs::path disk_;
};

// Backend is matched by shape, not by a base class: it needs the label, the storage and outage
// functions and backendCalls, as both setups above have them.
template <class Backend> class ExtensionFixture : public ::testing::Test {
  protected:
    using Item = fileprovider::Item;
    using ItemPtr = std::shared_ptr<fileprovider::Item>;

    struct Looked {
        ItemPtr item;
        std::exception_ptr error;
    };
    struct Fetched {
        std::optional<fs::path> file;
        ItemPtr item;
        std::exception_ptr error;
    };
    struct Changed {
        ItemPtr item;
        uint32_t pendingFields = 0;
        bool shouldFetch = false;
        std::exception_ptr error;
    };

    void SetUp() override {
        World::get();
        id = World::get().newDriveID(Backend::label);
        setup.prepare(id);
        arvex::PhoneDrives::save({drive()});
        for (const char* top : {"Inbox", "Outbox", "Photos"})
            fs::create_directories(storage() / top);
        extension = std::make_shared<FileProviderExtension>(fileprovider::Domain{id, "Pixel"});
    }

    // Everything is restored before the checks, because a stopped simulator or a leftover fault
    // would carry over into the next test.
    void TearDown() override {
        setup.makeReachable();
        setup.bringOnline();
        World::get().sim().clearFaults();
        // Reading the counts this late also catches a second call that came after the helper had
        // returned. A handler called twice gives 2, one never called gives 0, and both fail with
        // the request's label.
        for (const auto& [what, count] : watched_)
            EXPECT_EQ(count(), 1u) << what << " was not answered exactly once";
    }

    // The id is fixed to the test's own, so a test can describe the same drive with other flags or
    // another name.
    arvex::PhoneDrive drive(bool files = true, bool photos = true, std::string name = "Pixel Drive") const {
        return arvex::PhoneDrive(id, std::move(name), "Pixel", "Zinth", files, photos);
    }

    // ---- The drive's storage -------------------------------------------------------------------

    fs::path storage() const { return setup.storage(); }
    void put(const std::string& path, const std::string& bytes = "data") { writeFile(storage() / path, bytes); }
    std::string read(const std::string& path) const { return readFile(storage() / path); }
    bool exists(const std::string& path) const { return fs::exists(storage() / path); }
    // Sets access and modification time alike, in whole seconds. A failed assertion leaves only
    // this function; the calling test goes on.
    void setModified(const std::string& path, std::time_t when) {
        struct utimbuf times {
            when, when
        };
        ASSERT_EQ(::utime((storage() / path).c_str(), &times), 0);
    }
    std::optional<std::size_t> backendCalls() const { return setup.backendCalls(); }

    // ---- Requests ------------------------------------------------------------------------------

    Looked lookup(const fileprovider::ItemIdentifier& identifier) {
        // The recorder is registered before the wait, so a request that times out and throws is
        // still counted in TearDown. The error is returned rather than asserted, which lets tests
        // expect failures. The other request helpers follow the same order.
        Recorder<ItemPtr, std::exception_ptr> done;
        progress = extension->item(identifier, {}, done.handler());
        watch("item " + identifier, done);
        auto [item, error] = done.first();
        return {item, error};
    }

    Fetched fetch(const fileprovider::ItemIdentifier& identifier) {
        Recorder<std::optional<fs::path>, ItemPtr, std::exception_ptr> done;
        progress = extension->fetchContents(identifier, std::nullopt, {}, done.handler());
        watch("fetch " + identifier, done);
        auto [file, item, error] = done.first();
        return {file, item, error};
    }

    Changed create(const fileprovider::ItemIdentifier& parent, const std::string& name,
                   std::optional<platform::ContentType> type = std::nullopt,
                   std::optional<fs::path> contents = std::nullopt, uint32_t options = 0) {
        Recorder<ItemPtr, uint32_t, bool, std::exception_ptr> done;
        // The template's identifier stays empty, because the item does not exist yet.
        auto itemTemplate = std::make_shared<TestItem>(parent, name, std::move(type));
        progress = extension->createItem(itemTemplate, 0, std::move(contents), options, {}, done.handler());
        watch("create " + name, done);
        auto [item, fields, fetch, error] = done.first();
        return {item, fields, fetch, error};
    }

    Changed modify(const fileprovider::ItemIdentifier& identifier, uint32_t fields,
                   std::optional<fs::path> contents = std::nullopt) {
        Recorder<ItemPtr, uint32_t, bool, std::exception_ptr> done;
        // Only the identifier is filled in; parent and filename are empty. The fields passed
        // should therefore be ones that do not take their new value from the item, such as the
        // contents.
        auto item = std::make_shared<TestItem>("", "", std::nullopt, identifier);
        progress = extension->modifyItem(item, {}, fields, std::move(contents), 0, {}, done.handler());
        watch("modify " + identifier, done);
        auto [changed, pending, fetch, error] = done.first();
        return {changed, pending, fetch, error};
    }

    // A null pointer means the deletion succeeded.
    std::exception_ptr remove(const fileprovider::ItemIdentifier& identifier) {
        Recorder<std::exception_ptr> done;
        progress = extension->deleteItem(identifier, {}, 0, {}, done.handler());
        watch("delete " + identifier, done);
        return std::get<0>(done.first());
    }

    // `whole`: as the hosts ask, for every page the storage has.
    TestObserver::Result enumerate(const fileprovider::ItemIdentifier& container, bool whole = false) {
        // The request itself is the same either way; the observer's type alone asks for the whole
        // folder.
        auto observer = whole ? std::make_shared<WholeTestObserver>() : std::make_shared<TestObserver>();
        // The test keeps no reference to the enumerator after this statement, so a listing still
        // running must keep alive whatever it needs.
        extension->enumerator(container, {})->enumerateItems(observer, fileprovider::initialPageSortedByName);
        auto result = observer->wait();
        EXPECT_EQ(result.finishes, 1);
        return result;
    }

    TestObserver::Result changes(const fileprovider::SyncAnchor& anchor,
                                 const fileprovider::ItemIdentifier& container = fileprovider::workingSet) {
        auto observer = std::make_shared<TestObserver>();
        extension->enumerator(container, {})->enumerateChanges(observer, anchor);
        auto result = observer->wait();
        EXPECT_EQ(result.finishes, 1);
        return result;
    }

    // An empty result means the handler was called without an anchor; a handler that is never
    // called throws instead.
    std::optional<fileprovider::SyncAnchor>
    currentAnchor(const fileprovider::ItemIdentifier& container = fileprovider::workingSet) {
        Recorder<std::optional<fileprovider::SyncAnchor>> done;
        extension->enumerator(container, {})->currentSyncAnchor(done.handler());
        watch("current anchor", done);
        return std::get<0>(done.first());
    }

    // The working set's anchor after listing it once.
    fileprovider::SyncAnchor enumerateWorkingSet() {
        auto result = enumerate(fileprovider::workingSet);
        EXPECT_EQ(result.error, nullptr) << describe(result.error);
        // Listing items reports no anchor to the observer, so it is read from the snapshot store.
        // Without one there is nothing to return, hence the throw instead of an expectation.
        auto anchor = extension->snapshots()->latestAnchor();
        if (!anchor) throw std::runtime_error("the working set recorded no snapshot");
        return *anchor;
    }

    struct Thumbnails {
        Recorder<const fileprovider::ItemIdentifier&, std::optional<std::string>, std::exception_ptr> perItem;
        Recorder<std::exception_ptr> done;
    };
    // Returns without waiting, so a test can act while thumbnails are loading. Only the final
    // handler is watched, since the per-item one may be called several times.
    std::shared_ptr<Thumbnails> startThumbnails(const std::vector<fileprovider::ItemIdentifier>& identifiers) {
        auto t = std::make_shared<Thumbnails>();
        progress = extension->fetchThumbnails(identifiers, {64, 64}, t->perItem.handler(), t->done.handler());
        watch("thumbnails", t->done);
        return t;
    }

    // The recorder is captured by copy, and copies share their state, so the count stays live
    // after the helper's local recorder is gone. The closure also hides the recorder's type,
    // letting different kinds share one list.
    template <class R> void watch(std::string what, const R& recorder) {
        watched_.emplace_back(std::move(what), [recorder] { return recorder.count(); });
    }

    Backend setup;
    std::string id;
    std::shared_ptr<FileProviderExtension> extension;
    std::shared_ptr<platform::Progress> progress; // of the latest request

  private:
    std::vector<std::pair<std::string, std::function<std::size_t()>>> watched_;
};

// A null item and an item of another class both give the marker text, so a comparison fails
// readably instead of crashing.
inline std::string pathOf(const std::shared_ptr<fileprovider::Item>& item) {
    auto phoneItem = std::dynamic_pointer_cast<PhoneItem>(item);
    return phoneItem ? phoneItem->path() : std::string("<not a PhoneItem>");
}

} // namespace extensiontest
