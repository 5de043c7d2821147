/*
 * Checks how replies about files become records, and how ids, paths, dates, addresses and free
 * names are derived from them, mostly through tables of inputs with their expected results.
 * Replies for one entry, a listing or a transfer go through Router::decodeReply, and the
 * unreadable ones through expectMalformed, which pins the error a caller sees. Listings are also
 * read in two ways, as a whole and entry by entry, and the two results are compared over the same
 * bodies. The tests share no changing state, so they can run in any order.
 */
#include "ArvexKit/FileEntry.hpp"
#include "ArvexKit/FileListing.hpp"
#include "ArvexKit/FileLocation.hpp"
#include "ArvexKit/FileName.hpp"
#include "ArvexKit/FileTransfer.hpp"
#include "ArvexKit/FileTree.hpp"
#include "ArvexKit/ReplyDecoder.hpp"
#include "ArvexKit/Router.hpp"
#include "ArvexKit/StatReply.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

using arvex::FileEntry;
using arvex::FileListing;
using arvex::FileLocation;
using arvex::FileTransfer;
using arvex::FileTree;
using arvex::JSONObject;
using arvex::ReplyDecoder;
using arvex::Router;
using arvex::RouterError;
using namespace std::chrono;

namespace {

// The empty braces leave path, folder flag, size, date and reason absent, in the order FileEntry
// declares them. An expected entry built here therefore also checks that a decoder filled in
// nothing the reply did not say.
FileEntry named(const std::string& name) {
    return FileEntry{name, {}, {}, {}, {}, {}};
}

// The tool name is used only to build the expected message, so it has to match the name the decode
// callable passes to Router::decodeReply; otherwise a correct refusal would fail the comparison.
void expectMalformed(const std::string& body, const std::string& tool, auto decode) {
    try {
        decode(body);
        // Reached only when decode returned normally. It records a failure without ending the
        // test, so the remaining bodies are still tried. An exception of another type is not
        // caught here and ends the calling test.
        ADD_FAILURE() << "decoded: " << body;
    } catch (const RouterError& error) {
        // The message is compared as text, including the curly apostrophe, so a change of wording
        // in the decoder has to be made here too.
        EXPECT_EQ(error, RouterError(RouterError::Kind::malformed, "",
                                     "Arvex answered " + tool + " in a way this app can’t read."))
            << body;
    }
}

} // namespace

TEST(FileEntry, DecodesSnakeCaseAndCamelCaseKeys) {
    const FileEntry full{"a.jpg", "DCIM/a.jpg", false, 1234, "2024-05-01T10:20:30Z", "kept"};
    // The first body spells the keys is_dir and modified_at and carries an unknown key, extra,
    // which must be ignored; the second spells them isDir and modifiedAt. Both have to give the
    // same entry.
    for (
        const char* body : {
            R"({"name":"a.jpg","path":"DCIM/a.jpg","is_dir":false,"size":1234,"modified_at":"2024-05-01T10:20:30Z","reason":"kept","extra":[1]})",
            R"({"name":"a.jpg","path":"DCIM/a.jpg","isDir":false,"size":1234,"modifiedAt":"2024-05-01T10:20:30Z","reason":"kept"})",
        }) {
        EXPECT_EQ(Router::decodeReply<arvex::StatReply>(std::string(R"({"entry":)") + body + "}", "fs_stat").entry,
                  full)
            << body;
    }
    // Only the name is required; null counts as absent.
    EXPECT_EQ(Router::decodeReply<arvex::StatReply>(R"({"entry":{"name":"x","size":null}})", "fs_stat").entry,
              named("x"));
    // A reply without an entry is readable and gives no entry; it is not an error. Only an entry
    // that is present has to be well formed.
    EXPECT_EQ(Router::decodeReply<arvex::StatReply>(R"({})", "fs_stat").entry, std::nullopt);
}

TEST(FileEntry, WrongTypesMakeTheWholeReplyUnreadable) {
    const auto stat = [](const std::string& body) { return Router::decodeReply<arvex::StatReply>(body, "fs_stat"); };
    // A field that may be absent still may not have the wrong type: a size of 1.5 or "12" is
    // neither rounded nor converted, and is_dir takes neither 1 nor "true". The bad field is not
    // dropped to save the rest; the reply is refused.
    for (const char* entry : {
             R"({"name":"x","is_dir":"true"})",
             R"({"name":"x","is_dir":1})",
             R"({"name":"x","size":1.5})",
             R"({"name":"x","size":"12"})",
             R"({"name":"x","size":18446744073709551615})", // beyond int64
             R"({"path":"x"})",                             // no name
             R"({"name":7})",
             R"({"name":"x","modified_at":20240501})",
         }) {
        expectMalformed(std::string(R"({"entry":)") + entry + "}", "fs_stat", stat);
    }
}

// The id is the path when there is one and the name otherwise, so the same entry changes its id
// from a.txt to Inbox/a.txt once its path is set.
TEST(FileEntry, DerivedValues) {
    FileEntry entry = named("a.txt");
    EXPECT_EQ(entry.id(), "a.txt");
    EXPECT_FALSE(entry.isFolder()); // no is_dir: a file
    entry.path = "Inbox/a.txt";
    entry.isDir = true;
    EXPECT_EQ(entry.id(), "Inbox/a.txt");
    EXPECT_TRUE(entry.isFolder());
    entry.isDir = false;
    EXPECT_FALSE(entry.isFolder());

    // Equality and hashing see every field, reason included.
    FileEntry other = entry;
    // From here the two entries differ in the reason alone, so the checks below fail if either
    // equality or the hash set's lookup loses sight of that field.
    other.reason = "r";
    EXPECT_NE(entry, other);
    // Three entries go in and two of them are equal, so two remain. This needs equal entries to
    // hash alike as well as compare equal.
    std::unordered_set<FileEntry> set{entry, other, entry};
    EXPECT_EQ(set.size(), 2u);
}

TEST(FileEntry, IsHidden) {
    const struct {
        const char* name;
        bool hidden;
    } cases[] = {
        {".DS_Store", true},   {".profile", true},        {"Thumbs.db", true},  {"desktop.ini", true},
        {"NTUSER.DAT", true},  {"NTUSER.DAT.LOG1", true}, {"thumbs.db", false}, {"Desktop.ini", false},
        {"ntuser.dat", false}, {"Thumbs.db.bak", false},  {"photo.jpg", false}, {"a.b", false},
        {"Notes", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(named(c.name).isHidden(), c.hidden) << c.name;
}

TEST(FileEntry, Modified) {
    // The instant is in UTC. The text 12:20:30+0200 is two hours ahead of it and so names the same
    // moment, 10:20:30, which shows that the offset is applied and not merely skipped.
    const auto at = sys_days{2024y / May / 1} + 10h + 20min + 30s;
    const struct {
        std::optional<std::string> text;
        std::optional<system_clock::time_point> date;
    } cases[] = {
        {"2024-05-01T10:20:30.250Z", at + 250ms},
        {"2024-05-01T10:20:30Z", at},
        {"2024-05-01T12:20:30+0200", at},
        {"not a date", std::nullopt},
        {"", std::nullopt},
        {"2024-05-01", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    // Text that can't be read as a date gives no date and throws nothing, so an odd modified_at
    // costs an entry its date but not its place in the listing. A day without a time counts as
    // unreadable too.
    for (const auto& c : cases) {
        FileEntry entry = named("x");
        entry.modifiedAt = c.text;
        EXPECT_EQ(entry.modified(), c.date) << c.text.value_or("(absent)");
    }
}

TEST(FileListing, OneBadEntrySpoilsTheListing) {
    const auto list = [](const std::string& body) { return Router::decodeReply<FileListing>(body, "fs_list"); };
    auto ok = list(R"({"entries":[{"name":"a"},{"name":"b","is_dir":true}],"truncated":true,"next":2,"total":9})");
    // The second entry's third field is its folder flag. The values after the entries are
    // truncated, next and total, in that order.
    EXPECT_EQ(ok, (FileListing{{named("a"), FileEntry{"b", {}, true, {}, {}, {}}}, true, 2, 9}));
    expectMalformed(R"({"entries":[{"name":"a"},{"name":"b","is_dir":"yes"}]})", "fs_list", list);
    expectMalformed(R"({"entries":[{"name":"a"},{"name":"b","size":2.5}]})", "fs_list", list);
    expectMalformed(R"({"entries":{"name":"a"}})", "fs_list", list);
    // The entries are required: a reply with only a total is refused and not taken for an empty
    // folder.
    expectMalformed(R"({"total":3})", "fs_list", list);
    expectMalformed("", "fs_list", list);
}

// Entries are read as the reply is parsed; that must give what reading the whole reply gives,
// refusals included, however the reply repeats, nests or spoils its entries.
TEST(FileListing, ReadingEntriesAsParsedMatchesReadingTheWholeReply) {
    // The reference reading: parse the complete text first, then convert it. A parse that yields
    // nothing and a thrown Failure both become an empty result, so the comparison asks whether a
    // body was refused, not why.
    const auto whole = [](const std::string& body) -> std::optional<FileListing> {
        try {
            auto json = ReplyDecoder::parse(body);
            if (!json) return std::nullopt;
            return ReplyDecoder::fromJSON<FileListing>(*json);
        } catch (const ReplyDecoder::Failure&) {
            return std::nullopt;
        }
    };
    // The reading under test, with its refusals folded into an empty result in the same way, so
    // that both lambdas can be compared with a plain equality.
    const auto streamed = [](const std::string& body) -> std::optional<FileListing> {
        try {
            return FileListing::decodeStreamed(body);
        } catch (const ReplyDecoder::Failure&) {
            return std::nullopt;
        }
    };
    // Later checks pick bodies by position: 0, 10 to 15, and 16. A body added or removed before
    // those shifts them, so the numbers below have to move with it.
    const char* bodies[] = {
        R"({"entries":[{"name":"a","size":1},{"name":"b","is_dir":true}],"truncated":false,"total":2})",
        R"({"entries":[]})",
        R"({"total":1,"entries":[{"name":"a"}],"next":null})",
        // A repeated key: the last value holds, whatever the first one was.
        R"({"entries":[{"name":"a"}],"entries":[{"name":"b"}]})",
        R"({"entries":[{"name":"a"}],"entries":[]})",
        R"({"entries":[{"name":1}],"entries":[{"name":"b"}]})",
        R"({"entries":[{"name":"a"}],"entries":[{"name":2}]})",
        R"({"entries":[{"name":"a"}],"entries":null})",
        R"({"entries":[{"name":"a"}],"entries":{"name":"b"}})",
        R"({"entries":[{"name":"a"}],"entries":7})",
        // Each entry has only its own fields, whatever the one before it had.
        R"({"entries":[{"name":"a","size":1,"path":"/x/a","modified_at":"2027-01-01T00:00:00Z","reason":"r"},)"
        R"({"name":"b"},{"name":"c","path":null,"size":2}]})",
        R"({"entries":[{"name":"a","isDir":true},{"name":"b","is_dir":false},{"name":"c","isDir":false,"is_dir":true}]})",
        R"({"entries":[{"name":"a","size":5},{"name":"b","name":"c"},{"name":"d","size":6,"size":7}]})",
        R"({"entries":[{"name":"a long name that no short string holds.jpg","path":"/p"},{"name":"b","path":"/q/b"}]})",
        R"({"entries":[{"name":"a","extra":{"x":[1,{"y":"z"}]},"path":"/a"},{"name":"b","extra":"s"},{"name":"c"}]})",
        R"({"entries":[{"name":"a","size":1}],"entries":[{"name":"b"}],"total":1})",
        // Elements that are not entries, and entries that are not readable.
        R"({"entries":[{"name":"a"},2]})",
        R"({"entries":[null,{"name":"a"}]})",
        R"({"entries":[[{"name":"a"}]]})",
        R"({"entries":[{"name":"a"},{"size":3}]})",
        R"({"entries":[{"name":"a","is_dir":"yes"}]})",
        // "entries" anywhere but at the top is just data.
        R"({"other":{"entries":[{"name":"a"}]},"entries":[{"name":"b"}]})",
        R"({"entries":{"entries":[{"name":"a"}]}})",
        R"([{"entries":[{"name":"a"}]}])",
        R"({"fs_list":{"entries":[{"name":"a"}]}})",
        // Other fields still decide, and a spoiled tail spoils everything.
        R"({"entries":[{"name":"a"}],"total":"many"})",
        R"({"entries":[{"name":"a"}],"total":)",
        R"({"entries":[{"name":"a"},)",
        "",
        "null",
    };
    // Two empty results count as equal, so this loop alone would also pass if both readings
    // refused every body. The checks on single positions further down rule that out.
    for (const char* body : bodies) {
        EXPECT_EQ(streamed(body), whole(body)) << body;
    }
    // The rule's edges: which key holds a field, numbers at the edges of what a size or a
    // position holds, and what the text of JSON allows and refuses.
    const struct {
        // A std::string, since the last two bodies are put together at run time. The outer object,
        // the array and the entry already make three levels, so maxDepth - 3 brackets reach
        // exactly maxDepth and are allowed, while maxDepth - 2 go one level past it and are
        // refused.
        std::string body;
        bool readable;
    } edges[] = {
        {R"({"entries":[{"name":"a","IS_DIR":true,"is_dir":false},{"name":"b","is_dir":false,"IS_DIR":true}]})", true},
        {R"({"entries":[{"name":"a","is_dir":"no","isDir":true},{"name":"b","isDir":null,"is_dir":true}]})", true},
        {R"({"entries":[{"name":"a","modified__at":"t","MODIFIED_AT":"u","_name":"b","name_":"c"}]})", true},
        {R"({"entries":[{"name":"a","Is_Dir":1,"isDir":false}]})", true},
        {R"({"entries":[{"name":"a","IS_DIR":1,"is_dir":false}]})", false},
        {R"({"entries":[{"name":"a","size":9223372036854775807},{"name":"b","size":-0},{"name":"c","size":-1}]})",
         true},
        {R"({"entries":[{"name":"a","size":9223372036854775808}]})", false},
        {R"({"entries":[{"name":"a","size":-9223372036854775809}]})", false},
        {R"({"entries":[{"name":"a","size":1e3}]})", false},
        {R"({"entries":[{"name":"a","size":5.0}]})", false},
        {R"({"entries":[],"next":18446744073709551615})", false},
        {R"({"entries":[],"truncated":1})", false},
        {"\xEF\xBB\xBF{\"entries\":[{\"name\":\"bom\"}]}", true},
        {R"( { "entries" : [ { "name" : "\u00e9\ud83d\ude00\n\"" } ] } )", true},
        {R"({"entries":[{"name":"\ud800"}]})", false},
        {"{\"entries\":[{\"name\":\"\xff\"}]}", false},
        {"{\"entries\":[{\"name\":\"tab\there\"}]}", false},
        {R"({"entries":[]} x)", false},
        {R"({"entries":[]}{})", false},
        // Nesting just within what any reply may have, and just past it, inside an entry.
        {R"({"entries":[{"name":"deep","x":)" + std::string(ReplyDecoder::maxDepth - 3, '[') +
             std::string(ReplyDecoder::maxDepth - 3, ']') + "}]}",
         true},
        {R"({"entries":[{"name":"deep","x":)" + std::string(ReplyDecoder::maxDepth - 2, '[') +
             std::string(ReplyDecoder::maxDepth - 2, ']') + "}]}",
         false},
    };
    // Agreement is not enough at the edges, since both readings could be wrong together, so each
    // body also states whether it is readable. For example, a size of 9223372036854775807 is the
    // largest int64 and passes, and one more is refused.
    for (const auto& edge : edges) {
        EXPECT_EQ(streamed(edge.body), whole(edge.body)) << edge.body;
        EXPECT_EQ(streamed(edge.body).has_value(), edge.readable) << edge.body;
    }
    // Both entries hold IS_DIR true and is_dir false, in opposite order, and both must come out as
    // folders. The spelling of the key decides which value holds, not which one comes last.
    EXPECT_EQ(streamed(edges[0].body),
              (FileListing{{FileEntry{"a", {}, true, {}, {}, {}}, FileEntry{"b", {}, true, {}, {}, {}}}, {}, {}, {}}));
    // The cases above include both outcomes; those of entries after entries are all readable.
    EXPECT_TRUE(streamed(bodies[0]));
    // Positions 10 to 15 are the bodies where a later entry could inherit a field from an earlier
    // one. They must be readable, or comparing the two readings would prove nothing about
    // leftovers.
    for (std::size_t i = 10; i <= 15; ++i)
        EXPECT_TRUE(streamed(bodies[i])) << bodies[i];
    // The first body with an element that is not an entry: the number 2 after a good entry makes
    // the whole listing unreadable.
    EXPECT_FALSE(streamed(bodies[16]));
}

// Only entries without a path get one, made of the folder, a single slash and the name. An entry
// that came with its own path keeps it, even when that lies outside the folder.
TEST(FileListing, FillingPaths) {
    FileEntry withPath = named("c");
    withPath.path = "elsewhere/c";
    const FileListing listing{{named("a"), withPath, named("b")}, false, 5, 7};
    const struct {
        const char* under;
        const char* prefix;
    } cases[] = {{"/", "/"}, {"", "/"}, {"DCIM", "DCIM/"}, {"DCIM/", "DCIM/"}, {"/sdcard/DCIM", "/sdcard/DCIM/"}};
    // An empty folder name means the root, so it gives /a just as "/" does, and a slash already at
    // the end is not doubled: DCIM and DCIM/ both give DCIM/a.
    for (const auto& c : cases) {
        FileListing filled = listing.fillingPaths(c.under);
        // An assertion that ends the test, because the lines below index the entries and would
        // read past the end of a shorter list.
        ASSERT_EQ(filled.entries.size(), 3u);
        EXPECT_EQ(filled.entries[0].path, std::string(c.prefix) + "a") << c.under;
        EXPECT_EQ(filled.entries[1], withPath) << c.under;
        EXPECT_EQ(filled.entries[2].path, std::string(c.prefix) + "b") << c.under;
        EXPECT_EQ(filled.entries[2].name, "b");
        EXPECT_EQ(filled.truncated, false);
        EXPECT_EQ(filled.next, 5);
        EXPECT_EQ(filled.total, 7);
    }
}

// A disk and a storage tree name the same node, and only the added storage flag tells the two
// requests apart; a share is sent under a key of its own.
TEST(FileTree, ArgumentsAndIdentity) {
    EXPECT_EQ(FileTree::disk("n1").arguments(), (JSONObject{{"node", "n1"}}));
    EXPECT_EQ(FileTree::storage("n1").arguments(), (JSONObject{{"node", "n1"}, {"storage", true}}));
    EXPECT_EQ(FileTree::share("net").arguments(), (JSONObject{{"share", "net"}}));

    // Same payload, different case: different trees and places.
    std::unordered_set<FileLocation> places{{FileTree::disk("n1"), "/a"},
                                            {FileTree::storage("n1"), "/a"},
                                            {FileTree::disk("n1"), "/a"},
                                            {FileTree::disk("n1"), "/b"}};
    // Four places go in and the disk's /a is there twice, which leaves three. The storage tree's
    // /a counts separately although its node and path are the same.
    EXPECT_EQ(places.size(), 3u);
    EXPECT_NE(FileTree::disk("x"), FileTree::share("x"));
}

TEST(FileTransfer, Address) {
    using Outcome = std::variant<Router::TransferAddress, std::string>; // the address, or the refusal
    // Fills in only what the address depends on, the uri and the auth; name and sizes stay absent.
    const auto transfer = [](const std::string& uri, std::optional<std::string> auth) {
        return FileTransfer{FileTransfer::Transfer{uri, {}, {}, std::move(auth)}, {}};
    };
    const std::string http = "http://127.0.0.1:4000/";
    const std::string https = "https://relay.example/v2/";
    const std::string noPlace = "Arvex didn’t give a place for the file.";
    const std::string notArvex =
        ", which is not Arvex (relay.example or arvex.example), so nothing was sent or fetched.";
    const std::string inTheClear =
        " unencrypted. From an https relay it goes over https only, so nothing was sent or fetched.";
    const std::string onlyHTTP = " as the place for the file. Only http and https addresses are used for file bytes, "
                                 "so nothing was sent or fetched.";
    const struct {
        const char* name;
        std::string base;
        FileTransfer reply;
        Outcome outcome;
    } cases[] = {
        {"absolute", http, transfer("http://127.0.0.1:4000/transfer/1", "bearer"),
         Router::TransferAddress{"http://127.0.0.1:4000/transfer/1", true}},
        {"absolute path", https, transfer("/transfer/1", "bearer"),
         Router::TransferAddress{"https://relay.example/transfer/1", true}},
        {"relative path", https, transfer("transfer/1", std::nullopt),
         Router::TransferAddress{"https://relay.example/v2/transfer/1", false}},
        {"Bearer is not bearer", http, transfer("/t/1", "Bearer"),
         Router::TransferAddress{"http://127.0.0.1:4000/t/1", false}},
        {"other auth", http, transfer("/t/1", "basic"), Router::TransferAddress{"http://127.0.0.1:4000/t/1", false}},
        {"relay host in capitals", https, transfer("https://RELAY.example/x", "bearer"),
         Router::TransferAddress{"https://RELAY.example/x", true}},
        {"host in the cookie domain", https, transfer("https://files.Arvex.example/x", "bearer"),
         Router::TransferAddress{"https://files.Arvex.example/x", true}},
        {"presigned elsewhere", https, transfer("https://cdn.example/x?sig=1", std::nullopt),
         Router::TransferAddress{"https://cdn.example/x?sig=1", false}},
        {"plain http without the token", https, transfer("http://cdn.example/x", std::nullopt),
         Router::TransferAddress{"http://cdn.example/x", false}},
        {"token to another host", https, transfer("https://cdn.example/x?sig=1", "bearer"),
         "Arvex asked for your sign-in token to go to cdn.example" + notArvex},
        {"token to a look-alike host", https, transfer("https://notarvex.example/x", "bearer"),
         "Arvex asked for your sign-in token to go to notarvex.example" + notArvex},
        {"token to another port of the relay", https, transfer("https://relay.example:8443/x", "bearer"),
         "Arvex asked for your sign-in token to go to relay.example:8443" + notArvex},
        {"token in the clear", https, transfer("http://cdn.example/x?sig=1", "bearer"),
         "Arvex asked for your sign-in token to go to http://cdn.example/x" + inTheClear},
        {"token in the clear, same host", "https://relay.example/", transfer("http://relay.example/t/1", "bearer"),
         "Arvex asked for your sign-in token to go to http://relay.example/t/1" + inTheClear},
        {"no transfer", http, FileTransfer{std::nullopt, 12}, noPlace},
        {"empty uri", http, transfer("", std::nullopt), noPlace},
        {"not a URL", http, transfer("http://[::1/x", std::nullopt), noPlace},
        {"local file", http, transfer("file:///etc/passwd", std::nullopt), "Arvex gave file:///etc/passwd" + onlyHTTP},
        {"other scheme", http, transfer("ftp://127.0.0.1/x?k=1", std::nullopt),
         "Arvex gave ftp://127.0.0.1/x" + onlyHTTP},
    };
    // The second argument is the cookie domain, whose subdomains may receive the token as well.
    // Case is ignored, so files.Arvex.example matches, but the match has to start at a dot, so
    // notarvex.example does not.
    for (const auto& c : cases) {
        try {
            // Address and refusal share one variant type, so a case that returns when it should
            // refuse, or refuses when it should return, shows up as a plain mismatch under its
            // name.
            EXPECT_EQ(Outcome(c.reply.address(c.base, "arvex.example")), c.outcome) << c.name;
        } catch (const RouterError& error) {
            EXPECT_EQ(error.kind, RouterError::Kind::malformed) << c.name;
            EXPECT_EQ(Outcome(error.message), c.outcome) << c.name;
        }
    }
}

TEST(FileTransfer, Decodes) {
    auto reply = Router::decodeReply<FileTransfer>(
        R"({"transfer":{"uri":"/t/1","name":"a.jpg","size":3,"auth":"bearer"},"size":3})", "fs_read");
    // The size inside the transfer and the one beside it are separate fields; both are 3 here, and
    // each has to be decoded on its own.
    EXPECT_EQ(reply, (FileTransfer{FileTransfer::Transfer{"/t/1", "a.jpg", 3, "bearer"}, 3}));
    // A reply without a transfer still decodes. The refusal comes later, when its address is asked
    // for, as the "no transfer" case above shows.
    EXPECT_EQ(Router::decodeReply<FileTransfer>("{}", "fs_read"), FileTransfer{});
    const auto read = [](const std::string& body) { return Router::decodeReply<FileTransfer>(body, "fs_write"); };
    expectMalformed(R"({"transfer":{"name":"a.jpg"}})", "fs_write", read); // a transfer needs its uri
    expectMalformed(R"({"transfer":"/t/1"})", "fs_write", read);
}

TEST(Router, RootFromRefusal) {
    const struct {
        const char* message;
        std::optional<std::string> root;
    } cases[] = {
        {"Access to / isn’t allowed on this phone: allow-roots ([/sdcard/DCIM /sdcard/Download])", "/sdcard/DCIM"},
        {"allow-roots ([/sdcard/DCIM])", "/sdcard/DCIM"},
        {"allow-roots ([/sdcard/My Photos /sdcard/x])", "/sdcard/My Photos"},
        {"allow-roots ([])", std::nullopt},
        {"allow-roots ([sdcard/DCIM /x])", std::nullopt},
        {"allow-roots ([/sdcard/DCIM", std::nullopt},
        {"allow-roots [/sdcard/DCIM]", std::nullopt},
        {"forbidden", std::nullopt},
        {"allow-roots ([/a]) and allow-roots ([/b])", "/a"},
    };
    // The first root is the answer. A space ends it only where a new path begins, so "/sdcard/My
    // Photos /sdcard/x" gives /sdcard/My Photos. Without both the opening "([" and the closing
    // bracket, or when the first root does not start with a slash, there is no answer.
    for (const auto& c : cases)
        EXPECT_EQ(Router::rootFromRefusal(c.message), c.root) << c.message;
}

TEST(FileName, Unclaimed) {
    const auto exact = [](std::set<std::string> taken) {
        return [taken](const std::string& name) { return taken.count(name) > 0; };
    };
    // Lowers only the name it is asked about, so the names in the set have to be given in lower
    // case.
    const auto anyCase = [](std::set<std::string> taken) {
        return [taken](std::string name) {
            // The cast to unsigned char matters for bytes above 127: where char is signed they
            // would be negative, which std::tolower does not accept.
            for (auto& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return taken.count(name) > 0;
        };
    };
    const struct {
        const char* name;
        std::function<bool(const std::string&)> taken;
        const char* result;
    } cases[] = {
        {"photo.jpg", exact({}), "photo.jpg"},
        {"photo.jpg", exact({"photo.jpg"}), "photo 2.jpg"},
        {"photo.jpg", exact({"photo.jpg", "photo 2.jpg"}), "photo 3.jpg"},
        {"photo.jpg", exact({"photo.jpg", "photo 3.jpg"}), "photo 2.jpg"},
        {"Notes", exact({"Notes"}), "Notes 2"},
        {"a.tar.gz", exact({"a.tar.gz"}), "a.tar 2.gz"},
        {".profile", exact({".profile"}), ".profile 2"},
        {"photo.jpg", exact({"Photo.jpg"}), "photo.jpg"}, // the predicate decides what counts as the same
        {"photo.jpg", anyCase({"photo.jpg", "photo 2.jpg"}), "photo 3.jpg"},
        {"PHOTO.JPG", anyCase({"photo.jpg"}), "PHOTO 2.JPG"},
    };
    // Numbering starts at 2 and takes the first gap, so with "photo 3.jpg" taken the answer is
    // still "photo 2.jpg". The number goes before the last extension only, as in "a.tar 2.gz", and
    // a leading dot does not start an extension, hence ".profile 2".
    for (const auto& c : cases)
        EXPECT_EQ(arvex::FileName::unclaimed(c.name, c.taken), c.result) << c.name;

    // Asked about the name itself first, then each candidate in order.
    std::vector<std::string> asked;
    // The predicate calls the first three names taken and the fourth free, so the search has to
    // stop after exactly four questions. Asking out of order, or once more after a free name,
    // would show in the recorded list.
    arvex::FileName::unclaimed("a.txt", [&](const std::string& name) {
        asked.push_back(name);
        return asked.size() < 4;
    });
    EXPECT_EQ(asked, (std::vector<std::string>{"a.txt", "a 2.txt", "a 3.txt", "a 4.txt"}));
}

// A variant of a name of 255 bytes still fits in 255 bytes, and never ends inside a character.
TEST(FileName, VariantsOfLongNamesAreShortenedToFit) {
    // Refuses the first n names it is asked about, whatever they are. The count sits behind a
    // shared pointer so that copies of the callable, as std::function may make, go on counting
    // together. With n = 9 the name itself and the numbers 2 to 9 are refused, which leaves 10.
    const auto takenUpTo = [](std::size_t n) {
        return [n, asked = std::make_shared<std::size_t>(0)](const std::string&) { return ++*asked <= n; };
    };
    // With ".txt" this makes exactly 255 bytes. The ending " 2.txt" needs 6 of them, which leaves
    // 249 letters, and " 10.txt" needs 7, which leaves 248.
    const std::string ascii(251, 'a');
    std::string accented; // "é" is two bytes: 126 of them and one "x" make 253 bytes
    for (int i = 0; i < 126; ++i)
        accented += "\xC3\xA9";
    // The odd byte at the end tells a cut between characters from one inside them. The ending "
    // 2.jpg" leaves room for 249 bytes, which would split the 125th "é", so the result keeps 248;
    // " 2.jp" leaves 250, which is 125 whole ones.
    accented += "x";
    const struct {
        std::string name;
        std::size_t taken;
        std::string result;
    } cases[] = {
        {ascii + ".txt", 1, std::string(249, 'a') + " 2.txt"},
        {ascii + ".txt", 9, std::string(248, 'a') + " 10.txt"},
        {accented + ".jp", 1, accented.substr(0, 250) + " 2.jp"},                  // cuts before "x": 250 bytes fit
        {accented.substr(0, 252) + ".jpg", 1, accented.substr(0, 248) + " 2.jpg"}, // never half an "é"
        {"a." + std::string(253, 'e'), 1, "a." + std::string(251, 'e') + " 2"},    // no room for the extension
    };
    // Each case gets a fresh counter from takenUpTo, so the refusals of one do not carry over to
    // the next. The size is checked against maxBytes apart from the expected text, which ties the
    // written-out lengths to the limit the code uses.
    for (const auto& c : cases) {
        const auto result = arvex::FileName::unclaimed(c.name, takenUpTo(c.taken));
        EXPECT_EQ(result, c.result);
        EXPECT_LE(result.size(), arvex::FileName::maxBytes);
    }
}
