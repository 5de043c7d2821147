// The file tools' replies and refusals as a client reads them.

#include "SimFixture.hpp"

#include <thread>

namespace simtest {
namespace {

using Files = SimFixture;

// Seven files at three to a page come back as pages of 3, 3 and 1, each reply's next being sent
// back as the following offset. File f4 holds four bytes, so the digit in a name is also the size
// its entry must report, and f0 covers the empty file.
TEST_F(Files, ListingPagesCoverTheFolderOnceInOrder) {
    for (int i = 0; i < 7; ++i)
        writeFile(phone() / "Zinth" / "Inbox" / ("f" + std::to_string(i)), std::string(i, 'x'));

    std::vector<std::string> seen;
    json page = {{"node", "pixel"}, {"path", "Zinth/Inbox"}, {"limit", 3}};
    // The bound of five rounds, two more than needed, turns a listing that never stops into a
    // failed comparison of names instead of a hang.
    for (int round = 0; round < 5; ++round) {
        auto reply = call("fs_list", page);
        ASSERT_EQ(reply.status, 200) << reply.body;
        for (const auto& entry : reply.body["entries"]) {
            EXPECT_EQ(entry["path"], "Zinth/Inbox/" + entry["name"].get<std::string>());
            EXPECT_EQ(entry["size"], entry["name"].get<std::string>()[1] - '0');
            EXPECT_EQ(entry["is_dir"], false);
            EXPECT_TRUE(entry["modified_at"].get<std::string>().ends_with("Z"));
            seen.push_back(entry["name"]);
        }
        // A reply that leaves truncated out counts as the last page. Leaving here also means total
        // is checked only on pages that have a successor.
        if (!reply.body.value("truncated", false)) break;
        EXPECT_EQ(reply.body["total"], 7);
        page["offset"] = reply.body["next"];
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"f0", "f1", "f2", "f3", "f4", "f5", "f6"}));
}

// Pages split the folder in name order; an entry added or removed between pages moves no entry
// that stayed into another page, in either form of position. Every page says where it stands.
TEST_F(Files, PagesOfAChangingFolderNeitherSkipNorRepeatAnEntryThatStayed) {
    const auto folder = phone() / "Zinth" / "Inbox";
    for (const auto form : {arvexsim::PagePositions::index, arvexsim::PagePositions::token}) {
        // Both forms must start from the same seven names, so whatever the previous round added or
        // removed goes first. The folder itself goes too, and writeFile has to bring it back.
        fs::remove_all(folder);
        for (const char* name : {"b", "d", "f", "h", "j", "l", "n"})
            writeFile(folder / name, "x");
        sim.setPagePositions(form);
        std::vector<std::string> seen;
        std::vector<json> nexts;
        json page = {{"node", "pixel"}, {"path", "Zinth/Inbox"}, {"limit", 3}};
        for (int round = 0; round < 5; ++round) {
            auto reply = call("fs_list", page);
            ASSERT_EQ(reply.status, 200) << reply.body;
            for (const auto& entry : reply.body["entries"])
                seen.push_back(entry["name"]);
            // Each page counts the folder as it is now: seven at first, then 7 + 3 added (a, g, k)
            // - 2 removed (d, j) = 8.
            EXPECT_EQ(reply.body["total"], round == 0 ? 7 : 8) << reply.body;
            if (!reply.body["truncated"].get<bool>()) {
                EXPECT_FALSE(reply.body.contains("next"));
                break;
            }
            nexts.push_back(reply.body["next"]);
            page["offset"] = reply.body["next"];
            // The changes come once, between the first page (b, d, f) and the second, so every
            // later page is asked for with a position given before or after a known set of
            // changes.
            if (round == 0) {
                writeFile(folder / "a", "x"); // before the page sent
                fs::remove(folder / "d");     // in it
                writeFile(folder / "g", "x"); // after it
                fs::remove(folder / "j");     // after it
                writeFile(folder / "k", "x");
            }
        }
        // The pages are b d f, then g h k, then l n. Here d stays because it was sent before it
        // was removed, a is missing because it sorts before the point already reached, and j was
        // gone before its page came.
        EXPECT_EQ(seen, (std::vector<std::string>{"b", "d", "f", "g", "h", "k", "l", "n"}));
        // The checks below read nexts[0] and nexts[1], so a shorter list has to end the test here.
        ASSERT_EQ(nexts.size(), 2u);
        if (form == arvexsim::PagePositions::index) {
            // The live folder is now a b f g h k l n. One entry came and one went before the first
            // position, so g still sits at 3, and three entries later l sits at 6.
            EXPECT_EQ(nexts, (std::vector<json>{3, 6})) << "entries before the next page, as first counted";
        } else {
            // Tokens are compared only with each other: a later page's token must order after an
            // earlier one's, whatever it contains.
            EXPECT_LT(nexts[0], nexts[1]);
            EXPECT_NE(nexts[0], 3) << "a token, not an index";
        }
    }
    sim.setPagePositions(arvexsim::PagePositions::index);
}

// The walk puts a folder's contents straight after the folder, ahead of its next sibling. "A/x"
// therefore precedes "A b", although comparing whole path strings would reverse them, since a
// space sorts before a slash.
TEST_F(Files, RecursivePagesFollowTheWalkAndPositionsAreCheckedOrIgnored) {
    for (const char* path : {"A/x", "A/y", "A b", "B/z", "C"})
        writeFile(phone() / "Zinth" / path, "x");
    const json first = {{"node", "pixel"}, {"path", "Zinth"}, {"limit", 2}, {"recursive", true}};
    std::vector<std::string> seen;
    json page = first;
    for (int round = 0; round < 6; ++round) {
        auto reply = call("fs_list", page);
        ASSERT_EQ(reply.status, 200) << reply.body;
        for (const auto& entry : reply.body["entries"])
            seen.push_back(entry["path"]);
        if (!reply.body["truncated"].get<bool>()) break;
        page["offset"] = reply.body["next"];
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"Zinth/A", "Zinth/A/x", "Zinth/A/y", "Zinth/A b", "Zinth/B", "Zinth/B/z",
                                              "Zinth/C"}));

    // A token the listing never gave is refused; with the fault, every position is ignored.
    sim.setPagePositions(arvexsim::PagePositions::token);
    page = first;
    page["offset"] = 12345;
    EXPECT_EQ(call("fs_list", page).status, 400);
    sim.setIgnorePagePositions(true);
    // The same request that was just refused now answers from the start of the walk, and it is
    // truncated because two of seven entries fit.
    auto again = call("fs_list", page);
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.body["entries"][0]["path"], "Zinth/A");
    EXPECT_EQ(again.body["truncated"], true);
    sim.setIgnorePagePositions(false);
    sim.setPagePositions(arvexsim::PagePositions::index);
}

// The simulator keeps what it read of a settled tree between pages; a change anywhere in it, at
// the top or deep down, before the page or after it, still shows on the next page.
TEST_F(Files, PagesOfASettledTreeSeeChangesDeepInIt) {
    const auto top = phone() / "Zinth";
    for (const auto form : {arvexsim::PagePositions::index, arvexsim::PagePositions::token}) {
        fs::remove_all(top);
        for (const char* path : {"A/x", "A/y", "B/z", "C"})
            writeFile(top / path, "x");
        std::this_thread::sleep_for(std::chrono::milliseconds(120)); // past the coarse clock's tick
        sim.setPagePositions(form);
        std::vector<std::string> seen;
        std::vector<json> totals, nexts;
        json page = {{"node", "pixel"}, {"path", "Zinth"}, {"limit", 2}, {"recursive", true}};
        // Totals are recorded before the last-page check and positions after it, so four pages
        // leave four totals but only three positions.
        for (int round = 0; round < 6; ++round) {
            auto reply = call("fs_list", page);
            ASSERT_EQ(reply.status, 200) << reply.body;
            for (const auto& entry : reply.body["entries"])
                seen.push_back(entry["path"]);
            totals.push_back(reply.body["total"]);
            if (!reply.body["truncated"].get<bool>()) break;
            nexts.push_back(reply.body["next"]);
            page["offset"] = reply.body["next"];
            if (round == 0) {
                writeFile(top / "A" / "w", "x"); // before the resume point, in a folder already read
                fs::remove(top / "B" / "z");     // after it
                writeFile(top / "B" / "q", "x");
                writeFile(top / "D" / "e", "x"); // a new folder at the top
            }
        }
        // A/w is never seen because it sorts before A/x, the last entry of the first page. B/z
        // vanished before its page, while B/q and the new folder D lie ahead and must appear.
        EXPECT_EQ(seen, (std::vector<std::string>{"Zinth/A", "Zinth/A/x", "Zinth/A/y", "Zinth/B", "Zinth/B/q",
                                                  "Zinth/C", "Zinth/D", "Zinth/D/e"}));
        // The tree starts as A, A/x, A/y, B, B/z and C, six entries. A/w, B/q, D and D/e join and
        // B/z leaves, which makes 6 + 4 - 1 = 9.
        EXPECT_EQ(totals, (std::vector<json>{6, 9, 9, 9}));
        if (form == arvexsim::PagePositions::index) {
            // The second page sends A/y and B, resuming after A/x even though A/w has pushed A/y
            // from index 2 to 3. Its next is 5, not 4, because A/w is now counted; the two entries
            // after that give 7.
            EXPECT_EQ(nexts, (std::vector<json>{2, 5, 7}));
        }
    }
    sim.setPagePositions(arvexsim::PagePositions::index);
}

// An index the listing never gave counts that many entries into the walk, across folders.
TEST_F(Files, AnIndexOfItsOwnStartsThatFarIntoTheWalk) {
    for (const char* path : {"A/S/p", "A/S/q", "A/x", "A b", "B/z", "C", "D/E/F/g"})
        writeFile(phone() / "Zinth" / path, "x");
    const std::vector<std::string> walk = {"Zinth/A",   "Zinth/A/S",   "Zinth/A/S/p",  "Zinth/A/S/q", "Zinth/A/x",
                                           "Zinth/A b", "Zinth/B",     "Zinth/B/z",    "Zinth/C",     "Zinth/D",
                                           "Zinth/D/E", "Zinth/D/E/F", "Zinth/D/E/F/g"};
    const auto n = static_cast<int>(walk.size());
    constexpr int limit = 3;
    // From the end back: no page given so far ended at the index asked for.
    for (int offset = n + 1; offset >= 1; --offset) {
        auto reply =
            call("fs_list",
                 {{"node", "pixel"}, {"path", "Zinth"}, {"recursive", true}, {"limit", limit}, {"offset", offset}});
        ASSERT_EQ(reply.status, 200) << reply.body;
        std::vector<std::string> paths;
        for (const auto& entry : reply.body["entries"])
            paths.push_back(entry["path"]);
        // Both ends are clamped to the 13 entries. Offset 14 gives an empty page, 12 gives the
        // last entry alone, 10 gives exactly the last three and is not truncated, and 9 is the
        // first on the way down that has a next, 12.
        const auto from = std::min(offset, n), to = std::min(offset + limit, n);
        EXPECT_EQ(paths, std::vector<std::string>(walk.begin() + from, walk.begin() + to)) << "offset " << offset;
        EXPECT_EQ(reply.body["total"], n) << "offset " << offset;
        EXPECT_EQ(reply.body["truncated"], to < n) << "offset " << offset;
        // A missing next reads as null here, so the last page must not offer a position.
        EXPECT_EQ(reply.body.value("next", json()), to < n ? json(to) : json()) << "offset " << offset;
    }
}

// Entry paths start with the folder as the caller wrote it: a leading slash is kept or left out to
// match, while doubled and trailing slashes are dropped. An empty path means the top, and its
// entries do get a leading slash.
TEST_F(Files, EntryPathsKeepTheCallersForm) {
    writeFile(phone() / "Zinth" / "Inbox" / "Notes" / "a.txt", "a");
    struct Case {
        const char* path;
        bool recursive;
        std::vector<std::string> paths;
    };
    const Case cases[] = {
        {"/Zinth/Inbox/", false, {"/Zinth/Inbox/Notes"}},
        {"Zinth//Inbox", true, {"Zinth/Inbox/Notes", "Zinth/Inbox/Notes/a.txt"}},
        {"", false, {"/Zinth"}},
    };
    for (const auto& c : cases) {
        json arguments = {{"node", "pixel"}, {"path", c.path}};
        // The argument is sent only when true, so the other cases also show that a listing without
        // it stays one level deep: the first returns Notes but not the file inside.
        if (c.recursive) arguments["recursive"] = true;
        auto reply = call("fs_list", arguments);
        ASSERT_EQ(reply.status, 200) << c.path;
        std::vector<std::string> paths;
        for (const auto& entry : reply.body["entries"])
            paths.push_back(entry["path"]);
        EXPECT_EQ(paths, c.paths) << c.path;
    }
}

// The cases share one tree and run in order. The refused delete of Full must leave it intact for
// the mkdir and read cases after it, so the recursive delete that succeeds has to come last.
TEST_F(Files, StatDeleteAndMkdirAnswerWithTheirCodes) {
    writeFile(phone() / "Inbox" / "Full" / "a.txt", "a");
    struct Case {
        const char* tool;
        json arguments;
        int status;
        const char* code; // empty: success
    };
    // The tools differ over missing parents: fs_mkdir creates New on the way to Deeper, while
    // fs_write refuses a file whose folder does not exist.
    const Case cases[] = {
        {"fs_stat", {{"path", "/Inbox/none"}}, 404, "not_found"},
        {"fs_stat", {{"path", "/Inbox/Full/a.txt"}}, 200, ""},
        {"fs_delete", {{"path", "/Inbox/none"}, {"recursive", false}}, 404, "not_found"},
        {"fs_delete", {{"path", "/Inbox/Full"}, {"recursive", false}}, 409, "not_empty"},
        {"fs_delete", {{"path", "/"}, {"recursive", true}}, 403, "forbidden"},
        {"fs_mkdir", {{"path", "/Inbox/Full/a.txt"}}, 409, "exists"},
        {"fs_mkdir", {{"path", "/Inbox/New/Deeper"}}, 200, ""},
        {"fs_read", {{"path", "/Inbox/Full"}}, 409, "is_a_folder"},
        {"fs_write", {{"path", "/Inbox/Missing/x.txt"}}, 404, "not_found"},
        {"fs_list", {{"path", 5}}, 400, "invalid_arguments"},
        {"fs_delete", {{"path", "/Inbox/Full"}, {"recursive", true}}, 200, ""},
    };
    for (const auto& c : cases) {
        auto arguments = c.arguments;
        arguments["node"] = "pixel";
        auto reply = call(c.tool, arguments);
        EXPECT_EQ(reply.status, c.status) << c.tool << " " << arguments.dump() << " " << reply.body;
        EXPECT_EQ(errorCode(reply), c.code) << c.tool << " " << arguments.dump();
    }
    EXPECT_TRUE(fs::is_directory(phone() / "Inbox" / "New" / "Deeper"));
    EXPECT_FALSE(fs::exists(phone() / "Inbox" / "Full"));

    // With allow_missing, the path that gave a 404 in the first case is a success with an empty
    // object, so a client must look for the entry and not rely on the status.
    auto missing = call("fs_stat", {{"node", "pixel"}, {"path", "/Inbox/none"}, {"allow_missing", true}});
    EXPECT_EQ(missing.status, 200);
    EXPECT_EQ(missing.body, json::object());
}

TEST_F(Files, RefusalsNameAllowedRootsAndOfflinePhones) {
    fs::create_directories(phone() / "sdcard" / "DCIM");
    sim.setAllowRoots("pixel", {"/sdcard/DCIM", "/sdcard/Download"});
    auto probe = call("fs_list", {{"node", "pixel"}, {"path", "/"}, {"limit", 1}});
    EXPECT_EQ(probe.status, 403);
    EXPECT_TRUE(
        probe.body["error"]["message"].get<std::string>().ends_with("allow-roots ([/sdcard/DCIM /sdcard/Download])"))
        << probe.body;
    EXPECT_EQ(call("fs_list", {{"node", "pixel"}, {"path", "/sdcard/DCIM"}}).status, 200);
    // DCIMx begins with the text of an allowed root but lies outside it, so roots have to match
    // whole path components, not string prefixes.
    EXPECT_EQ(call("fs_list", {{"node", "pixel"}, {"path", "/sdcard/DCIMx"}}).status, 403);

    sim.setOffline("pixel", true);
    // The path is inside an allowed root, so the refusal can only come from the phone being
    // offline.
    auto offline = call("fs_stat", {{"node", "pixel"}, {"path", "/sdcard/DCIM"}});
    EXPECT_NE(errorCode(offline).find("offline"), std::string::npos) << offline.body;
    EXPECT_EQ(errorCode(call("fs_stat", {{"node", "nope"}, {"path", "/"}})), "unknown_node");
}

TEST_F(Files, EnvelopeAndErrorFormAreSwitchable) {
    writeFile(phone() / "a.txt", "abc");
    json stat = {{"node", "pixel"}, {"path", "/a.txt"}};
    EXPECT_EQ(call("fs_stat", stat).body["entry"]["size"], 3);
    // The envelope wraps a reply under the tool's own name and is set per tool, which is why the
    // fs_list reply below still has entries at its top level.
    sim.setEnvelope("fs_stat", true);
    EXPECT_EQ(call("fs_stat", stat).body["fs_stat"]["entry"]["size"], 3);
    EXPECT_TRUE(call("fs_list", {{"node", "pixel"}, {"path", "/"}}).body.contains("entries"));

    // The envelope for fs_stat is still on here, yet the flat error has code, message and call_id
    // at the top level: errors are not wrapped.
    sim.setErrorForm(arvexsim::ErrorForm::flat);
    auto flat = call("fs_stat", {{"node", "pixel"}, {"path", "/none"}});
    EXPECT_EQ(flat.status, 404);
    EXPECT_EQ(flat.body["code"], "not_found");
    EXPECT_TRUE(flat.body["message"].is_string());
    EXPECT_TRUE(flat.body["call_id"].is_string());
    EXPECT_FALSE(flat.body.contains("error"));
}

// Chunks are held back until one arrives with done set. Before that the file shows neither on disk
// under its name nor in a listing, so a reader never meets half of it.
TEST_F(Files, InlineChunksLandWholeOnTheLastOne) {
    fs::create_directories(phone() / "Inbox");
    json write = {{"node", "pixel"}, {"path", "/Inbox/n.txt"}, {"encoding", "utf8"}, {"chunk", "Hello, "}};
    EXPECT_EQ(call("fs_write", write).status, 200);
    EXPECT_FALSE(fs::exists(phone() / "Inbox" / "n.txt"));
    EXPECT_TRUE(call("fs_list", {{"node", "pixel"}, {"path", "/Inbox"}}).body["entries"].empty());

    // The encoding belongs to the chunk, not the file: plain text and base64 join into one file of
    // 7 + 6 = 13 bytes.
    write["encoding"] = "base64";
    write["chunk"] = "d29ybGQh"; // "world!"
    write["done"] = true;
    auto done = call("fs_write", write);
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(done.body["entry"]["size"], 13);
    EXPECT_EQ(readFile(phone() / "Inbox" / "n.txt"), "Hello, world!");
    // Exactly one entry in the folder shows that nothing used to hold the earlier chunk was left
    // beside the finished file.
    EXPECT_EQ(std::distance(fs::directory_iterator(phone() / "Inbox"), fs::directory_iterator()), 1);

    write["encoding"] = "rot13";
    EXPECT_EQ(errorCode(call("fs_write", write)), "invalid_arguments");
}

// A handler's returned value becomes the reply body, and a ToolError it throws becomes the status
// and error code of the reply. A name with no handler is answered with unknown_tool.
TEST_F(Files, TestsCanAddTools) {
    sim.setTool("whoami", [](const arvexsim::ToolCall& c) { return json{{"user", c.user}}; });
    sim.setTool("node_list",
                [](const arvexsim::ToolCall&) -> json { throw arvexsim::ToolError(409, "timeout", "Too slow."); });
    EXPECT_EQ(call("whoami", json::object()).body["user"], "sim-user");
    auto refused = call("node_list", json::object());
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(errorCode(refused), "timeout");
    EXPECT_EQ(errorCode(call("no_such_tool", json::object())), "unknown_tool");
}

} // namespace
} // namespace simtest
