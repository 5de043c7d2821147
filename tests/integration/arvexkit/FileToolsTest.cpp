// The file tools against the relay simulator: what goes on the wire, what comes back, and what
// is left on disk when a transfer fails.

#include "ArvexKit/FileEntry.hpp"
#include "ArvexKit/FileListing.hpp"
#include "ArvexKit/FileLocation.hpp"
#include "ArvexKit/FileTree.hpp"
#include "ArvexKit/Router.hpp"
#include "ArvexKit/StatReply.hpp"

#include "platform/CancellationError.hpp"
#include "platform/CookieStore.hpp"
#include "platform/Files.hpp"
#include "platform/HttpSession.hpp"
#include "platform/Task.hpp"
#include "platform/UUID.hpp"

#include "sim/Simulator.hpp"
#include "sim/TestServer.hpp"
#include "tests/support/FileBytes.hpp"
#include "tests/support/RouterErrorOf.hpp"
#include "tests/support/SessionCookies.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
#include <thread>

namespace fs = std::filesystem;
using arvex::FileEntry;
using arvex::FileListing;
using arvex::FileLocation;
using arvex::FileTree;
using arvex::Router;
using arvex::RouterError;
using nlohmann::json;
using testsupport::readFile;
using testsupport::routerErrorOf;
using testsupport::writeFile;
using namespace std::chrono_literals;

namespace {

const std::string phone = "phone-1";

// The fixed seed makes each call with the same size return the same bytes, so a mismatch can be
// reproduced on the next run. Only the low eight bits of each 64-bit draw are kept, and a shorter
// request gives the beginning of a longer one.
std::string randomBytes(std::size_t size) {
    std::mt19937_64 random(42);
    std::string bytes(size, '\0');
    for (auto& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

// Points TMPDIR at a folder of the test's own, so leftovers of downloads can be counted.
class PrivateTemporaryDirectory {
  public:
    // The folder is made before TMPDIR names it, so code that asks for the temporary directory
    // afterwards finds one that exists. Create the object ahead of the calls whose leftovers are
    // to be counted.
    explicit PrivateTemporaryDirectory(fs::path dir) : dir_(std::move(dir)) {
        fs::create_directories(dir_);
        // The old value is copied into a string, because the pointer from getenv may become
        // invalid once setenv changes the variable.
        if (const char* old = std::getenv("TMPDIR")) previous_ = old;
        ::setenv("TMPDIR", dir_.c_str(), 1);
    }
    // A variable that was unset is unset again instead of being left empty, so later tests see the
    // environment they would have had without this object. As a local of the test body it is
    // destroyed before TearDown removes the folder.
    ~PrivateTemporaryDirectory() {
        if (previous_)
            ::setenv("TMPDIR", previous_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    // Counts the direct entries of the folder, so a subdirectory counts as one whatever it holds.
    // An empty folder gives 0, which is what the callers expect after a failed download.
    std::size_t files() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {})); }

  private:
    fs::path dir_;
    // Without a value, TMPDIR was not set at all; an empty string means it was set but empty.
    std::optional<std::string> previous_;
};

const RouterError noPlace(RouterError::Kind::malformed, "", "Arvex didn’t give a place for the file.");
// Holds neither a code nor a status. Tests that know the status add it with withStatus, so the
// comparison also proves that nothing from the relay's error body reached the error.
const RouterError notFetched(RouterError::Kind::refused, "", "The file couldn’t be fetched.");

// Makes a fault that answers with a given status and body. Faults on a tool leave the method
// empty, while those on "transfer" name GET or PUT to pick downloads or uploads.
arvexsim::Fault answer(int status, std::string body, std::string method = "") {
    arvexsim::Fault fault;
    fault.status = status;
    fault.body = std::move(body);
    fault.method = std::move(method);
    return fault;
}

// Only the drop flag and the method are set; status and body stay at their defaults, as no answer
// is meant to arrive.
arvexsim::Fault dropped(std::string method) {
    arvexsim::Fault fault;
    fault.drop = true;
    fault.method = std::move(method);
    return fault;
}

arvexsim::Fault delayed(std::chrono::milliseconds delay, std::string method) {
    arvexsim::Fault fault;
    fault.delay = delay;
    fault.method = std::move(method);
    return fault;
}

// Takes the error by value, so the shared constant passed in keeps having no status and can serve
// the next case.
RouterError withStatus(RouterError error, int64_t status) {
    error.status = status;
    return error;
}

// GoogleTest builds a new fixture for each test, so no test sees the files, faults or records of
// another. The phone's disk is an ordinary folder below root: tests act through the router and
// then look at the folder directly, which checks the result without trusting the router's own
// answer.
class FileTools : public ::testing::Test {
  protected:
    // The random folder name keeps test processes running at once out of each other's files. The
    // folders are made before the simulator is told about them, and the router comes last because
    // it is built from the address of the started simulator.
    void SetUp() override {
        root = platform::files::temporaryDirectory() / ("file-tools-" + platform::UUID::random().string());
        disk = root / "disk";
        fs::create_directories(disk / "DCIM");
        fs::create_directories(disk / "Inbox");
        fs::create_directories(root / "storage");
        fs::create_directories(root / "share");
        writeFile(disk / "DCIM" / "a.jpg", "jpeg bytes");
        sim.addPhone(phone, disk);
        sim.setStorage(phone, root / "storage");
        sim.addShare("net-1", root / "share");
        sim.start();
        router = makeRouter(sim.baseURL());
    }

    // The order matters: the router goes first, then the pooled connections, then the server they
    // lead to, and the folders only when nobody serves from them any more. The error_code overload
    // keeps a failed removal from throwing out of the teardown.
    void TearDown() override {
        router.reset();
        platform::HttpSession::closeIdleConnections();
        sim.stop();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // Each router gets a cookie store of its own, filled with the simulator's session cookies, so
    // it starts signed in. The base may be another address than the simulator's, which the https
    // test uses.
    std::unique_ptr<Router> makeRouter(const std::string& base) {
        auto cookies = platform::CookieStore::makeInMemory();
        testsupport::addSessionCookies(sim, *cookies);
        return std::make_unique<Router>(base, cookies);
    }

    // Paths are those the relay knows: "/DCIM/a.jpg" here is disk / "DCIM" / "a.jpg" on this
    // machine.
    FileLocation at(const std::string& path) const { return {FileTree::disk(phone), path}; }

    // Picks the byte transfers out of all recorded requests, keeping their order. Tool calls are
    // left out, so a test can count GETs or PUTs; it has to clear the records first if earlier
    // transfers must not count.
    std::vector<arvexsim::RecordedRequest> transferRequests() const {
        std::vector<arvexsim::RecordedRequest> found;
        for (auto& request : sim.requests())
            if (request.path.starts_with("/transfer/")) found.push_back(request);
        return found;
    }

    fs::path root, disk;
    // Declared before the router and therefore destroyed after it, so the router goes first even
    // if TearDown did not reset it.
    arvexsim::Simulator sim;
    std::unique_ptr<Router> router;
};

} // namespace

// Compares the whole argument object, so an argument too many fails just like a missing one. The
// table fixes what is left out as well: a plain listing sends no "recursive", a first page sends
// no "offset", but a deletion spells out "recursive": false.
TEST_F(FileTools, ArgumentsOnTheWire) {
    writeFile(root / "local.txt", "x");
    const json node = {{"node", phone}};
    const struct {
        const char* name;
        std::function<void()> call;
        const char* tool;
        json arguments;
    } cases[] = {
        {"plain listing",
         [&] { router->list(FileTree::disk(phone), "/DCIM", false); },
         "fs_list",
         {{"node", phone}, {"path", "/DCIM"}, {"limit", 500}}},
        {"recursive listing",
         [&] { router->list(FileTree::disk(phone), "/DCIM", true); },
         "fs_list",
         {{"node", phone}, {"path", "/DCIM"}, {"limit", 5000}, {"recursive", true}}},
        {"a following page: the relay's position sent back as it came",
         [&] { router->list(FileTree::disk(phone), "/DCIM", true, 987654); },
         "fs_list",
         {{"node", phone}, {"path", "/DCIM"}, {"limit", 5000}, {"recursive", true}, {"offset", 987654}}},
        {"storage tree",
         [&] { router->list(FileTree::storage(phone), "/", false); },
         "fs_list",
         {{"node", phone}, {"storage", true}, {"path", "/"}, {"limit", 500}}},
        {"share tree",
         [&] { router->list(FileTree::share("net-1"), "/", false); },
         "fs_list",
         {{"share", "net-1"}, {"path", "/"}, {"limit", 500}}},
        {"stat",
         [&] { router->stat(at("/DCIM/a.jpg")); },
         "fs_stat",
         {{"node", phone}, {"path", "/DCIM/a.jpg"}, {"allow_missing", true}}},
        {"stat in a share",
         [&] {
             // No file x was put into the share. The call must return all the same, since an
             // exception leaving c.call() would fail the test.
             router->stat({FileTree::share("net-1"), "/x"});
         },
         "fs_stat",
         {{"share", "net-1"}, {"path", "/x"}, {"allow_missing", true}}},
        {"make folder",
         [&] { router->makeFolder(at("/Inbox/new")); },
         "fs_mkdir",
         {{"node", phone}, {"path", "/Inbox/new"}}},
        {"delete a file",
         [&] { router->delete_(at("/Inbox/none"), false); },
         "fs_delete",
         {{"node", phone}, {"path", "/Inbox/none"}, {"recursive", false}}},
        {"delete a folder",
         [&] { router->delete_(at("/Inbox/new"), true); },
         "fs_delete",
         {{"node", phone}, {"path", "/Inbox/new"}, {"recursive", true}}},
        {"fetch",
         [&] { fs::remove(router->fetch(at("/DCIM/a.jpg"))); },
         "fs_read",
         {{"node", phone}, {"path", "/DCIM/a.jpg"}, {"transfer", "url"}}},
        {"upload to storage",
         [&] {
             router->upload(root / "local.txt", {FileTree::storage(phone), "/b.txt"});
         },
         "fs_write",
         {{"node", phone}, {"storage", true}, {"path", "/b.txt"}, {"transfer", "url"}}},
        {"allowed root probe",
         [&] { router->allowedRoot(phone); },
         "fs_list",
         {{"node", phone}, {"path", "/"}, {"limit", 1}}},
    };
    for (const auto& c : cases) {
        // Forgets the calls of the previous case; several cases use the same tool, and the count
        // below would otherwise include theirs.
        sim.clearRecords();
        c.call();
        auto calls = sim.toolCalls(c.tool);
        // Exactly one call: a second would mean that the router went on to another page or tried
        // again by itself. The assertion also guards the access to calls[0].
        ASSERT_EQ(calls.size(), 1u) << c.name;
        EXPECT_EQ(calls[0].arguments, c.arguments) << c.name;
    }
}

// An entry without a path gets the requested folder, one slash and its name. "/DCIM/" must not
// give a doubled slash, "DCIM" must not gain a leading one, and both "" and "/" give "/a.jpg".
TEST_F(FileTools, ListingFillsMissingPathsFromTheRequestedFolder) {
    sim.setTool("fs_list", [](const arvexsim::ToolCall&) {
        // The first entry has no path and has to be completed; the second brings one from a
        // different folder and must keep it, whichever folder was asked for.
        return json{{"entries", {{{"name", "a.jpg"}, {"size", 3}}, {{"name", "b"}, {"path", "/kept/b"}}}},
                    {"total", 2}};
    });
    const struct {
        const char* folder;
        const char* path;
    } cases[] = {{"/", "/a.jpg"}, {"DCIM", "DCIM/a.jpg"}, {"", "/a.jpg"}, {"/DCIM/", "/DCIM/a.jpg"}};
    for (const auto& c : cases) {
        auto listing = router->list(FileTree::disk(phone), c.folder, false);
        ASSERT_EQ(listing.entries.size(), 2u) << c.folder;
        // Compares the whole entry: apart from name, path and the size 3, the fields must stay
        // empty, not be filled with made-up values.
        EXPECT_EQ(listing.entries[0], (FileEntry{"a.jpg", c.path, {}, 3, {}, {}})) << c.folder;
        EXPECT_EQ(listing.entries[1].path, "/kept/b") << c.folder;
        EXPECT_EQ(listing.total, 2);
    }
}

TEST_F(FileTools, ListingOfTheSimulatorKeepsItsPaths) {
    // The relay's own paths take the form the caller used.
    auto listing = router->list(FileTree::disk(phone), "DCIM", false);
    ASSERT_EQ(listing.entries.size(), 1u);
    EXPECT_EQ(listing.entries[0].name, "a.jpg");
    EXPECT_EQ(listing.entries[0].path, "DCIM/a.jpg");
    // The ten characters of "jpeg bytes", written by SetUp.
    EXPECT_EQ(listing.entries[0].size, 10);
    EXPECT_FALSE(listing.entries[0].isFolder());
    EXPECT_TRUE(listing.entries[0].modified().has_value());
}

// A readable entry precedes the bad one in each reply, so the test shows that the listing fails as
// a whole. Skipping the bad entry would make a file look absent to the caller.
TEST_F(FileTools, OneUnreadableEntryMakesTheListingMalformed) {
    // One case for each way to be unreadable: a flag sent as text, a size with a fraction, a size
    // sent as text, and an entry without a name.
    for (const json& bad : {json{{"name", "b"}, {"is_dir", "false"}}, json{{"name", "b"}, {"size", 1.5}},
                            json{{"name", "b"}, {"size", "12"}}, json{{"is_dir", true}}}) {
        sim.setTool("fs_list", [bad](const arvexsim::ToolCall&) { return json{{"entries", {{{"name", "a"}}, bad}}}; });
        EXPECT_EQ(routerErrorOf([&] { router->list(FileTree::disk(phone), "/", false); }),
                  RouterError(RouterError::Kind::malformed, "", "Arvex answered fs_list in a way this app can’t read."))
            << bad.dump();
    }
}

TEST_F(FileTools, RoundTrip) {
    // 3145745 bytes: three mebibytes and 17 more, so the size is no multiple of a usual buffer
    // size and a lost last piece would show.
    const std::string bytes = randomBytes(3 * 1024 * 1024 + 17);
    writeFile(root / "local.bin", bytes);

    router->makeFolder(at("/Inbox/sub"));
    router->upload(root / "local.bin", at("/Inbox/sub/big.bin"));
    EXPECT_EQ(readFile(disk / "Inbox" / "sub" / "big.bin"), bytes);
    EXPECT_EQ(readFile(root / "local.bin"), bytes); // the source stays

    auto listing = router->list(FileTree::disk(phone), "/Inbox", true);
    // The folder and the file in it, with the folder first. The checks below go by index, so they
    // rely on that order as well as on the count.
    ASSERT_EQ(listing.entries.size(), 2u);
    EXPECT_EQ(listing.entries[0].path, "/Inbox/sub");
    EXPECT_TRUE(listing.entries[0].isFolder());
    EXPECT_EQ(listing.entries[1].path, "/Inbox/sub/big.bin");
    EXPECT_EQ(listing.entries[1].size, static_cast<int64_t>(bytes.size()));

    auto entry = router->stat(at("/Inbox/sub/big.bin"));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->name, "big.bin");
    EXPECT_EQ(entry->size, static_cast<int64_t>(bytes.size()));
    EXPECT_FALSE(entry->isFolder());

    auto fetched = router->fetch(at("/Inbox/sub/big.bin"));
    EXPECT_EQ(readFile(fetched), bytes);
    fs::remove(fetched);

    router->delete_(at("/Inbox/sub/big.bin"), false);
    EXPECT_FALSE(fs::exists(disk / "Inbox" / "sub" / "big.bin"));
    // A missing file is an empty result from stat, not an exception.
    EXPECT_EQ(router->stat(at("/Inbox/sub/big.bin")), std::nullopt);
    router->delete_(at("/Inbox/sub/big.bin"), false); // already gone: still a success
    router->delete_(at("/Inbox/sub"), true);
    EXPECT_FALSE(fs::exists(disk / "Inbox" / "sub"));
}

// Part of a file, with and without the relay's support for ranges: the bytes come with their
// position in the file, from the range asked for or from the start.
TEST_F(FileTools, RangedReadsGiveEachByteWithItsPosition) {
    // 2097157 bytes, so a read crosses many chunks and the last one is only partly filled.
    const std::string bytes = randomBytes(2 * 1024 * 1024 + 5);
    writeFile(disk / "Inbox" / "r.bin", bytes);
    struct Read {
        uint64_t offset;
        std::optional<uint64_t> length;
    };
    // The whole file, 4096 bytes from the middle, the very last byte at 2097156, and everything
    // from byte 1000 on. No length means up to the end of the file.
    const Read reads[] = {{0, std::nullopt}, {1 << 20, 4096}, {bytes.size() - 1, 1}, {1000, std::nullopt}};
    for (bool ranges : {true, false}) {
        // The third value turns range support on or off. Without it the relay answers a partial
        // read with the whole file, and the callback then gets positions counted from 0.
        sim.setTransferStyle({arvexsim::TransferURI::absolutePath, true, ranges});
        for (const auto& read : reads) {
            std::string got(bytes.size(), '\0');
            // UINT64_MAX stands for "nothing received yet", since 0 is a valid first position.
            uint64_t first = UINT64_MAX, end = 0;
            const auto total = router->read(at("/Inbox/r.bin"), read.offset, read.length,
                                            [&](uint64_t position, const char* data, std::size_t size) {
                                                // An ASSERT inside the lambda leaves only this call
                                                // of the callback, not the test. It keeps the
                                                // replace below from running past the buffer.
                                                ASSERT_LE(position + size, bytes.size());
                                                if (first == UINT64_MAX) {
                                                    first = end = position;
                                                }
                                                // Each piece must begin where the one before ended.
                                                // Together with the checks on first and end this
                                                // shows that the pieces cover the range without a
                                                // hole or an overlap.
                                                EXPECT_EQ(position, end) << "in order, no gaps";
                                                got.replace(position, size, data, size);
                                                end = position + size;
                                            });
            const auto trace = std::to_string(read.offset) + (ranges ? " ranged" : " whole");
            // A relay answering with the whole file need not say its size (a chunked answer).
            if (ranges || total) {
                EXPECT_EQ(total, bytes.size()) << trace;
            }
            EXPECT_EQ(first, ranges ? read.offset : 0u) << trace;
            // For the read at 1048576 with length 4096 the end is 1052672 when ranges work. When
            // they do not, the end is the size of the file, 2097157, whatever was asked for.
            const uint64_t wanted = read.length ? read.offset + *read.length : bytes.size();
            EXPECT_EQ(end, ranges ? wanted : bytes.size()) << trace;
            // Only the part that arrived is compared; the rest of got still holds the zero bytes
            // it was filled with.
            EXPECT_EQ(got.substr(first, end - first), bytes.substr(first, end - first)) << trace;
        }
    }
    // Past the end: refused with the relay's 416.
    sim.setTransferStyle({arvexsim::TransferURI::absolutePath, true, true});
    // The first byte asked for is 2097167, ten past the size. Another type of exception is not
    // caught here and fails the test by itself.
    try {
        router->read(at("/Inbox/r.bin"), bytes.size() + 10, std::nullopt, [](uint64_t, const char*, std::size_t) {});
        ADD_FAILURE() << "a range past the end was read";
    } catch (const arvex::RouterError& error) {
        EXPECT_EQ(error.status, 416);
    }
}

TEST_F(FileTools, DeleteSwallowsOnlyNotFound) {
    sim.injectFault("fs_delete", answer(404, R"({"error":{"code":"not_found","message":"Gone."}})"));
    router->delete_(at("/Inbox/x"), false);

    // Takes the 404 away before the 403 is set up, so the second deletion meets the refusal alone.
    sim.clearFaults();
    sim.injectFault("fs_delete",
                    answer(403, R"({"error":{"code":"permission_denied","message":"No.","call_id":"c1"}})"));
    EXPECT_EQ(routerErrorOf([&] { router->delete_(at("/Inbox/x"), false); }),
              RouterError(RouterError::Kind::refused, "permission_denied", "No.", "c1", 403));
}

// Runs the three forms in which a relay may write an address, each with and without the token.
// Whatever the form, the router must end up with a full address on the relay and send the token
// exactly when the reply asks for it.
TEST_F(FileTools, TransferAddressesAndTheBearerToken) {
    const struct {
        arvexsim::TransferURI uri;
        bool bearer;
    } cases[] = {
        {arvexsim::TransferURI::absolute, true},     {arvexsim::TransferURI::absolute, false},
        {arvexsim::TransferURI::absolutePath, true}, {arvexsim::TransferURI::absolutePath, false},
        {arvexsim::TransferURI::relativePath, true}, {arvexsim::TransferURI::relativePath, false},
    };
    for (const auto& c : cases) {
        const auto name = "uri style " + std::to_string(static_cast<int>(c.uri)) + (c.bearer ? ", bearer" : "");
        sim.setTransferStyle({c.uri, c.bearer});
        sim.clearRecords();

        auto address = router->transfer("fs_read", at("/DCIM/a.jpg"));
        // A path alone has to be completed from the router's base address. The base already ends
        // in a slash, so none is added here.
        EXPECT_TRUE(address.url.starts_with(sim.baseURL() + "transfer/")) << name << ": " << address.url;
        EXPECT_EQ(address.bearer, c.bearer) << name;

        auto file = router->fetch(at("/DCIM/a.jpg"));
        EXPECT_EQ(readFile(file), "jpeg bytes") << name;
        fs::remove(file);
        auto gets = transferRequests();
        // One GET, because transfer() above only asks for an address and moves no bytes.
        ASSERT_EQ(gets.size(), 1u) << name;
        EXPECT_EQ(gets[0].hasHeader("Authorization"), c.bearer) << name;
        if (c.bearer) {
            // A JSON Web Token begins with its encoded header, and a JSON object opening with a
            // brace and a quote encodes to "ey". This tells a real token from an empty or
            // placeholder value.
            EXPECT_TRUE(gets[0].header("Authorization").starts_with("Bearer ey")) << name;
        }
        EXPECT_FALSE(gets[0].hasHeader("X-Arvex-Client")) << name;
    }
}

TEST_F(FileTools, CapitalisedBearerSendsNoToken) {
    // An address that needs no token, handed out with "auth": "Bearer".
    sim.setTransferStyle({arvexsim::TransferURI::absolutePath, false});
    // Takes a working address from the simulator first, before fs_read is replaced below. The
    // fetch can then succeed, and the missing header is seen on a real transfer.
    const auto uri = nlohmann::json::parse(
                         router->rawCall("fs_read", {{"node", phone}, {"path", "/DCIM/a.jpg"}, {"transfer", "url"}}))
                         .at("transfer")
                         .at("uri")
                         .get<std::string>();
    sim.setTool("fs_read", [uri](const arvexsim::ToolCall&) {
        return json{{"transfer", {{"uri", uri}, {"auth", "Bearer"}}}};
    });
    sim.clearRecords();

    // The value of "auth" is compared with its case: only "bearer" asks for the token, so the
    // capitalised form counts as an address that needs none.
    EXPECT_FALSE(router->transfer("fs_read", at("/DCIM/a.jpg")).bearer);
    auto file = router->fetch(at("/DCIM/a.jpg"));
    EXPECT_EQ(readFile(file), "jpeg bytes");
    fs::remove(file);
    auto gets = transferRequests();
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_FALSE(gets[0].hasHeader("Authorization"));
}

// A reply without a usable address fails before any byte moves, with the same error for fetch and
// upload. For the ftp address the message stops before the query: "?token=1" may hold a secret and
// must not appear in an error text.
TEST_F(FileTools, TransferReplyWithoutAPlace) {
    const std::string onlyHTTP = " as the place for the file. Only http and https addresses are used for file bytes, "
                                 "so nothing was sent or fetched.";
    const struct {
        json reply;
        std::string message;
    } cases[] = {
        {json::object(), noPlace.message},
        {json{{"size", 3}}, noPlace.message},
        {json{{"transfer", {{"uri", ""}}}}, noPlace.message},
        {json{{"transfer", {{"uri", "file:///etc/passwd"}}}}, "Arvex gave file:///etc/passwd" + onlyHTTP},
        {json{{"transfer", {{"uri", "ftp://127.0.0.1/x?token=1"}}}}, "Arvex gave ftp://127.0.0.1/x" + onlyHTTP},
    };
    for (const auto& c : cases) {
        // The handler keeps its own copy of the reply, so it does not depend on the loop variable
        // when the simulator calls it.
        sim.setTool("fs_read", [reply = c.reply](const arvexsim::ToolCall&) { return reply; });
        sim.setTool("fs_write", [reply = c.reply](const arvexsim::ToolCall&) { return reply; });
        const RouterError refused(RouterError::Kind::malformed, "", c.message);
        EXPECT_EQ(routerErrorOf([&] { router->fetch(at("/DCIM/a.jpg")); }), refused) << c.reply.dump();
        // The source is a file that exists, so the error can only be about the address.
        EXPECT_EQ(routerErrorOf([&] { router->upload(disk / "DCIM" / "a.jpg", at("/Inbox/a.jpg")); }), refused)
            << c.reply.dump();
    }
    EXPECT_TRUE(transferRequests().empty());
}

TEST_F(FileTools, TheTokenGoesOnlyToTheRelay) {
    // Another origin on this machine stands for a host that is not the relay's.
    arvexsim::TestServer elsewhere;
    // The handlers run on the server's threads, so additions to the list of headers are guarded.
    std::mutex mutex;
    std::vector<std::string> authorisations;
    auto record = [&](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex);
        // get_header_value gives an empty string when the header is absent, so each request leaves
        // one entry, with or without a token.
        authorisations.push_back(request.get_header_value("Authorization"));
        response.set_content("outside bytes", "application/octet-stream");
    };
    elsewhere.server().Get("/x", record);
    elsewhere.server().Put("/x", record);
    elsewhere.start();
    const std::string outside = elsewhere.baseURL() + "x";
    writeFile(root / "local.txt", "data");

    for (const std::string auth : {"bearer", "none"}) {
        sim.setTool("fs_read", [&](const arvexsim::ToolCall&) {
            return json{{"transfer", {{"uri", outside}, {"auth", auth}}}};
        });
        sim.setTool("fs_write", [&](const arvexsim::ToolCall&) {
            return json{{"transfer", {{"uri", outside}, {"auth", auth}}}};
        });
        if (auth == "bearer") {
            const RouterError refused(
                RouterError::Kind::malformed, "",
                "Arvex asked for your sign-in token to go to 127.0.0.1:" + std::to_string(elsewhere.port()) +
                    ", which is not Arvex (127.0.0.1:" + std::to_string(sim.port()) + " or " +
                    std::string(Router::cookieDomain()) + "), so nothing was sent or fetched.");
            // All three ways to the bytes are tried: through a fetch, through an upload, and by a
            // direct download with the token asked for. The refusal names the foreign host and the
            // hosts that count as the relay.
            EXPECT_EQ(routerErrorOf([&] { router->fetch(at("/DCIM/a.jpg")); }), refused);
            EXPECT_EQ(routerErrorOf([&] { router->upload(root / "local.txt", at("/Inbox/up.txt")); }), refused);
            EXPECT_EQ(routerErrorOf([&] { router->download(outside, true); }), refused);
        } else {
            // A presigned address elsewhere is fine: it gets the bytes and nothing else.
            const auto file = router->fetch(at("/DCIM/a.jpg"));
            EXPECT_EQ(readFile(file), "outside bytes");
            fs::remove(file);
            router->upload(root / "local.txt", at("/Inbox/up.txt"));
        }
    }
    platform::HttpSession::closeIdleConnections();
    elsewhere.stop();
    // Two entries, from the GET and the PUT of the "none" round, both without the header. A
    // request sent in the "bearer" round would add an entry and fail the comparison.
    EXPECT_EQ(authorisations, (std::vector<std::string>{"", ""}));
}

TEST_F(FileTools, DownloadRefusalsAreRefusedWithTheirStatus) {
    PrivateTemporaryDirectory tmp(root / "tmp");
    ASSERT_TRUE(router->stat(at("/DCIM/a.jpg"))); // holds a token from here on
    const struct {
        int status;
        std::string body;
    } cases[] = {
        {403, R"({"error":{"code":"forbidden","message":"No."}})"},
        // The body of a failed download is never read: a 401 is no statement about the session.
        {401, R"({"error":{"code":"unauthenticated","message":"Signed out."}})"},
        {500, "oops"},
        {304, ""},
    };
    for (const auto& c : cases) {
        sim.clearFaults();
        sim.injectFault("transfer", answer(c.status, c.body, "GET"));
        // The number of token exchanges is taken before each fetch. Were a 401 from the file
        // address treated as an ended session, the router would try to sign in again and the
        // number would grow.
        const auto before = sim.tokenExchanges();
        EXPECT_EQ(routerErrorOf([&] { router->fetch(at("/DCIM/a.jpg")); }), withStatus(notFetched, c.status))
            << c.status;
        EXPECT_EQ(sim.tokenExchanges(), before) << c.status; // no sign-in repair attempted
        EXPECT_EQ(tmp.files(), 0u) << "a refused download left its temporary file, status " << c.status;
    }
}

TEST_F(FileTools, FailedDownloadsLeaveNoTemporaryFile) {
    PrivateTemporaryDirectory tmp(root / "tmp");

    // Cut off part-way: the answer promises more bytes than it sends.
    arvexsim::TestServer server;
    server.server().Get("/short", [](const httplib::Request&, httplib::Response& response) {
        // The header promises 1048576 bytes, but only the first 65536 are sent. On the next call
        // the provider returns false, which makes the server give up the connection in the middle
        // of the body.
        response.set_content_provider(1 << 20, "application/octet-stream",
                                      [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                          if (offset > 0) return false;
                                          std::string chunk(64 * 1024, 'x');
                                          return sink.write(chunk.data(), chunk.size());
                                      });
    });
    server.start();
    auto cut = routerErrorOf([&] { router->download(server.baseURL() + "short", false); });
    EXPECT_EQ(cut.kind, RouterError::Kind::transport) << cut.message;
    EXPECT_EQ(tmp.files(), 0u) << "a download cut off part-way left its temporary file";
    platform::HttpSession::closeIdleConnections();
    server.stop();

    // Dropped without an answer.
    sim.injectFault("transfer", dropped("GET"));
    EXPECT_EQ(routerErrorOf([&] { router->fetch(at("/DCIM/a.jpg")); }).kind, RouterError::Kind::transport);
    EXPECT_EQ(tmp.files(), 0u);

    // Cancelled while waiting for the answer.
    sim.clearFaults();
    sim.injectFault("transfer", delayed(10s, "GET"));
    auto started = std::chrono::steady_clock::now();
    platform::Task<void> task([&] { router->fetch(at("/DCIM/a.jpg")); });
    // Waits until the request has reached the simulator, so that the cancellation meets a download
    // in progress and not one yet to start. The bound of five seconds keeps a request that never
    // comes from hanging the test.
    while (transferRequests().empty() && std::chrono::steady_clock::now() - started < 5s)
        std::this_thread::sleep_for(10ms);
    task.cancel();
    EXPECT_THROW(task.value(), platform::CancellationError);
    // Far below the ten seconds of the delay: the cancellation itself ended the wait, not the late
    // answer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(tmp.files(), 0u);
}

TEST_F(FileTools, UploadRefusals) {
    writeFile(root / "local.txt", "data");
    // One body for both 401 cases, so the different errors they expect come from the use of the
    // token alone. Without it the call id "c9" is left out of the error too.
    const std::string signedOutBody = R"({"error":{"code":"unauthenticated","message":"Who are you?","call_id":"c9"}})";
    const struct {
        const char* name;
        bool bearer;
        int status;
        std::string body;
        RouterError error;
    } cases[] = {
        // Without the token a 401 is the address refusing, not the session ending.
        {"401 without bearer", false, 401, signedOutBody,
         RouterError(RouterError::Kind::refused, "unauthenticated", "Who are you?", std::nullopt, 401)},
        {"401 with bearer", true, 401, signedOutBody,
         RouterError(RouterError::Kind::signedOut, "unauthenticated", "Who are you?", "c9", 401)},
        {"500 not JSON", false, 500, "<html>",
         RouterError(RouterError::Kind::refused, "", "fs_write failed (500).", std::nullopt, 500)},
        {"507 with a code", true, 507, R"({"code":"no_space","message":"Full.","call_id":"c2"})",
         RouterError(RouterError::Kind::refused, "no_space", "Full.", "c2", 507)},
    };
    for (const auto& c : cases) {
        sim.setTransferStyle({arvexsim::TransferURI::absolutePath, c.bearer});
        sim.clearFaults();
        // Only the PUT is answered with the fault; the fs_write call before it still succeeds and
        // hands out the address. The failure therefore happens at the transfer, yet the message
        // for a body that is not JSON names the tool: "fs_write failed (500)."
        sim.injectFault("transfer", answer(c.status, c.body, "PUT"));
        EXPECT_EQ(routerErrorOf([&] { router->upload(root / "local.txt", at("/Inbox/up.txt")); }), c.error) << c.name;
        EXPECT_FALSE(fs::exists(disk / "Inbox" / "up.txt")) << c.name;
    }
}

TEST_F(FileTools, AllowedRoot) {
    // No value means that the phone limits nothing; the probe of "/" simply succeeds. With several
    // allowed roots the first one is given, as the next check shows.
    EXPECT_EQ(router->allowedRoot(phone), std::nullopt);

    sim.setAllowRoots(phone, {"/sdcard/DCIM", "/sdcard/Download"});
    EXPECT_EQ(router->allowedRoot(phone), "/sdcard/DCIM");

    // A refusal that names no root is passed on as it came.
    sim.setAllowRoots(phone, {});
    sim.injectFault("fs_list", answer(403, R"({"error":{"code":"forbidden","message":"Not today.","call_id":"c3"}})"));
    EXPECT_EQ(routerErrorOf([&] { router->allowedRoot(phone); }),
              RouterError(RouterError::Kind::refused, "forbidden", "Not today.", "c3", 403));

    sim.clearFaults();
    sim.setOffline(phone, true);
    EXPECT_EQ(routerErrorOf([&] { router->allowedRoot(phone); }).code, "node_offline");
}

TEST_F(FileTools, TokenNeverTravelsInTheClearFromAnHttpsRelay) {
    // The relay is https (and unreachable: no exchange may even be tried); the transfer is not.
    auto secure = makeRouter("https://127.0.0.1:9/");
    writeFile(root / "local.txt", "data");
    sim.setTransferStyle({arvexsim::TransferURI::absolute, false});
    auto address = router->transfer("fs_write", at("/Inbox/up.txt"));
    ASSERT_TRUE(address.url.starts_with("http://"));
    // Forgets the fs_write call that fetched the address, so the check for no requests at all
    // covers just the two refused transfers.
    sim.clearRecords();

    const RouterError inTheClear(RouterError::Kind::malformed, "",
                                 "Arvex asked for your sign-in token to go to " + address.url +
                                     " unencrypted. From an https relay it goes over https only, so nothing was sent "
                                     "or fetched.");
    EXPECT_EQ(routerErrorOf([&] { secure->download(address.url, true); }), inTheClear);
    EXPECT_EQ(routerErrorOf([&] { secure->putFile(root / "local.txt", address.url, true); }), inTheClear);
    EXPECT_TRUE(sim.requests().empty());

    // Without the token the same address is fine.
    secure->putFile(root / "local.txt", address.url, false);
    EXPECT_EQ(readFile(disk / "Inbox" / "up.txt"), "data");
    auto puts = transferRequests();
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_FALSE(puts[0].hasHeader("Authorization"));
}
