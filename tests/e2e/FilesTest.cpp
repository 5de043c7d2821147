// The file commands of the real zinth program, through the drive extension, against the
// simulator program and in demonstration mode; and the failures people meet: signed out, phone
// offline, bad addresses.

#include "Programs.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include <sys/stat.h>

namespace {

using namespace e2etest;
using nlohmann::json;
namespace fs = std::filesystem;

// Items are read in the order they stand in the array, so comparing the result with a vector also
// checks the order. Each item needs a string "name": the const operator[] adds no missing key, and
// a value of another type throws on conversion.
std::vector<std::string> names(const json& items) {
    std::vector<std::string> result;
    for (const auto& item : items)
        result.push_back(item["name"]);
    return result;
}

// Takes both shapes an entry can have, a bare string or an object with a "path", so the same
// helper reads "updated", "deleted" and "partial".
std::vector<std::string> paths(const json& items) {
    std::vector<std::string> result;
    for (const auto& item : items)
        result.push_back(item.is_string() ? item.get<std::string>() : item["path"].get<std::string>());
    return result;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// A private setting with a sample phone "pixel" shown as the drive "Pixel".
class Files : public ::testing::Test {
  protected:
    // Runs before each test. A fatal failure here makes GoogleTest skip the test body, so no test
    // runs without its drive. The drive can then be addressed as "pixel" or as "Pixel".
    void SetUp() override {
        makeSamplePhone(corner, phone);
        const auto add = corner.zinth({"drives", "add", "pixel", "--name", "Pixel", "--device", "Pixel"});
        ASSERT_EQ(add.exitCode, 0) << add.err;
    }

    // Puts the simulator's address into the environment that later commands run with, so it has to
    // come before signIn(). Arguments passed as extra replace the default instead of adding to it,
    // so callers that want approval repeat "--approve".
    void startSimulator(const std::vector<std::string>& extra = {"--approve"}) {
        simulator = std::make_unique<Simulator>(corner, std::map<std::string, fs::path>{{"pixel", phone}}, extra);
        corner.environment["ARVEX_BASE_URL"] = simulator->baseURL();
    }

    // Needs a running simulator. A failed ASSERT leaves only this helper, not the test that called
    // it, so the test goes on and its next commands fail as well.
    void signIn() {
        const auto result = corner.zinth({"signin", "--follow"});
        ASSERT_EQ(result.exitCode, 0) << result.err;
    }

    Result zinth(const std::vector<std::string>& arguments) const { return corner.zinth(arguments); }

    // The order of these members matters: phone is built from corner and drive from phone. The
    // simulator is declared last and so is destroyed first, while the corner it was given still
    // exists.
    Corner corner;
    fs::path phone = corner.root() / "phone";
    fs::path drive = phone / "Zinth";
    std::unique_ptr<Simulator> simulator;
};

// One long story on one drive: later steps use what earlier ones left, such as the report.pdf that
// is put, fetched, and asked about with stat. Moving a step can change the names and exit codes
// expected further down.
TEST_F(Files, EveryFileCommandThroughTheSimulator) {
    startSimulator();
    signIn();

    auto root = zinth({"ls", "pixel", "--json"});
    ASSERT_EQ(root.exitCode, 0) << root.err;
    // The top level shows display names, while the folders on disk are Inbox, Outbox and Photos.
    // Addresses accept either form, and the steps below mix them on purpose.
    EXPECT_EQ(names(parse(root)), (std::vector<std::string>{"To Pixel", "From Pixel", "Recent Photos"}));

    auto inbox = zinth({"ls", "Pixel:To Pixel", "--json"});
    ASSERT_EQ(inbox.exitCode, 0) << inbox.err;
    EXPECT_EQ(names(parse(inbox)), (std::vector<std::string>{"Notes", "Welcome.txt"}));
    EXPECT_EQ(parse(inbox)[0]["folder"], true);

    // Put, and put again under a name that is taken: nothing is replaced.
    const auto local = corner.root() / "report.pdf";
    std::string bytes;
    // Gives 0, 7, 14 and so on, repeating after 251 bytes. Zero bytes and line ends are among
    // them, so text handling would show, and a period that does not divide common block sizes
    // reveals a swapped or repeated block. The largest product, 299999 * 7, fits an int.
    for (int i = 0; i < 300000; ++i)
        bytes += static_cast<char>(i * 7 % 251);
    writeFile(local, bytes);
    auto put = zinth({"put", local.string(), "pixel:Inbox", "--json"});
    ASSERT_EQ(put.exitCode, 0) << put.err;
    EXPECT_EQ(parse(put)["name"], "report.pdf");
    EXPECT_EQ(parse(put)["renamed"], false);
    EXPECT_EQ(readFile(drive / "Inbox" / "report.pdf"), bytes);

    // The same local name now holds other bytes, so the checks can tell which upload ended up in
    // which file.
    writeFile(local, "second");
    auto clash = zinth({"put", local.string(), "pixel:To Pixel", "--json"});
    ASSERT_EQ(clash.exitCode, 0) << clash.err;
    EXPECT_EQ(parse(clash)["name"], "report 2.pdf");
    // The folder was addressed as "To Pixel", but the reply gives the path with the folder's own
    // name, Inbox.
    EXPECT_EQ(parse(clash)["path"], "Inbox/report 2.pdf");
    EXPECT_EQ(readFile(drive / "Inbox" / "report.pdf"), bytes);
    EXPECT_EQ(readFile(drive / "Inbox" / "report 2.pdf"), "second");

    // Get, byte for byte; an existing file is not replaced without --force.
    const auto saved = corner.root() / "saved.pdf";
    auto get = zinth({"get", "pixel:Inbox/report.pdf", saved.string()});
    ASSERT_EQ(get.exitCode, 0) << get.err;
    EXPECT_EQ(readFile(saved), bytes);
    // Different content marks the local file, so a refused get that had still touched it would be
    // noticed.
    writeFile(saved, "mine");
    EXPECT_EQ(zinth({"get", "pixel:Inbox/report.pdf", saved.string()}).exitCode, 2);
    EXPECT_EQ(readFile(saved), "mine");
    ASSERT_EQ(zinth({"get", "pixel:Inbox/report.pdf", saved.string(), "--force"}).exitCode, 0);
    EXPECT_EQ(readFile(saved), bytes);
    // With an existing folder as destination, the file is saved inside it under the name it has on
    // the drive.
    fs::create_directories(corner.root() / "downloads");
    ASSERT_EQ(zinth({"get", "pixel:From Pixel/Report.txt", (corner.root() / "downloads").string()}).exitCode, 0);
    EXPECT_EQ(readFile(corner.root() / "downloads" / "Report.txt"), readFile(drive / "Outbox" / "Report.txt"));

    auto stat = zinth({"stat", "pixel:Inbox/report.pdf", "--json"});
    ASSERT_EQ(stat.exitCode, 0) << stat.err;
    // Still the 300000 bytes of the first upload, since the clash went to "report 2.pdf".
    EXPECT_EQ(parse(stat)["size"], bytes.size());
    EXPECT_EQ(parse(stat)["can_delete"], true);

    ASSERT_EQ(zinth({"mkdir", "pixel:Outbox/Scans"}).exitCode, 0);
    EXPECT_TRUE(fs::is_directory(drive / "Outbox" / "Scans"));
    // A folder that already exists is an error for plain mkdir, but success with -p.
    EXPECT_EQ(zinth({"mkdir", "pixel:Outbox/Scans"}).exitCode, 1);
    EXPECT_EQ(zinth({"mkdir", "-p", "pixel:Outbox/Scans"}).exitCode, 0);
    // -p makes every missing folder on the way, and refuses to go through a file.
    ASSERT_EQ(zinth({"mkdir", "-p", "pixel:Inbox/a/b/c"}).exitCode, 0);
    EXPECT_TRUE(fs::is_directory(drive / "Inbox" / "a" / "b" / "c"));
    EXPECT_EQ(zinth({"mkdir", "-p", "pixel:Inbox/Welcome.txt/d"}).exitCode, 2);
    // The refused mkdir must not have got around the file by making a folder with a numbered name,
    // as put does for a taken name.
    EXPECT_FALSE(fs::exists(drive / "Inbox" / "Welcome.txt 2"));

    // A folder goes only when asked for with -r.
    EXPECT_EQ(zinth({"rm", "pixel:Inbox/Notes"}).exitCode, 2);
    EXPECT_TRUE(fs::exists(drive / "Inbox" / "Notes" / "Shopping list.txt"));
    ASSERT_EQ(zinth({"rm", "-r", "pixel:Inbox/Notes"}).exitCode, 0);
    EXPECT_FALSE(fs::exists(drive / "Inbox" / "Notes"));
    ASSERT_EQ(zinth({"rm", "pixel:Inbox/report 2.pdf"}).exitCode, 0);
    EXPECT_FALSE(fs::exists(drive / "Inbox" / "report 2.pdf"));
    // The file went with the command before, so this is the exit code for an item that is not
    // there, 3, as opposed to 2 for a refused request.
    EXPECT_EQ(zinth({"rm", "pixel:Inbox/report 2.pdf"}).exitCode, 3);

    // What the drive does not let change.
    EXPECT_EQ(zinth({"rm", "pixel:Recent Photos/IMG_0001.jpg"}).exitCode, 4);
    EXPECT_EQ(zinth({"put", local.string(), "pixel:Photos"}).exitCode, 4);
    EXPECT_TRUE(fs::exists(drive / "Photos" / "IMG_0001.jpg"));

    const auto thumb = corner.root() / "thumb.jpg";
    auto thumbnail = zinth({"thumbnail", "pixel:Recent Photos/IMG_0001.jpg", "-o", thumb.string()});
    ASSERT_EQ(thumbnail.exitCode, 0) << thumbnail.err;
    // The expected picture is stored under the photo's full name plus another .jpg, so
    // IMG_0001.jpg has IMG_0001.jpg.jpg. Comparing with that file shows the stored thumbnail came
    // back, not the photo.
    EXPECT_EQ(readFile(thumb), readFile(drive / "Photos" / ".thumbs" / "IMG_0001.jpg.jpg"));
    // Without -o the picture goes to standard output, and the exact comparison proves that no
    // message is mixed into it.
    auto piped = zinth({"thumbnail", "pixel:Photos/IMG_0002.jpg"});
    ASSERT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_EQ(piped.out, readFile(drive / "Photos" / ".thumbs" / "IMG_0002.jpg.jpg"));
    EXPECT_EQ(zinth({"thumbnail", "pixel:Inbox/Welcome.txt", "-o", (corner.root() / "t2.jpg").string()}).exitCode, 3);
}

TEST_F(Files, ChangesSinceTheLastLookIncludingChangesBehindTheExtensionsBack) {
    startSimulator();
    signIn();

    auto first = zinth({"changes", "pixel", "--json"});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    // The first look has nothing to compare with, so it reports the existing files as updated and
    // says so with "first". The thumbnails folder stays out of the report.
    EXPECT_EQ(parse(first)["first"], true);
    const auto everything = paths(parse(first)["updated"]);
    EXPECT_TRUE(contains(everything, "Inbox/Welcome.txt"));
    EXPECT_TRUE(contains(everything, "Photos/IMG_0004.jpg"));
    EXPECT_FALSE(contains(everything, "Photos/.thumbs/IMG_0001.jpg.jpg"));

    // These three edits go straight to the phone's folder, so zinth can learn of them only by
    // comparing with its last look.
    writeFile(drive / "Outbox" / "new.txt", "made on the phone");
    fs::remove(drive / "Outbox" / "Report.txt");
    // The longer text changes the size too, so the edit can be noticed even if both writes carry
    // the same modification time.
    writeFile(drive / "Inbox" / "Welcome.txt", "changed on the phone, and longer than before");

    auto second = zinth({"changes", "pixel", "--json"});
    ASSERT_EQ(second.exitCode, 0) << second.err;
    const auto changes = parse(second);
    EXPECT_EQ(changes["first"], false);
    // New and changed files share one list, and the whole-vector comparison also fixes the order
    // and rules out extra entries.
    EXPECT_EQ(paths(changes["updated"]), (std::vector<std::string>{"Inbox/Welcome.txt", "Outbox/new.txt"}));
    EXPECT_EQ(paths(changes["deleted"]), (std::vector<std::string>{"Outbox/Report.txt"}));

    // Changes made through zinth itself are not reported back.
    writeFile(corner.root() / "mine.txt", "from the computer");
    ASSERT_EQ(zinth({"put", (corner.root() / "mine.txt").string(), "pixel:Inbox"}).exitCode, 0);
    // Two things are checked at once: the second look became the new starting point, so its three
    // changes are not repeated, and the file just put does not show up either.
    auto third = parse(zinth({"changes", "pixel", "--json"}));
    EXPECT_TRUE(third["updated"].empty()) << third.dump();
    EXPECT_TRUE(third["deleted"].empty()) << third.dump();
}

TEST_F(Files, NamesFromThePhoneCannotRewriteTheTerminal) {
    startSimulator();
    signIn();
    // Clears the screen, turns the text red, and starts a line of its own.
    const std::string hostile = "\x1b[2J\x1b[31mred\nfake\x7f\u0085.txt";
    const std::string shown = "?[2J?[31mred?fake??.txt";
    writeFile(drive / "Inbox" / hostile, "bytes");
    const auto clean = [&](const Result& result, const char* what) {
        for (const auto* stream : {&result.out, &result.err}) {
            EXPECT_EQ(stream->find_first_of("\x1b\x7f"), std::string::npos) << what << ": " << *stream;
            EXPECT_EQ(stream->find("\u0085"), std::string::npos) << what << ": " << *stream;
        }
    };

    const auto listing = zinth({"ls", "pixel:Inbox"});
    ASSERT_EQ(listing.exitCode, 0) << listing.err;
    clean(listing, "ls");
    EXPECT_NE(listing.out.find(shown), std::string::npos) << listing.out;
    // The lines are Notes, Welcome.txt and the hostile name. A line feed let through from that
    // name would make four.
    EXPECT_EQ(std::count(listing.out.begin(), listing.out.end(), '\n'), 3) << "one line per item: " << listing.out;
    // Scripts get the name exactly.
    EXPECT_TRUE(contains(names(parse(zinth({"ls", "pixel:Inbox", "--json"}))), hostile));

    const auto changes = zinth({"changes", "pixel"});
    ASSERT_EQ(changes.exitCode, 0) << changes.err;
    clean(changes, "changes");
    // The report for people uses the display name of the folder, To Pixel, in front of the masked
    // file name.
    EXPECT_NE(changes.out.find("To Pixel/" + shown), std::string::npos) << changes.out;

    const auto details = zinth({"stat", "pixel:Inbox/" + hostile});
    ASSERT_EQ(details.exitCode, 0) << details.err;
    clean(details, "stat");

    // The address carries the raw name, so masking may affect only what is printed, never which
    // file is looked up.
    const auto got = zinth({"get", "pixel:Inbox/" + hostile, (corner.root() / "got.txt").string()});
    ASSERT_EQ(got.exitCode, 0) << got.err;
    clean(got, "get");
    EXPECT_NE(got.out.find(shown), std::string::npos) << got.out;
    EXPECT_EQ(readFile(corner.root() / "got.txt"), "bytes");

    const auto removed = zinth({"rm", "pixel:Inbox/" + hostile});
    ASSERT_EQ(removed.exitCode, 0) << removed.err;
    clean(removed, "rm");
    EXPECT_NE(removed.out.find(shown), std::string::npos) << removed.out;
    EXPECT_FALSE(fs::exists(drive / "Inbox" / hostile));
}

// Folders bigger than a page are listed whole, whatever the relay's "next" means.
TEST_F(Files, AFolderOfSeveralPagesIsListedWholeInEitherPositionForm) {
    // The files are made once and serve both rounds of the loop below.
    for (int i = 0; i < 1200; ++i)
        writeFile(drive / "Inbox" / "Big" / ("f-" + std::to_string(i)), "");
    for (const char* form : {"index", "token"}) {
        startSimulator({"--approve", "--page-positions", form});
        signIn();
        const auto ls = zinth({"ls", "pixel:Inbox/Big", "--json"});
        ASSERT_EQ(ls.exitCode, 0) << form << ": " << ls.err;
        EXPECT_EQ(ls.err.find("only part"), std::string::npos) << form << ": " << ls.err;
        auto listed = names(parse(ls));
        EXPECT_EQ(listed.size(), 1200u) << form;
        // std::unique only drops equal neighbours, so the names are sorted first. It returns the
        // end when nothing repeats; together with the size of 1200 this shows that no page was
        // skipped or sent twice.
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(std::unique(listed.begin(), listed.end()), listed.end()) << form << ": a name came twice";

        const auto changes = zinth({"changes", "pixel", "--json"});
        ASSERT_EQ(changes.exitCode, 0) << form << ": " << changes.err;
        EXPECT_TRUE(parse(changes)["partial"].empty()) << form;
        // The first look reports everything; the second only what changed since (nothing).
        const auto updated = paths(parse(changes)["updated"]);
        // Both rounds share one corner, so the look saved in the "index" round is what the "token"
        // round compares with. Swapping the two forms would swap these expectations.
        if (std::string(form) == "index") {
            EXPECT_TRUE(contains(updated, "Inbox/Big/f-1199"));
        } else {
            EXPECT_TRUE(updated.empty()) << updated.size();
        }
        // Ends this simulator before the next one starts. Leaving it to the assignment in
        // startSimulator() would have both alive for a moment, as the new one is built before the
        // old one is released.
        simulator.reset();
    }
}

// A relay that answers every page from the start: what it sent is shown, and said to be a part.
TEST_F(Files, FoldersThePhoneSendsOnlyInPartAreShownAsSuch) {
    startSimulator({"--approve", "--ignore-page-positions"});
    signIn();
    for (int i = 0; i < 5200; ++i)
        writeFile(drive / "Inbox" / ("f-" + std::to_string(i)), "");

    auto first = zinth({"changes", "pixel", "--json"});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    // Only the overfull folder is named as partial; the others arrived whole.
    EXPECT_EQ(paths(parse(first)["partial"]), std::vector<std::string>{"Inbox"});
    fs::remove(drive / "Outbox" / "Report.txt");
    auto second = zinth({"changes", "pixel", "--json"});
    ASSERT_EQ(second.exitCode, 0) << second.err;
    // Deletions are still found in folders that arrived whole, while the Inbox files that were not
    // sent must not count as deleted. The exact comparison would fail on a single one of them.
    EXPECT_EQ(paths(parse(second)["deleted"]), std::vector<std::string>{"Outbox/Report.txt"});
    auto third = zinth({"changes", "pixel"});
    ASSERT_EQ(third.exitCode, 0) << third.err;
    // Without --json the notice goes to the error stream under the display name, and the command
    // still succeeds.
    EXPECT_NE(third.err.find("only part of To Pixel"), std::string::npos) << third.err;

    auto ls = zinth({"ls", "pixel:Inbox"});
    ASSERT_EQ(ls.exitCode, 0) << ls.err;
    EXPECT_NE(ls.err.find("only part of To Pixel"), std::string::npos) << ls.err;
    auto listed = names(parse(zinth({"ls", "pixel:Inbox", "--json"})));
    // The Inbox holds 5202 items, but each request is answered with the same start, so only 500
    // different names can be shown. Repeated items must be dropped, not listed again.
    EXPECT_EQ(listed.size(), 500u);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(std::unique(listed.begin(), listed.end()), listed.end()) << "a name came twice";
}

TEST_F(Files, DemonstrationModeNeedsNoNetwork) {
    // No simulator: ARVEX_BASE_URL points at a closed port.
    ASSERT_EQ(zinth({"demo", "on"}).exitCode, 0);
    auto init = zinth({"demo", "init", "--json"});
    ASSERT_EQ(init.exitCode, 0) << init.err;
    EXPECT_EQ(parse(init)[0]["filled"], true);
    // The path is taken from the reply, so the checks look at the folder the demonstration really
    // uses and not at the fixture's drive.
    const fs::path folder = parse(init)[0]["folder"].get<std::string>();
    EXPECT_TRUE(fs::exists(folder / "Photos" / ".thumbs" / "IMG_0001.jpg.jpg"));

    // A second init leaves the folder as it is.
    writeFile(folder / "Inbox" / "Welcome.txt", "edited");
    EXPECT_EQ(parse(zinth({"demo", "init", "--json"}))[0]["filled"], false);
    EXPECT_EQ(readFile(folder / "Inbox" / "Welcome.txt"), "edited");

    auto inbox = zinth({"ls", "pixel:Inbox", "--json"});
    ASSERT_EQ(inbox.exitCode, 0) << inbox.err;
    EXPECT_TRUE(contains(names(parse(inbox)), "Welcome.txt"));

    const auto local = corner.root() / "note.txt";
    writeFile(local, "demo bytes");
    ASSERT_EQ(zinth({"put", local.string(), "pixel:Outbox"}).exitCode, 0);
    // Reading the file directly shows that put reached the demonstration folder; the get that
    // follows then tests the way back on its own.
    EXPECT_EQ(readFile(folder / "Outbox" / "note.txt"), "demo bytes");
    const auto back = corner.root() / "back.txt";
    ASSERT_EQ(zinth({"get", "pixel:Outbox/note.txt", back.string()}).exitCode, 0);
    EXPECT_EQ(readFile(back), "demo bytes");
    // A folder is refused, and the copy the drive handed over goes with all it holds.
    EXPECT_EQ(zinth({"get", "pixel:Inbox/Notes", (corner.root() / "notes").string()}).exitCode, 2);
    EXPECT_TRUE(fs::is_empty(corner.root() / "tmp"));
    const auto thumb = corner.root() / "thumb.jpg";
    ASSERT_EQ(zinth({"thumbnail", "pixel:Photos/IMG_0003.jpg", "-o", thumb.string()}).exitCode, 0);
    EXPECT_EQ(readFile(thumb), readFile(folder / "Photos" / ".thumbs" / "IMG_0003.jpg.jpg"));

    // Switched off, the same drive needs the service, which can't be reached; its folders still show.
    ASSERT_EQ(zinth({"demo", "off"}).exitCode, 0);
    // Listing inside a folder needs the service, so it ends in 6, while the top level can be
    // listed without it.
    EXPECT_EQ(zinth({"ls", "pixel:Inbox"}).exitCode, 6);
    EXPECT_EQ(zinth({"ls", "pixel"}).exitCode, 0);
}

TEST_F(Files, SignedOutAndOfflineSayWhatToDo) {
    // The phone is offline from the start, so the commands before signIn() also show that being
    // signed out is reported first, with 5 and not 6.
    startSimulator({"--approve", "--offline", "pixel"});

    auto signedOut = zinth({"ls", "pixel:Inbox"});
    EXPECT_EQ(signedOut.exitCode, 5) << signedOut.err;
    EXPECT_NE(signedOut.err.find("zinth signin"), std::string::npos) << signedOut.err;
    auto signedOutJSON = zinth({"get", "pixel:Inbox/Welcome.txt", (corner.root() / "w.txt").string(), "--json"});
    EXPECT_EQ(signedOutJSON.exitCode, 5);
    // With --json the error is JSON as well, but it still goes to the error stream.
    EXPECT_EQ(json::parse(signedOutJSON.err)["error"]["kind"], "signed_out") << signedOutJSON.err;
    EXPECT_FALSE(fs::exists(corner.root() / "w.txt"));

    signIn();
    for (const auto& command : std::vector<std::vector<std::string>>{
             std::vector<std::string>{"ls", "pixel:Inbox"},
             {"get", "pixel:Inbox/Welcome.txt", (corner.root() / "w.txt").string()}}) {
        const auto offline = zinth(command);
        EXPECT_EQ(offline.exitCode, 6) << command[0] << ": " << offline.err;
        // The message has a typographic apostrophe, and the search compares bytes, so a straight
        // one here would not match.
        EXPECT_NE(offline.err.find("can’t be reached"), std::string::npos) << offline.err;
    }
    // Neither the signed-out get nor the offline one may leave an empty or partial file at its
    // destination.
    EXPECT_FALSE(fs::exists(corner.root() / "w.txt"));
    EXPECT_EQ(zinth({"ls", "pixel"}).exitCode, 0);
}

// Files whose size the system does not know, and names at the longest a name can be.
TEST_F(Files, PutsOfUnknownSizesAndLongestNames) {
    startSimulator();
    signIn();

    // /proc files say they are empty and are not.
    auto status = zinth({"put", "/proc/self/status", "pixel:Inbox", "--json"});
    ASSERT_EQ(status.exitCode, 0) << status.err;
    const auto sent = readFile(drive / "Inbox" / "status");
    // The file describes whichever process reads it, so there is no fixed text to compare with.
    // Its first label is enough to show that content was sent despite the reported size of zero.
    EXPECT_TRUE(sent.starts_with("Name:")) << sent.substr(0, 40);

    // The variant of a taken 255-byte name is shortened to fit, not refused.
    const std::string longest = std::string(251, 'x') + ".txt";
    writeFile(drive / "Inbox" / longest, "first");
    const auto local = corner.root() / "long.txt";
    writeFile(local, "second");
    auto put = zinth({"put", local.string(), "pixel:Inbox", "--name", longest, "--json"});
    ASSERT_EQ(put.exitCode, 0) << put.err;
    EXPECT_EQ(parse(put)["name"], std::string(249, 'x') + " 2.txt");
    EXPECT_EQ(readFile(drive / "Inbox" / longest), "first");
    EXPECT_EQ(readFile(drive / "Inbox" / (std::string(249, 'x') + " 2.txt")), "second");

    // One byte over the limit is refused outright: only a variant zinth makes itself is shortened,
    // not a name the user asked for.
    auto tooLong = zinth({"put", local.string(), "pixel:Inbox", "--name", std::string(256, 'y')});
    EXPECT_EQ(tooLong.exitCode, 2);
    EXPECT_NE(tooLong.err.find("at most 255"), std::string::npos) << tooLong.err;
}

// What `get` writes on this computer: only regular files are replaced, nothing is written
// through a planted link, a file that appears meanwhile is kept, and nothing is left behind
// however the program ends.
TEST_F(Files, GetNeverWritesThroughOrLeavesFilesBehind) {
    startSimulator();
    signIn();
    // At 3 MiB the file is far larger than a pipe usually buffers, so in the last step get is
    // still writing when head stops reading.
    std::string big(3 * 1024 * 1024, 'b');
    writeFile(drive / "Outbox" / "big.bin", big);

    const auto fifo = corner.root() / "fifo";
    // Opening a fifo for writing normally waits for a reader, so a get that tried it could hang
    // instead of failing.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto target = corner.root() / "target.txt";
    writeFile(target, "not yours");
    const auto link = corner.root() / "link.txt";
    fs::create_symlink(target, link);
    // Even --force is refused here, since it only allows replacing regular files.
    for (const auto& destination : {fifo, link}) {
        auto refused = zinth({"get", "pixel:Outbox/Report.txt", destination.string(), "--force"});
        EXPECT_EQ(refused.exitCode, 2) << destination << ": " << refused.err;
    }
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(readFile(target), "not yours");

    // Downloads in a temporary folder on another file system are copied next to the
    // destination: a link planted where that copy once went is never written through.
    const fs::path otherTemporary = "/dev/shm";
    // The word struct is needed because the function stat hides the type of the same name.
    struct stat here {
    }, there{};
    // Runs only where /dev/shm exists and lies on another file system than the corner. A plain
    // rename cannot cross file systems, and that is what forces the copy.
    if (::stat(otherTemporary.c_str(), &there) == 0 && ::stat(corner.root().c_str(), &here) == 0 &&
        here.st_dev != there.st_dev) {
        // A writable array is needed, since mkdtemp replaces the X characters in place; the path
        // is therefore taken from it only after the call.
        char pattern[] = "/dev/shm/zinth-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        const fs::path temporary = pattern;
        const auto saved = corner.root() / "saved.bin";
        fs::create_symlink(target, corner.root() / "saved.bin.zinth-partial");
        // A copy, so the other TMPDIR applies to this one command and the last step uses the usual
        // temporary folder again. run() is called directly because it takes the environment as an
        // argument.
        auto environment = corner.environment;
        environment["TMPDIR"] = temporary.string();
        auto get = run({ZINTH_BIN, "get", "pixel:Outbox/big.bin", saved.string()}, environment);
        EXPECT_EQ(get.exitCode, 0) << get.err;
        EXPECT_EQ(readFile(saved), big);
        EXPECT_EQ(readFile(target), "not yours");
        // Has to be checked before the clean-up on the next line, which would remove a leftover
        // download too.
        EXPECT_TRUE(fs::is_empty(temporary));
        fs::remove_all(temporary);
    }

    // A reader that stops early: the download is not left in the temporary folder.
    const auto temporary = corner.root() / "tmp";
    // The argument after the script becomes $0, so the program's path needs no escaping inside the
    // script. The pipeline's exit status is that of head, so the test looks at the output and the
    // temporary folder instead.
    auto head = run({"/bin/sh", "-c", std::string("\"$0\" get pixel:Outbox/big.bin - | head -c 10"), ZINTH_BIN},
                    corner.environment);
    EXPECT_EQ(head.out, big.substr(0, 10));
    // The streamed message is evaluated only when the check fails, so the folder then has a first
    // entry to name.
    EXPECT_TRUE(fs::is_empty(temporary)) << fs::begin(fs::directory_iterator(temporary))->path();
}

TEST_F(Files, BadAddressesFailBeforeAnyRequest) {
    // Nothing listens at ARVEX_BASE_URL, so any request would end in "unreachable" (6) instead.
    const auto local = corner.root() / "a.txt";
    writeFile(local, "a");
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
    };
    // 2 stands for requests refused as they are written: unknown drives, dot or empty path parts,
    // a folder given to get, bad local paths or names. 3 stands for well-formed paths whose top
    // folder this drive does not have, such as Music.
    const std::vector<Case> cases = {
        {{"ls", "nosuch"}, 2},
        {{"ls", "nosuch:Inbox"}, 2},
        {{"ls", "pixel:Inbox/../Outbox"}, 2},
        {{"stat", "pixel:Inbox//Welcome.txt"}, 2},
        {{"get", "pixel:./Inbox/Welcome.txt"}, 2},
        {{"get", "pixel:Inbox"}, 2},
        {{"get", "pixel:Inbox/Welcome.txt", (corner.root() / "no" / "such" / "folder").string()}, 2},
        {{"put", local.string(), "pixel:Inbox/.."}, 2},
        {{"put", (corner.root() / "missing.txt").string(), "pixel:Inbox"}, 2},
        {{"put", local.string(), "pixel:Inbox", "--name", "../a.txt"}, 2},
        {{"put", local.string(), "pixel:Inbox", "--name", std::string(256, 'n')}, 2},
        {{"mkdir", "pixel:Outbox/a/./b"}, 2},
        {{"rm", "pixel:Outbox/.."}, 2},
        {{"ls", "pixel:Music"}, 3},
        {{"thumbnail", "pixel:Camera/x.jpg", "-o", (corner.root() / "t.jpg").string()}, 3},
        {{"changes", "nosuch"}, 2},
    };
    // EXPECT rather than ASSERT lets the remaining cases run after a failure, and the printed
    // arguments tell which one it was. Each failure must also explain itself on the error stream.
    for (const auto& c : cases) {
        const auto result = zinth(c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode) << ::testing::PrintToString(c.arguments) << ": " << result.err;
        EXPECT_FALSE(result.err.empty()) << ::testing::PrintToString(c.arguments);
    }
    // Refused commands leave nothing behind, neither in the state folder nor at the thumbnail's
    // destination.
    EXPECT_FALSE(fs::exists(corner.stateHome() / "zinth" / "anchors.json"));
    EXPECT_FALSE(fs::exists(corner.root() / "t.jpg"));
}

} // namespace
