/*
 * Exercises the store that remembers, for one domain, which version each path had when a listing
 * was recorded, and that hands back an anchor naming the listing. record() adds an anchor or makes
 * it the newest, note() and forget() then edit the snapshots held, and the state goes to a JSON
 * file that a new store of the same domain reads back. Many checks rest on that: they reopen the
 * store, or end a forked child in the middle of its work, and compare what the file holds. Every
 * test makes its TestEnvironment before its stores, because the files land in that environment's
 * data folder.
 */
#include "extension/Snapshots.hpp"

#include "TestEnvironment.hpp"
#include "platform/Crypto.hpp"
#include "platform/Files.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using arvex::FileEntry;
using arvex::PhoneDrive;
using extensiontest::TestEnvironment;
using zinth::PhoneItem;
using zinth::Snapshots;

const PhoneDrive drive{"node-1", "My Pixel", "Pixel", "Zinth", true, true};
const std::string t = "2024-05-01T10:00:00Z";

// A path without a slash gives the root or a top folder, which has no entry, so size and date are
// ignored and the version is like "-To Pixel". With a slash the entry is a plain file named after
// the last component: "Inbox/a.txt" with size 5 gets the version "5-" + t + "-a.txt".
PhoneItem item(const std::string& path, int64_t size = 1, const std::string& modifiedAt = t) {
    if (path.find('/') == std::string::npos) return PhoneItem(path, std::nullopt, drive);
    return PhoneItem(path, FileEntry{path.substr(path.rfind('/') + 1), path, false, size, modifiedAt, std::nullopt},
                     drive);
}

// Each n gives a different listing and so a different anchor, while the same n gives the same one
// again. listing(2) holds four items: Inbox, Outbox, file0.txt of size 0 and file1.txt of size 1.
std::vector<PhoneItem> listing(int n) {
    std::vector<PhoneItem> items{item("Inbox"), item("Outbox")};
    for (int i = 0; i < n; ++i)
        items.push_back(item("Inbox/file" + std::to_string(i) + ".txt", i));
    return items;
}

TEST(Snapshots, AnchorIsTheDigestOfTheSortedListing) {
    TestEnvironment env;
    Snapshots store("drive-a");
    const std::vector<PhoneItem> items = {item("Outbox/b.txt", 2048), item("Inbox"), item("Inbox/a.txt", 5)};
    auto anchor = store.record(items);

    // One path=version line for each item, sorted by path and joined by newlines with none at the
    // end. Changing this layout changes the anchors, and those handed out earlier would no longer
    // match the same listing.
    const std::string text = "Inbox=-To Pixel\nInbox/a.txt=5-" + t + "-a.txt\nOutbox/b.txt=2048-" + t + "-b.txt";
    EXPECT_EQ(anchor, platform::crypto::hex(platform::crypto::sha256(text)));
    EXPECT_EQ(store.versions(anchor), (Snapshots::Versions{{"Inbox", "-To Pixel"},
                                                           {"Inbox/a.txt", "5-" + t + "-a.txt"},
                                                           {"Outbox/b.txt", "2048-" + t + "-b.txt"}}));

    auto reversed = std::vector<PhoneItem>(items.rbegin(), items.rend());
    EXPECT_EQ(store.record(reversed), anchor);
    EXPECT_EQ(store.anchors(), std::vector<std::string>{anchor}) << "recorded twice, remembered once";

    // An empty listing is still a snapshot: its anchor is known and gives empty Versions, not the
    // missing value an unknown anchor gives.
    auto empty = store.record(std::vector<PhoneItem>{});
    EXPECT_EQ(empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(store.versions(empty), Snapshots::Versions{});
    EXPECT_EQ(store.latestAnchor(), empty);
}

TEST(Snapshots, FirstItemWinsForADuplicatePath) {
    TestEnvironment env;
    Snapshots store("drive-a");
    auto anchor = store.record({item("Inbox/a.txt", 1), item("Inbox/a.txt", 2)});
    EXPECT_EQ(store.versions(anchor), (Snapshots::Versions{{"Inbox/a.txt", "1-" + t + "-a.txt"}}));
    // The duplicate is dropped before the digest is taken, so the anchor is that of the listing
    // with the size 1 item alone.
    EXPECT_EQ(anchor, store.record({item("Inbox/a.txt", 1)}));
}

TEST(Snapshots, KeepsTheNewestFourAnchors) {
    TestEnvironment env;
    Snapshots store("drive-a");
    std::vector<std::string> anchors;
    for (int i = 0; i < 5; ++i)
        anchors.push_back(store.record(listing(i)));
    EXPECT_FALSE(store.versions(anchors[0]));
    EXPECT_EQ(store.anchors(), std::vector<std::string>(anchors.begin() + 1, anchors.end()));
    EXPECT_EQ(store.latestAnchor(), anchors[4]);

    // Recording an older listing again makes it the newest instead of adding it twice.
    store.record(listing(2));
    // The order was 1, 2, 3, 4 before; 2 moves to the end and nothing is pushed out.
    EXPECT_EQ(store.anchors(), (std::vector<std::string>{anchors[1], anchors[3], anchors[4], anchors[2]}));
}

TEST(Snapshots, NoteAndForgetChangeEverySnapshot) {
    TestEnvironment env;
    Snapshots store("drive-a");
    // Neighbours of the folder Inbox/a in sort order: "Inbox/a.txt" comes just before "Inbox/a/"
    // and "Inbox/a0" just after it, because '.', '/' and '0' are consecutive characters.
    // Forgetting the folder must take the paths below it and leave these, which a bare prefix
    // match on "Inbox/a" would not.
    const std::vector<std::string> paths = {"Inbox",       "Inbox/a",  "Inbox/a/b.txt", "Inbox/a/c/d.txt",
                                            "Inbox/a.txt", "Inbox/a0", "Inbox/ab.txt",  "Outbox"};
    std::vector<PhoneItem> items;
    for (const auto& p : paths)
        items.push_back(item(p));
    auto first = store.record(items);
    items.push_back(item("Outbox/old.txt"));
    auto second = store.record(items);

    store.note(item("Outbox/new.txt", 99));
    store.forget("Inbox/a");
    for (const auto& anchor : {first, second}) {
        auto versions = store.versions(anchor);
        ASSERT_TRUE(versions);
        std::set<std::string> left;
        for (const auto& [path, version] : *versions)
            left.emplace(path);
        auto expected =
            std::set<std::string>{"Inbox", "Inbox/a.txt", "Inbox/a0", "Inbox/ab.txt", "Outbox", "Outbox/new.txt"};
        if (anchor == second) expected.insert("Outbox/old.txt");
        EXPECT_EQ(left, expected);
        EXPECT_EQ(versions->find("Outbox/new.txt")->second, "99-" + t + "-new.txt");
    }
    // An anchor names the listing as it was recorded, so after a note or forget it is no longer
    // the digest of the versions held under it.
    EXPECT_EQ(store.anchors(), (std::vector<std::string>{first, second})) << "anchors stay what they were";

    // The file catches up within the write interval, without a flush.
    const auto deadline = std::chrono::steady_clock::now() + 10 * Snapshots::writeInterval;
    // Each pass opens a new store to read the file afresh. After ten intervals the loop gives up
    // and the checks below report the difference.
    while (Snapshots("drive-a").versions(second) != store.versions(second) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(Snapshots::writeInterval / 10);
    Snapshots reopened("drive-a");
    EXPECT_EQ(reopened.versions(first), store.versions(first));
    EXPECT_EQ(reopened.versions(second), store.versions(second));
}

// Changes come faster than the file is written; the last of them still reaches it when the
// store goes, and when the process exits with the store still held.
TEST(Snapshots, ChangesReachTheFileWhenTheStoreGoesAndAtExit) {
    TestEnvironment env;
    std::string anchor;
    {
        Snapshots store("drive-a");
        anchor = store.record(listing(2));
        for (int i = 0; i < 50; ++i)
            store.note(item("Inbox/burst" + std::to_string(i)));
        store.forget("Inbox/burst0");
    }
    auto versions = Snapshots("drive-a").versions(anchor);
    ASSERT_TRUE(versions);
    EXPECT_EQ(versions->count("Inbox/burst49"), 1u);
    EXPECT_EQ(versions->count("Inbox/burst0"), 0u);

    // No store is open in this process at the fork: the child gets only the calling thread, so a
    // store opened before would have lost any background writer.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto* held = new Snapshots("drive-a"); // never destroyed, as by a task still running
        held->record(listing(3));
        held->note(item("Inbox/at-exit"));
        // std::exit runs the exit handlers but doesn't destroy the object on the heap. It may come
        // before the writer's next turn, so something run at exit has to write the note.
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    Snapshots reopened("drive-a");
    ASSERT_TRUE(reopened.latestAnchor());
    EXPECT_EQ(reopened.versions(*reopened.latestAnchor())->count("Inbox/at-exit"), 1u);
}

// Builds the expected versions without a store. set() replaces an earlier version of the same path
// where record() keeps the first, so this matches a recorded snapshot only for listings without
// duplicates.
Snapshots::Versions versionsOf(const std::vector<PhoneItem>& items) {
    Snapshots::Versions versions;
    for (const auto& i : items)
        versions.set(i.path(), i.snapshotVersion());
    return versions;
}

// A snapshot handed out stays as it was given while the store changes; renew() takes only the
// very snapshot recorded under the anchor, untouched since.
TEST(Snapshots, SharedSnapshotsStayAsGivenAndRenewTakesOnlyTheRecordedOne) {
    TestEnvironment env;
    Snapshots store("drive-a");
    const auto a = store.record(listing(2));
    const auto given = store.shared(a);
    const auto b = store.record(listing(3));

    EXPECT_TRUE(store.renew(a, given));
    EXPECT_EQ(store.anchors(), (std::vector<std::string>{b, a}));
    EXPECT_FALSE(store.renew(b, given)) << "another anchor's snapshot";

    store.note(item("Inbox/x"));
    EXPECT_EQ(*given, versionsOf(listing(2))) << "the holder saw the note";
    EXPECT_EQ(store.versions(a)->count("Inbox/x"), 1u);
    // note() changed the snapshot under this anchor, so even the current one no longer stands for
    // the listing the anchor names and can't be renewed.
    EXPECT_FALSE(store.renew(a, store.shared(a))) << "noted since it was recorded";

    EXPECT_EQ(store.record(listing(2)), a);
    EXPECT_EQ(store.versions(a), versionsOf(listing(2))) << "the latest anchor again, but the note must go";
    // The snapshot given before has the same contents as the one now under the anchor. It is
    // refused all the same, because renew() goes by identity rather than by comparing versions.
    EXPECT_FALSE(store.renew(a, given)) << "recorded anew: not the snapshot given before";
    EXPECT_TRUE(store.renew(a, store.shared(a)));
}

// Changes to a snapshot somebody holds wait beside it. Whoever asks next, and the file, see them
// in the order they were made, while it is still held and after it is let go.
TEST(Snapshots, ChangesToAHeldSnapshotAreSeenInOrderWhileItIsHeldAndAfter) {
    TestEnvironment env;
    Snapshots store("drive-a");
    const auto anchor = store.record(listing(3));
    auto given = store.shared(anchor);

    store.note(item("Inbox/dir/a.txt"));
    store.forget("Inbox/dir");
    store.note(item("Inbox/dir/b.txt", 7)); // after the forget: it stays
    store.note(item("Inbox/file1.txt", 9));
    store.forget("Inbox/file0.txt");
    auto expected = versionsOf(listing(3));
    expected.forget("Inbox/file0.txt");
    expected.set("Inbox/dir/b.txt", item("Inbox/dir/b.txt", 7).snapshotVersion());
    expected.set("Inbox/file1.txt", item("Inbox/file1.txt", 9).snapshotVersion());

    EXPECT_EQ(*given, versionsOf(listing(3))) << "the holder saw a change";
    EXPECT_EQ(store.versions(anchor), expected) << "while it is held";
    store.flush();
    EXPECT_EQ(Snapshots("drive-a").versions(anchor), expected) << "the file, written while it is held";

    // With the holder gone, the changes that waited have to be joined with the new one, and none
    // of them may be lost.
    given.reset();
    store.note(item("Inbox/last.txt"));
    expected.set("Inbox/last.txt", item("Inbox/last.txt").snapshotVersion());
    EXPECT_EQ(store.versions(anchor), expected) << "after it is let go";
    store.flush();
    EXPECT_EQ(Snapshots("drive-a").versions(anchor), expected);
}

// The file is written after a record when the store's writer gets to it, so a crash may lose the
// newest anchor: unknown, it makes the framework enumerate from scratch. It must never leave an
// anchor with versions the framework was not given: here `first`, recorded again without the
// note the file already holds for it.
TEST(Snapshots, ACrashAfterRecordLeavesNoAnchorWithVersionsNotHandedOut) {
    TestEnvironment env;
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe[0]);
        auto* store = new Snapshots("drive-a");
        auto anchors = store->record(listing(2));
        store->note(item("Inbox/mine.txt", 7));
        store->flush(); // as the writer would, sooner or later
        anchors += store->record(listing(3));
        // An anchor is a SHA-256 digest in hex, 64 characters, so this cuts the first one out of
        // the joined text. Recording listing(2) again has to give it back even though the snapshot
        // under it was noted meanwhile.
        const bool same = store->record(listing(2)) == anchors.substr(0, 64);
        if (::write(pipe[1], anchors.data(), anchors.size()) != static_cast<ssize_t>(anchors.size())) ::_exit(3);
        ::_exit(same ? 0 : 4); // no flush, no destructors: as a crash
    }
    ::close(pipe[1]);
    std::string anchors(128, '\0');
    const auto got = ::read(pipe[0], anchors.data(), anchors.size());
    ::close(pipe[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, 128);
    const auto first = anchors.substr(0, 64), second = anchors.substr(64);

    Snapshots reopened("drive-a");
    // The flushed file held this anchor with Inbox/mine.txt. Once record() has handed the anchor
    // out again for the plain listing, the file may no longer say otherwise, even if the process
    // ends at once.
    EXPECT_EQ(reopened.versions(first), versionsOf(listing(2)));
    // Losing the second anchor is allowed; having it with other versions is not.
    if (auto versions = reopened.versions(second)) {
        EXPECT_EQ(*versions, versionsOf(listing(3)));
    }
}

TEST(Snapshots, NoteWithoutAnchorsStillWritesTheFile) {
    TestEnvironment env;
    Snapshots store("drive-a");
    ASSERT_TRUE(store.file());
    EXPECT_FALSE(std::filesystem::exists(*store.file()));
    store.note(item("Inbox/a.txt"));
    EXPECT_TRUE(store.anchors().empty());
    store.flush();
    ASSERT_TRUE(std::filesystem::exists(*store.file()));
    // Compared as parsed JSON, so that the layout of the text doesn't matter. The noted path is
    // absent because there was no snapshot to put it in.
    EXPECT_EQ(nlohmann::json::parse(*platform::files::readFile(*store.file())),
              nlohmann::json::parse(R"({"order":[],"versions":{}})"));
}

TEST(Snapshots, ReopenedStoreKnowsItsAnchorsAndFileIsPrivate) {
    TestEnvironment env;
    std::vector<std::string> anchors;
    {
        Snapshots store("drive-a");
        for (int i = 0; i < 3; ++i)
            anchors.push_back(store.record(listing(i)));
        EXPECT_EQ(store.file(), env.dataHome() / "zinth" / "snapshot-drive-a.json");
    }
    Snapshots reopened("drive-a");
    EXPECT_EQ(reopened.anchors(), anchors);
    EXPECT_EQ(reopened.latestAnchor(), anchors.back());
    EXPECT_EQ(reopened.versions(anchors[1])->size(), 3u);
    EXPECT_TRUE(Snapshots("drive-b").anchors().empty()) << "domains share nothing";

    // Only the owner may read or write the file, or enter its folder, since the snapshots list the
    // names of the user's files.
    EXPECT_EQ(TestEnvironment::mode(*reopened.file()), 0600u);
    EXPECT_EQ(TestEnvironment::mode(reopened.file()->parent_path()), 0700u);
}

TEST(Snapshots, DamagedFileLoadsEmpty) {
    const std::string anchor(64, 'a');
    // One bad part discards the whole file: the anchor must not be known even where "order" itself
    // is well formed, as in the last three cases.
    const std::string cases[] = {
        "",
        "not json",
        "[]",
        R"({"order":[")" + anchor + R"("]})",                                           // "versions" missing
        R"({"versions":{}})",                                                           // "order" missing
        R"({"order":")" + anchor + R"(","versions":{}})",                               // order not an array
        R"({"order":[1],"versions":{}})",                                               // anchor not a string
        R"({"order":[")" + anchor + R"("],"versions":{")" + anchor + R"(":{"a":1}}})",  // version not a string
        R"({"order":[")" + anchor + R"("],"versions":{")" + anchor + R"(":[]}})",       // map not an object
        R"({"order":[")" + anchor + R"("],"versions":{")" + anchor + R"(":{"a":"v"}})", // cut short
    };
    for (const auto& content : cases) {
        TestEnvironment env;
        platform::files::writeAtomically(platform::files::applicationSupportDirectory() / "snapshot-d.json", content);
        Snapshots store("d");
        EXPECT_FALSE(store.latestAnchor()) << content;
        EXPECT_FALSE(store.versions(anchor)) << content;
    }
    // The same, well formed, is read: the cases above fail for the reason they name.
    TestEnvironment env;
    platform::files::writeAtomically(platform::files::applicationSupportDirectory() / "snapshot-d.json",
                                     R"({"versions":{")" + anchor + R"(":{"a":"v"}},"order":[")" + anchor + R"("]})");
    EXPECT_EQ(Snapshots("d").versions(anchor), (Snapshots::Versions{{"a", "v"}}));
}

// The file is read the quick way when laid out as the store writes it, and as any JSON otherwise:
// both must give the same store.
TEST(Snapshots, FileIsReadAlikeHoweverItIsLaidOut) {
    const std::string anchor(64, 'a');
    // The second path has a two-byte character, a quote, a backslash and a control character, so
    // reading it back depends on handling the escapes used in the layouts below.
    const Snapshots::Versions expected{{"Inbox", "d"}, {"Inbox/caf\u00e9/a\"b\\c\x01", "v1"}};
    const std::string written = R"({"Inbox":"d","Inbox/café/a\"b\\c\u0001":"v1"})";
    const std::string layouts[] = {
        // as the store writes it
        R"({"order":[")" + anchor + R"("],"versions":{")" + anchor + R"(":)" + written + "}}",
        // spaced out, members in another order, escapes the store never writes
        "{\n  \"versions\" : { \"" + anchor + R"(" : {"Inbox" : "d", "Inbox\/caf\u00e9\/a\"b\\c\u0001" : "v1"} },)" +
            "\n  \"order\" : [ \"" + anchor + "\" ]\n}\n",
        // a member it does not know
        R"({"order":[")" + anchor + R"("],"comment":"by hand","versions":{")" + anchor + R"(":)" + written + "}}",
    };
    for (const auto& content : layouts) {
        TestEnvironment env;
        platform::files::writeAtomically(platform::files::applicationSupportDirectory() / "snapshot-d.json", content);
        Snapshots store("d");
        EXPECT_EQ(store.latestAnchor(), anchor) << content;
        EXPECT_EQ(store.versions(anchor), expected) << content;
    }
}

TEST(Snapshots, DomainThatIsNoFileNameLivesInMemory) {
    TestEnvironment env;
    Snapshots store("a/b");
    EXPECT_FALSE(store.file());
    auto anchor = store.record(listing(1));
    EXPECT_EQ(store.latestAnchor(), anchor);
    store.note(item("Inbox/x"));
    EXPECT_EQ(store.versions(anchor)->count("Inbox/x"), 1u);
    // Taken literally, the name "snapshot-a/b.json" would mean a folder snapshot-a with a file in
    // it.
    EXPECT_FALSE(std::filesystem::exists(env.dataHome() / "zinth" / "snapshot-a"));
}

TEST(Snapshots, AnchorsThatAreNotUtf8AreNotFound) {
    TestEnvironment env;
    Snapshots store("drive-a");
    auto anchor = store.record(listing(1));
    EXPECT_TRUE(store.versions(anchor));
    // Has the length of a real anchor and differs only in its last byte, 0xff, which occurs
    // nowhere in UTF-8. The lookup must come back empty rather than throw.
    EXPECT_FALSE(store.versions(anchor.substr(0, 63) + "\xff"));
    EXPECT_FALSE(store.versions("\xff\xfe"));
    EXPECT_FALSE(store.versions(""));
}

// A file name that is not UTF-8 (possible on a local disk) must not stop the file being written.
TEST(Snapshots, PathsThatAreNotUtf8StillReachTheFile) {
    TestEnvironment env;
    std::string anchor;
    {
        Snapshots store("drive-a");
        // 0xe9 starts a three-byte sequence in UTF-8 and the dot can't continue it, so the path is
        // malformed.
        anchor = store.record({item("Inbox"), item("Inbox/caf\xe9.txt")});
    }
    Snapshots reopened("drive-a");
    EXPECT_EQ(reopened.latestAnchor(), anchor);
    // Only the count is compared; how the path is spelled after the reload is left open.
    EXPECT_EQ(reopened.versions(anchor)->size(), 2u);
}

// Names with characters JSON must escape come back from the file exactly as they went in.
TEST(Snapshots, EveryCharacterOfANameSurvivesTheFile) {
    TestEnvironment env;
    const std::vector<PhoneItem> items = {
        item("Inbox"),
        item("Inbox/say \"hi\".txt"),
        item("Inbox/back\\slash"),
        item("Inbox/line\nend\ttab\x01\x1f\x7f"),
        item("Inbox/caf\u00e9 \u00df \U0001F4F7.jpg"),
        item("Inbox/</script>&amp;"),
    };
    std::string anchor;
    Snapshots::Versions expected;
    {
        Snapshots store("drive-a");
        anchor = store.record(items);
        expected = *store.versions(anchor);
        ASSERT_EQ(expected.size(), items.size());
    }
    Snapshots reopened("drive-a");
    EXPECT_EQ(reopened.latestAnchor(), anchor);
    EXPECT_EQ(reopened.versions(anchor), expected);
}

// Writes keep the order their texts were made in: the file ends up as the last state in memory.
TEST(Snapshots, ConcurrentChangesLeaveFileAndMemoryAlike) {
    TestEnvironment env;
    Snapshots store("drive-a");
    std::vector<std::thread> threads;
    for (int n = 0; n < 4; ++n) {
        threads.emplace_back([&store, n] {
            for (int i = 0; i < 12; ++i) {
                auto path = "Inbox/t" + std::to_string(n) + "-" + std::to_string(i);
                // The threads record listing(0) to listing(11) between them, twelve anchors for a
                // store that keeps four, so snapshots are pushed out while other threads note and
                // forget.
                if (i % 4 == 0) store.record(listing(n + i));
                store.note(item(path, i));
                if (i % 3 == 0) store.forget(path);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Without it the file could still lag behind memory when it is read back.
    store.flush();
    Snapshots reopened("drive-a");
    ASSERT_EQ(reopened.anchors(), store.anchors());
    EXPECT_LE(store.anchors().size(), Snapshots::capacity);
    for (const auto& anchor : store.anchors())
        EXPECT_EQ(reopened.versions(anchor), store.versions(anchor));
}

// A process killed while it writes leaves the old file or the new one, never a damaged one.
TEST(Snapshots, FileSurvivesAKillDuringAWrite) {
    TestEnvironment env;
    std::vector<std::vector<PhoneItem>> listings;
    std::map<std::string, Snapshots::Versions> known;
    for (int k = 0; k < 6; ++k) {
        // Thousands of paths make each write long enough for a kill to land inside it. Going round
        // six listings with room for four means that the next one recorded has already been pushed
        // out, so the file has to change again and again.
        listings.push_back(listing(3000 + k));
        Snapshots::Versions versions;
        for (const auto& i : listings.back())
            versions.set(i.path(), i.snapshotVersion());
        known[Snapshots::anchor(versions)] = versions;
    }
    // The temporary is destroyed at the end of this statement, which leaves a whole file on disk
    // before the first child starts.
    Snapshots("killed").record(listings[0]);

    for (int round = 0; round < 40; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            Snapshots writer("killed");
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            for (int i = 0; i < 100000 && std::chrono::steady_clock::now() < deadline; ++i) {
                writer.record(listings[static_cast<std::size_t>(i) % listings.size()]);
                // Tells the parent after the first record that the store is open and at work; the
                // kill is timed from there.
                if (i == 0 && ::write(ready[1], "x", 1) != 1) ::_exit(2);
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        char byte = 0;
        // With the parent's write end closed, a child that dies early ends the pipe, and the read
        // returns 0 instead of waiting for ever.
        ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the writer never got going";
        ::close(ready[0]);
        // The delay steps through 16 values from 500 to 15455 microseconds, so that the forty
        // rounds hit different moments of a write.
        std::this_thread::sleep_for(std::chrono::microseconds(500 + 997 * (round % 16)));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status)) << "round " << round << ": the writer ended before the kill";

        Snapshots reopened("killed");
        auto anchors = reopened.anchors();
        ASSERT_FALSE(anchors.empty()) << "round " << round << ": the file was damaged";
        EXPECT_LE(anchors.size(), Snapshots::capacity);
        for (const auto& anchor : anchors) {
            // A mixed file would show up here as an anchor none of the six listings has, or below
            // as versions that don't belong to it.
            ASSERT_TRUE(known.contains(anchor)) << anchor;
            EXPECT_EQ(reopened.versions(anchor), known[anchor]) << "round " << round;
        }
    }
}

} // namespace
