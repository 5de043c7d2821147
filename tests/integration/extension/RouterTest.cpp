// What only the relay can show: failures on the wire, an unreachable phone, cancellation of a
// request the service is slow to answer, and the thumbnail window.

#include "ExtensionFixture.hpp"

#include "ArvexKit/Router.hpp"

#include <gmock/gmock.h>

#include <algorithm>

using ::testing::IsEmpty;

namespace extensiontest {
using namespace zinth;
namespace {

using RouterTest = ExtensionFixture<RouterSetup>;

arvexsim::Simulator& sim() {
    return World::get().sim();
}

arvexsim::Fault refusal(int status, const std::string& code, const std::string& message) {
    arvexsim::Fault fault;
    fault.status = status;
    fault.body = nlohmann::json{{"error", {{"code", code}, {"message", message}}}}.dump();
    return fault;
}

// Waits until the simulator has received `count` calls of a tool.
bool received(const std::string& tool, std::size_t count = 1) {
    for (int i = 0; i < 2000; ++i) {
        if (sim().toolCalls(tool).size() >= count) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

TEST_F(RouterTest, ServiceFailuresReachTheFrameworkTranslated) {
    put("Inbox/a.txt");
    struct Case {
        std::string name;
        std::function<void()> inject;
        FileProviderError expected;
    };
    auto fault = [](arvexsim::Fault f) { return [f] { sim().injectFault("fs_stat", f); }; };
    arvexsim::Fault garbage, drop;
    garbage.garbage = true;
    drop.drop = true;
    const std::vector<Case> cases = {
        {"phone offline", [this] { sim().setOffline(id, true); }, fpError(FileProviderError::serverUnreachable)},
        {"not_found", fault(refusal(404, "not_found", "Gone.")), fpError(FileProviderError::noSuchItem)},
        {"refused with a message", fault(refusal(403, "forbidden", "The phone says no.")),
         cocoaError(FileProviderError::fileReadUnknown, "The phone says no.")},
        {"unreadable reply", fault(garbage),
         cocoaError(FileProviderError::fileReadUnknown, arvex::Router::malformedReply("fs_stat").message)},
        {"connection dropped", fault(drop), fpError(FileProviderError::serverUnreachable)},
        {"signed out", fault(refusal(401, "unauthenticated", "Sign in again.")),
         fpError(FileProviderError::notAuthenticated)},
    };
    for (const auto& c : cases) {
        c.inject();
        auto found = lookup("Inbox/a.txt");
        EXPECT_EQ(providerError(found.error), c.expected) << c.name << ": " << describe(found.error);
        sim().clearFaults();
        sim().setOffline(id, false);
    }
    EXPECT_EQ(lookup("Inbox/a.txt").error, nullptr) << "the session survives a signed-out answer it renewed";
}

TEST_F(RouterTest, FetchingAFileTheServiceCannotReadIsNoSuchItemEvenWhenTheLookupSucceeds) {
    put("Inbox/a.txt", "bytes");
    auto f = refusal(404, "not_found", "The file is gone.");
    sim().injectFault("fs_read", f);
    auto fetched = fetch("Inbox/a.txt");
    EXPECT_EQ(providerError(fetched.error), fpError(FileProviderError::noSuchItem)) << describe(fetched.error);
    EXPECT_FALSE(fetched.file);
}

TEST_F(RouterTest, AFetchWhoseLookupFailsLeavesNoDownloadBehind) {
    put("Inbox/a.txt", "bytes");
    const auto temporaryBefore = fileCount(World::get().temporary());
    sim().injectFault("fs_stat", refusal(503, "node_offline", "The phone is offline."));
    auto fetched = fetch("Inbox/a.txt");
    EXPECT_EQ(providerError(fetched.error), fpError(FileProviderError::serverUnreachable));
    EXPECT_EQ(sim().toolCalls("fs_read").size(), 1u) << "both halves ran";
    EXPECT_EQ(fileCount(World::get().temporary()), temporaryBefore);
}

TEST_F(RouterTest, TheEmptyFileOfAFailedCreateIsRemovedToo) {
    const auto temporaryBefore = fileCount(World::get().temporary());
    sim().injectFault("fs_write", refusal(507, "no_space", "The phone has no room left."));
    auto created = create("Inbox", "empty.txt");
    EXPECT_EQ(providerError(created.error),
              cocoaError(FileProviderError::fileReadUnknown, "The phone has no room left."));
    EXPECT_FALSE(exists("Inbox/empty.txt"));
    EXPECT_EQ(fileCount(World::get().temporary()), temporaryBefore);
}

TEST_F(RouterTest, AnUnreachablePhoneNeverMakesItemsLookDeleted) {
    put("Inbox/a.txt");
    auto anchor = enumerateWorkingSet();
    const auto anchorsBefore = extension->snapshots()->anchors();

    sim().setOffline(id, true);
    put("Inbox/b.txt");
    auto offline = changes(anchor);
    EXPECT_EQ(providerError(offline.error), fpError(FileProviderError::serverUnreachable));
    EXPECT_THAT(offline.updates, IsEmpty());
    EXPECT_THAT(offline.deletions, IsEmpty());
    auto listing = enumerate(fileprovider::workingSet);
    EXPECT_EQ(providerError(listing.error), fpError(FileProviderError::serverUnreachable));
    EXPECT_EQ(extension->snapshots()->anchors(), anchorsBefore) << "a failed listing records nothing";

    sim().setOffline(id, false);
    auto back = changes(anchor);
    ASSERT_EQ(back.error, nullptr) << describe(back.error);
    EXPECT_EQ(back.updated(), std::set<std::string>{"Inbox/b.txt"});
    EXPECT_THAT(back.deletions, IsEmpty());
}

// Puts the simulator's paging settings back however a test ends.
struct PagingSettings {
    explicit PagingSettings(arvexsim::PagePositions form) { sim().setPagePositions(form); }
    ~PagingSettings() {
        sim().setPagePositions(arvexsim::PagePositions::index);
        sim().setIgnorePagePositions(false);
        sim().setAfterListingPage(nullptr);
    }
};

const std::pair<arvexsim::PagePositions, const char*> pageForms[] = {{arvexsim::PagePositions::index, "index"},
                                                                     {arvexsim::PagePositions::token, "token"}};

std::string padded(int i) {
    auto text = std::to_string(i);
    return std::string(5 - text.size(), '0') + text;
}

// fs_list calls for one phone folder.
std::size_t listings(const std::string& phonePath, bool recursive) {
    std::size_t count = 0;
    for (const auto& call : sim().toolCalls("fs_list")) {
        if (call.arguments.value("path", "") == phonePath && call.arguments.value("recursive", false) == recursive)
            ++count;
    }
    return count;
}

// Whatever "next" means to the relay, the client sends it back as it came: three pages, every
// entry once, and entries added between the pages neither repeat nor hide one that stayed.
TEST_F(RouterTest, AFolderChangedBetweenPagesIsListedWholeForTheHostsInEitherPositionForm) {
    for (const auto& [form, name] : pageForms) {
        PagingSettings settings(form);
        const std::string folder = std::string("Inbox/Big-") + name;
        for (int i = 0; i < 1200; ++i)
            put(folder + "/f-" + padded(i));
        sim().clearRecords();
        int pages = 0;
        sim().setAfterListingPage([&](const nlohmann::json& arguments) {
            if (arguments.value("path", "") != "Zinth/" + folder || ++pages != 1) return;
            put(folder + "/a-early"); // before the page just sent
            put(folder + "/zz-late"); // after it
        });

        auto whole = enumerate(folder, true);
        ASSERT_EQ(whole.error, nullptr) << name << ": " << describe(whole.error);
        ASSERT_EQ(whole.batches.size(), 1u);
        const auto listed = whole.identifiers();
        EXPECT_EQ(whole.batches[0].size(), listed.size()) << name << ": an entry came twice";
        for (int i = 0; i < 1200; ++i)
            ASSERT_TRUE(listed.count(folder + "/f-" + padded(i))) << name << ": f-" << padded(i) << " was skipped";
        EXPECT_TRUE(listed.count(folder + "/zz-late")) << name;
        EXPECT_THAT(whole.partial, IsEmpty()) << name;
        EXPECT_EQ(listings("Zinth/" + folder, false), 3u) << name;
    }
}

// A relay that answers every page from the start: the second page brings nothing new, and the
// listing stops there, the folder named as listed in part, nothing twice. The working set too.
TEST_F(RouterTest, ARelayThatIgnoresThePositionStopsAfterTheSecondPageWithTheFolderPartial) {
    for (int i = 0; i < 5200; ++i)
        put("Inbox/Big/f-" + padded(i));
    put("Inbox/Big/a-sub/x"); // not flat: listed page by page, also once a snapshot shows it
    for (const auto& [form, name] : pageForms) {
        PagingSettings settings(form);
        sim().setIgnorePagePositions(true);
        sim().clearRecords();

        auto folder = enumerate("Inbox/Big", true);
        ASSERT_EQ(folder.error, nullptr) << name << ": " << describe(folder.error);
        ASSERT_EQ(folder.batches.size(), 1u);
        EXPECT_EQ(folder.batches[0].size(), 500u) << name;
        EXPECT_EQ(folder.identifiers().size(), 500u) << name;
        EXPECT_EQ(folder.partial, std::vector<fileprovider::ItemIdentifier>{"Inbox/Big"}) << name;
        EXPECT_EQ(listings("Zinth/Inbox/Big", false), 2u) << name;

        auto all = enumerate(fileprovider::workingSet);
        ASSERT_EQ(all.error, nullptr) << name << ": " << describe(all.error);
        EXPECT_EQ(all.partial, std::vector<fileprovider::ItemIdentifier>{"Inbox"}) << name;
        std::size_t items = 0;
        for (const auto& batch : all.batches)
            items += batch.size();
        EXPECT_EQ(items, all.identifiers().size()) << name << ": an entry came twice";
        EXPECT_EQ(listings("Zinth/Inbox", true), 2u) << name;
        EXPECT_EQ(listings("Zinth/Outbox", true), 1u) << name;
    }
}

// A folder the last snapshot showed with more than a page of entries and nothing below its
// subfolders is listed with everything below it, in pages of 5,000: one call instead of three.
// Once it has something deeper, that listing is dropped at the first page for the plain one.
TEST_F(RouterTest, AFolderTheSnapshotShowedFlatIsListedInLargePagesUntilItIsNot) {
    for (const auto& [form, name] : pageForms) {
        PagingSettings settings(form);
        const std::string folder = std::string("Inbox/Flat-") + name;
        for (int i = 0; i < 1200; ++i)
            put(folder + "/f-" + padded(i));
        fs::create_directories(storage() / folder / "empty");
        ASSERT_EQ(enumerate(fileprovider::workingSet).error, nullptr) << name;
        sim().clearRecords();

        auto flat = enumerate(folder, true);
        ASSERT_EQ(flat.error, nullptr) << name << ": " << describe(flat.error);
        ASSERT_EQ(flat.batches.size(), 1u);
        EXPECT_EQ(flat.batches[0].size(), 1201u) << name << ": every direct child once";
        EXPECT_TRUE(flat.identifiers().count(folder + "/empty")) << name;
        EXPECT_THAT(flat.partial, IsEmpty()) << name;
        EXPECT_EQ(listings("Zinth/" + folder, true), 1u) << name;
        EXPECT_EQ(listings("Zinth/" + folder, false), 0u) << name;

        put(folder + "/empty/now-not");
        sim().clearRecords();
        auto deeper = enumerate(folder, true);
        ASSERT_EQ(deeper.error, nullptr) << name << ": " << describe(deeper.error);
        EXPECT_EQ(deeper.batches[0].size(), 1201u) << name;
        EXPECT_FALSE(deeper.identifiers().count(folder + "/empty/now-not")) << name << ": not a direct child";
        EXPECT_EQ(listings("Zinth/" + folder, true), 1u) << name;
        EXPECT_EQ(listings("Zinth/" + folder, false), 3u) << name;
    }
}

// More than one recursive page: the working set is whole, in a few calls, and a change made
// while it is listed is reported once without anything looking deleted.
TEST_F(RouterTest, TheWorkingSetOfADriveLargerThanOneRecursivePageIsListedWhole) {
    constexpr int files = 12000;
    for (int i = 0; i < files; ++i)
        put("Inbox/d" + std::to_string(i % 10) + "/f-" + padded(i));
    put("Photos/IMG_0001.jpg");
    PagingSettings settings(arvexsim::PagePositions::token);
    sim().clearRecords();

    auto first = enumerate(fileprovider::workingSet);
    ASSERT_EQ(first.error, nullptr) << describe(first.error);
    EXPECT_THAT(first.partial, IsEmpty());
    // The tops, ten folders, the files and the photo.
    EXPECT_EQ(first.identifiers().size(), static_cast<std::size_t>(3 + 10 + files + 1));
    EXPECT_EQ(listings("Zinth/Inbox", true), 3u) << "12,010 entries in pages of 5,000";
    EXPECT_EQ(sim().toolCalls("fs_list").size(), 5u) << "no folder listed on its own";
    auto anchor = *extension->snapshots()->latestAnchor();

    int pages = 0;
    sim().setAfterListingPage([&](const nlohmann::json& arguments) {
        if (arguments.value("path", "") == "Zinth/Inbox" && ++pages == 1) put("Inbox/d0/a-new");
    });
    auto during = changes(anchor);
    ASSERT_EQ(during.error, nullptr) << describe(during.error);
    EXPECT_THAT(during.deletions, IsEmpty());
    auto after = changes(*during.anchor);
    ASSERT_EQ(after.error, nullptr) << describe(after.error);
    EXPECT_THAT(after.deletions, IsEmpty());
    std::vector<std::string> reported;
    for (const auto* round : {&during, &after}) {
        for (const auto& path : round->updated())
            reported.push_back(path);
    }
    // The folder too: its modification time moved.
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, (std::vector<std::string>{"Inbox/d0", "Inbox/d0/a-new"})) << "each once";
}

// A top the relay gives only in part (it stopped moving on through the pages): what the earlier
// snapshot held below it is carried forward, never reported deleted.
TEST_F(RouterTest, ATopListedOnlyInPartNeverMakesItsItemsLookDeleted) {
    constexpr int files = 5200;
    for (int i = 0; i < files; ++i)
        put("Inbox/f-" + padded(i));
    put("Outbox/gone.txt");
    PagingSettings settings(arvexsim::PagePositions::index);

    auto first = enumerate(fileprovider::workingSet);
    ASSERT_EQ(first.error, nullptr) << describe(first.error);
    EXPECT_THAT(first.partial, IsEmpty());
    auto anchor = *extension->snapshots()->latestAnchor();

    sim().setIgnorePagePositions(true);
    fs::remove(storage() / "Outbox/gone.txt");
    for (int round = 0; round < 3; ++round) {
        auto next = changes(anchor);
        ASSERT_EQ(next.error, nullptr) << describe(next.error);
        EXPECT_EQ(next.partial, std::vector<fileprovider::ItemIdentifier>{"Inbox"});
        // Deletions in a top listed whole are still reported.
        EXPECT_EQ(next.deleted(), round == 0 ? std::set<std::string>{"Outbox/gone.txt"} : std::set<std::string>{});
        anchor = *next.anchor;
    }
    // The 200 files past the first page were carried forward each time.
    auto versions = extension->snapshots()->versions(anchor);
    ASSERT_TRUE(versions);
    EXPECT_TRUE(versions->count("Inbox/f-" + padded(files - 1)));
    EXPECT_EQ(versions->size(), static_cast<std::size_t>(3 + files));
}

// The tops' listings are worked on as they come in; one that fails after the others arrived
// still fails the whole enumeration, which reports and records nothing.
TEST_F(RouterTest, ATopFailingAfterTheOthersAnsweredFailsTheEnumerationAndRecordsNothing) {
    put("Inbox/a.txt");
    put("Photos/b.jpg");
    auto first = enumerate(fileprovider::workingSet);
    ASSERT_EQ(first.error, nullptr) << describe(first.error);
    const auto anchor = *extension->snapshots()->latestAnchor();
    const auto anchors = extension->snapshots()->anchors();

    put("Inbox/new.txt");
    fs::remove(storage() / "Inbox/a.txt");
    auto late = refusal(403, "forbidden", "The phone stumbled.");
    late.delay = 300ms;
    late.path = "Zinth/Photos";
    sim().injectFault("fs_list", late);
    auto next = changes(anchor);
    EXPECT_EQ(providerError(next.error), cocoaError(FileProviderError::fileReadUnknown, "The phone stumbled."));
    EXPECT_THAT(next.updates, IsEmpty());
    EXPECT_THAT(next.deletions, IsEmpty());
    EXPECT_EQ(extension->snapshots()->anchors(), anchors) << "the failed enumeration recorded a snapshot";
}

// A server may close a kept-alive connection just as a request goes out on it. A transfer GET
// or PUT is then sent once more on a new connection; a tool call is not (the relay may have
// acted on it).
TEST_F(RouterTest, ATransferOnAConnectionTheServerResetIsSentOnceMoreAToolCallIsNot) {
    put("Inbox/a.txt", "hello");
    auto transfers = [] {
        std::size_t count = 0;
        for (const auto& request : sim().requests())
            count += request.path.starts_with("/transfer/");
        return count;
    };

    const int resetsBefore = sim().reusedConnectionsReset();
    auto resets = [&] { return sim().reusedConnectionsReset() - resetsBefore; };
    ASSERT_EQ(lookup("Inbox/a.txt").error, nullptr); // a connection to reuse
    sim().resetReusedConnections(1, "/transfer/");
    auto fetched = fetch("Inbox/a.txt");
    ASSERT_EQ(fetched.error, nullptr) << describe(fetched.error);
    EXPECT_EQ(readFile(*fetched.file), "hello");
    fs::remove(*fetched.file);
    EXPECT_EQ(resets(), 1);
    EXPECT_EQ(transfers(), 1u) << "the reset request was never read; its repeat was";

    auto source = World::get().dir() / "retried-upload.txt";
    writeFile(source, std::string(200000, 'u'));
    sim().resetReusedConnections(1, "/transfer/");
    auto changed = modify("Inbox/a.txt", fileprovider::contentsField, source);
    ASSERT_EQ(changed.error, nullptr) << describe(changed.error);
    EXPECT_EQ(read("Inbox/a.txt"), std::string(200000, 'u')) << "the upload was rewound and sent whole";
    EXPECT_EQ(resets(), 2);
    EXPECT_EQ(transfers(), 2u);

    const auto statsBefore = sim().toolCalls("fs_stat").size();
    sim().resetReusedConnections(1, "/api/v1/tools/fs_stat");
    auto refused = lookup("Inbox/a.txt");
    EXPECT_EQ(providerError(refused.error), fpError(FileProviderError::serverUnreachable));
    EXPECT_EQ(resets(), 3);
    EXPECT_EQ(sim().toolCalls("fs_stat").size(), statsBefore) << "a tool call is never sent twice";
}

TEST_F(RouterTest, TheCurrentAnchorOfAnUnreachableNeverEnumeratedDomainIsNothing) {
    sim().setOffline(id, true);
    EXPECT_EQ(currentAnchor(), std::nullopt);
    EXPECT_FALSE(extension->snapshots()->latestAnchor());
}

TEST_F(RouterTest, CancellingARequestTheServiceIsSlowToAnswerEndsItAsUserCancelled) {
    put("Inbox/a.txt");
    put("Photos/IMG.jpg");
    put("Photos/.thumbs/IMG.jpg.jpg");
    struct Case {
        std::string tool;
        std::function<std::shared_ptr<platform::Progress>(Recorder<std::exception_ptr>&)> start;
    };
    auto errorOnly = [](Recorder<std::exception_ptr>& r) { return r.handler(); };
    const std::vector<Case> cases = {
        {"fs_stat",
         [&](Recorder<std::exception_ptr>& r) {
             return extension->item("Inbox/a.txt", {}, [h = errorOnly(r)](auto, std::exception_ptr e) { h(e); });
         }},
        {"fs_read",
         [&](Recorder<std::exception_ptr>& r) {
             return extension->fetchContents("Inbox/a.txt", std::nullopt, {},
                                             [h = errorOnly(r)](auto, auto, std::exception_ptr e) { h(e); });
         }},
        {"fs_list",
         [&](Recorder<std::exception_ptr>& r) {
             return extension->createItem(std::make_shared<TestItem>("Inbox", "new.txt"), 0, std::nullopt, 0, {},
                                          [h = errorOnly(r)](auto, auto, auto, std::exception_ptr e) { h(e); });
         }},
        {"fs_delete",
         [&](Recorder<std::exception_ptr>& r) { return extension->deleteItem("Inbox/a.txt", {}, 0, {}, r.handler()); }},
    };
    // Longer than any cancellation takes: an answer that waited it out would be a success.
    arvexsim::Fault slow;
    slow.delay = 5s;
    for (const auto& c : cases) {
        sim().clearRecords();
        sim().injectFault(c.tool, slow);
        Recorder<std::exception_ptr> done;
        auto progress = c.start(done);
        ASSERT_TRUE(received(c.tool)) << c.tool;
        progress->cancel();
        auto error = std::get<0>(done.first(10s));
        EXPECT_EQ(providerError(error), cocoaError(FileProviderError::userCancelled))
            << c.tool << ": " << describe(error);
        EXPECT_EQ(progress->completedUnitCount(), 0) << c.tool;
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(done.count(), 1u) << c.tool;
        sim().clearFaults();
    }
    EXPECT_TRUE(exists("Inbox/a.txt"));
    EXPECT_FALSE(exists("Inbox/new.txt"));

    // Thumbnails: every item still gets its call, then the request ends cancelled.
    sim().clearRecords();
    sim().injectFault("transfer", slow);
    auto t = startThumbnails({"Photos/IMG.jpg", "Photos/IMG.jpg"});
    for (int i = 0; i < 2000 && std::ranges::none_of(sim().requests(),
                                                     [](const auto& r) { return r.path.starts_with("/transfer/"); });
         ++i) {
        std::this_thread::sleep_for(5ms);
    }
    progress->cancel();
    EXPECT_EQ(providerError(std::get<0>(t->done.first(10s))), cocoaError(FileProviderError::userCancelled));
    EXPECT_EQ(t->perItem.count(), 2u);
    EXPECT_EQ(progress->completedUnitCount(), 0);
}

TEST_F(RouterTest, ThumbnailsAreFetchedAtMostFourAtATime) {
    std::vector<std::string> photos;
    for (int i = 1; i <= 10; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "IMG_%04d.HEIC", i);
        photos.push_back(std::string("Photos/") + name);
        put(photos.back(), "photo");
        // The last photo has no thumbnail.
        if (i != 10) put(std::string("Photos/.thumbs/") + name + ".jpg", "JPEG " + std::to_string(i));
    }
    // Every transfer takes at least this long once it has arrived.
    constexpr auto hold = 200ms;
    arvexsim::Fault slow;
    slow.delay = std::chrono::duration_cast<std::chrono::milliseconds>(hold);
    sim().injectFault("transfer", slow);
    sim().clearRecords();

    using Clock = std::chrono::steady_clock;
    auto countTransfers = [] {
        return static_cast<std::size_t>(std::ranges::count_if(
            sim().requests(), [](const auto& r) { return r.method == "GET" && r.path.starts_with("/transfer/"); }));
    };
    const auto started = Clock::now();
    auto t = startThumbnails(photos);
    // When each transfer was first seen (never earlier than it arrived).
    std::vector<Clock::time_point> seen;
    while (t->done.count() == 0 && Clock::now() - started < 20s) {
        auto now = Clock::now();
        for (auto n = countTransfers(); seen.size() < n;)
            seen.push_back(now);
        std::this_thread::sleep_for(1ms);
    }
    const auto elapsed = Clock::now() - started;
    EXPECT_EQ(std::get<0>(t->done.first()), nullptr);

    ASSERT_EQ(seen.size(), photos.size() - 1) << "one transfer per thumbnail file";
    // With at most four in flight, the j-th transfer cannot arrive before one of the first j-1
    // has been held for `hold` since the (j-4)-th arrived. Seen times are late by the polling
    // lag at most, which the margin absorbs.
    for (std::size_t j = 4; j < seen.size(); ++j) {
        EXPECT_GE(seen[j] - seen[j - 4], hold / 2) << "transfer " << j + 1 << " started while four were in flight";
    }
    EXPECT_GE(elapsed, 3 * hold) << "nine transfers, four at a time, take three rounds";

    ASSERT_EQ(t->perItem.count(), photos.size());
    std::map<std::string, std::optional<std::string>> images;
    for (const auto& [identifier, data, error] : t->perItem.calls()) {
        EXPECT_EQ(error, nullptr);
        EXPECT_TRUE(images.emplace(identifier, data).second) << identifier << " answered twice";
    }
    for (int i = 1; i <= 10; ++i) {
        const auto& data = images[photos[i - 1]];
        const auto expected = i == 10 ? std::nullopt : std::optional<std::string>("JPEG " + std::to_string(i));
        EXPECT_EQ(data, expected) << photos[i - 1];
    }
}

} // namespace
} // namespace extensiontest
