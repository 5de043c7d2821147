// File bytes through transfer addresses: what goes up comes down unchanged, and an upload that
// is cut off never damages the file it would replace.

#include "SimFixture.hpp"

#include "sim/ByteRange.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

namespace simtest {
namespace {

// Moves file bytes over HTTP in two steps: a call to fs_read or fs_write yields a transfer
// address, then a GET or PUT on that address carries the contents. address() does the first step
// and auth() supplies headers for the second, so a test works the same in each address style. The
// tests cover whole files, ranges, request counts, leftover partial files and an upload cut off
// midway, checking replies and, for uploads, the phone's folder on disk. One test calls
// ByteRange::parse directly, with no server.
class Transfers : public SimFixture {
  protected:
    // The transfer address of fs_read / fs_write as a request target, and whether it wants the bearer.
    std::pair<std::string, bool> address(const std::string& tool, const std::string& path) {
        auto reply = call(tool, {{"node", "pixel"}, {"path", path}, {"transfer", "url"}});
        EXPECT_EQ(reply.status, 200) << reply.body;
        auto transfer = reply.body["transfer"];
        std::string uri = transfer["uri"];
        // The cut relies on the base ending in a slash: with a base of 22 characters, substr(21)
        // keeps that last slash as the start of the target. A relative address gets a slash put in
        // front instead.
        auto base = sim.baseURL();
        if (uri.starts_with(base))
            uri = uri.substr(base.size() - 1);
        else if (!uri.starts_with("/"))
            uri = "/" + uri;
        // A reply with no "auth" entry counts as not wanting the bearer.
        return {uri, transfer.value("auth", "") == "bearer"};
    }

    // Each call with bearer set obtains a new token through the session, so the header does not
    // depend on the token that call() keeps.
    httplib::Headers auth(bool bearer) {
        if (!bearer) return {};
        return {{"Authorization", "Bearer " + token()}};
    }
};

TEST_F(Transfers, UploadThenDownloadIsByteForByteInEveryAddressStyle) {
    fs::create_directories(phone() / "Inbox");
    // 3 MiB plus 17 is 3145745 bytes, an odd size, so the end of the file does not fall on a
    // power-of-two block boundary.
    std::string bytes(3 * 1024 * 1024 + 17, '\0');
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(42);
    for (auto& b : bytes)
        b = static_cast<char>(random());

    const arvexsim::TransferStyle styles[] = {
        {arvexsim::TransferURI::absolute, true},
        {arvexsim::TransferURI::absolutePath, false},
        {arvexsim::TransferURI::relativePath, true},
    };
    // Each style writes its own file, blob0 to blob2, so a download cannot pass on bytes left by
    // an earlier style.
    int n = 0;
    for (const auto& style : styles) {
        sim.setTransferStyle("pixel", style);
        auto path = "/Inbox/blob" + std::to_string(n++);
        auto [put, putBearer] = address("fs_write", path);
        EXPECT_EQ(putBearer, style.bearer);
        auto uploaded = client().Put(put.c_str(), auth(putBearer), bytes, "application/octet-stream");
        ASSERT_TRUE(uploaded);
        ASSERT_EQ(uploaded->status, 200) << uploaded->body;

        auto [get, getBearer] = address("fs_read", path);
        auto downloaded = client().Get(get.c_str(), auth(getBearer));
        ASSERT_TRUE(downloaded);
        ASSERT_EQ(downloaded->status, 200);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data.
        EXPECT_TRUE(downloaded->body == bytes) << path;
        // An address that wants the bearer must refuse the same GET without it, even though the
        // file exists.
        if (getBearer) {
            EXPECT_EQ(client().Get(get.c_str())->status, 401) << path;
        }
    }
    // Any other name in the folder would be something an upload left behind.
    for (const auto& entry : fs::directory_iterator(phone() / "Inbox"))
        EXPECT_TRUE(entry.path().filename().string().starts_with("blob")) << entry.path();
}

// A Range header on a transfer GET, answered as HTTP/1.1 says; with ranges turned off the same
// requests bring the whole file.
TEST_F(Transfers, RangesAreAnsweredAsHTTPSaysOrIgnoredWhenTurnedOff) {
    std::string bytes(1000, '\0');
    // The letters repeat every 26 bytes, so a slice from a slightly wrong offset differs: byte 975
    // is 'n' (975 % 26 = 13) and byte 976 is 'o'.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>('a' + i % 26);
    fs::create_directories(phone() / "Inbox");
    std::ofstream(phone() / "Inbox" / "f.bin", std::ios::binary) << bytes;

    struct Case {
        std::string range;
        int status;
        std::string contentRange;
        std::size_t first, length; // of `bytes`, for a 200 or 206
    };
    // "-25" asks for the last 25 bytes, 1000 - 25 = 975 to 999; "-5000" is cut to the whole file
    // yet stays a 206. An end past the file is cut to 999, while a start at 1000 or later is a
    // 416. Two ranges in one header bring the whole file with a 200.
    const Case cases[] = {
        {"bytes=0-99", 206, "bytes 0-99/1000", 0, 100},
        {"bytes=990-", 206, "bytes 990-999/1000", 990, 10},
        {"bytes=999-999", 206, "bytes 999-999/1000", 999, 1},
        {"bytes=-25", 206, "bytes 975-999/1000", 975, 25},
        {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
        {"bytes=500-1999", 206, "bytes 500-999/1000", 500, 500},
        {"bytes=1000-", 416, "bytes */1000", 0, 0},
        {"bytes=4000-4999", 416, "bytes */1000", 0, 0},
        {"bytes=0-1, 5-6", 200, "", 0, 1000},
    };
    for (bool ranges : {true, false}) {
        sim.setTransferStyle("pixel", {arvexsim::TransferURI::absolutePath, false, ranges});
        for (const auto& c : cases) {
            // The address is requested after the style is set, and that style wants no bearer, so
            // the GET carries the Range header alone.
            auto [get, bearer] = address("fs_read", "/Inbox/f.bin");
            auto reply = client().Get(get.c_str(), {{"Range", c.range}});
            ASSERT_TRUE(reply) << c.range;
            if (!ranges) {
                EXPECT_EQ(reply->status, 200) << c.range;
                EXPECT_FALSE(reply->has_header("Content-Range")) << c.range;
                EXPECT_TRUE(reply->body == bytes) << c.range;
                continue;
            }
            EXPECT_EQ(reply->status, c.status) << c.range;
            // get_header_value gives an empty string for an absent header, so the 200 row also
            // checks that no Content-Range is sent.
            EXPECT_EQ(reply->get_header_value("Content-Range"), c.contentRange) << c.range;
            if (c.status != 416) {
                EXPECT_EQ(reply->body, bytes.substr(c.first, c.length)) << c.range;
            }
        }
    }
}

// Headers that say nothing the simulator can serve as a range mean the whole body.
TEST(ByteRange, HeadersThatDoNotParseMeanTheWholeBody) {
    using Kind = arvexsim::ByteRange::Kind;
    // "5-2" ends before it starts. The last number is 2^64, one more than 64 bits hold; if it
    // wrapped to 0 it would pass for a valid range from the first byte.
    for (const char* header : {"", "bytes", "bytes=", "bytes=-", "bytes=a-b", "bytes=5-2", "items=0-5", "bytes=0-1,4-5",
                               "bytes=1-2-3", "bytes=18446744073709551616-"})
        EXPECT_EQ(arvexsim::ByteRange::parse(header, 100).kind, Kind::whole) << header;
    // The unit is matched without regard to case, and an open end becomes the last byte, 100 - 1 =
    // 99.
    const auto upper = arvexsim::ByteRange::parse("Bytes=10-", 100);
    EXPECT_EQ(upper.kind, Kind::partial);
    EXPECT_EQ(upper.first, 10u);
    EXPECT_EQ(upper.last, 99u);
    // An empty file has no byte 0, so even the widest range cannot be met.
    EXPECT_EQ(arvexsim::ByteRange::parse("bytes=0-", 0).kind, Kind::unsatisfiable);
}

// A simulator that serves for hours keeps no requests, yet counts what its control reports: the
// same counts as one that keeps them.
TEST_F(Transfers, RequestsAreCountedWhetherOrNotTheyAreKept) {
    fs::create_directories(phone() / "Inbox");
    writeFile(phone() / "Inbox" / "a.txt", "bytes");
    auto countingOnly = options();
    countingOnly.keepRequests = false;
    arvexsim::Simulator counting(countingOnly);
    // Both simulators serve the same folder, so identical requests must give identical counts.
    counting.addPhone("pixel", phone());
    counting.start();

    for (auto* server : {&sim, &counting}) {
        // The fixture's client(), call() and address() speak only to sim, so this loop builds its
        // own client, token and target for whichever server is in turn.
        httplib::Client c("127.0.0.1", server->port());
        const httplib::Headers auth{
            {"Authorization", "Bearer " + server->mintAccessToken(std::chrono::minutes(5), arvexsim::defaultUser)}};
        auto tool = [&](const std::string& name, const json& arguments) {
            auto reply = c.Post(("/api/v1/tools/" + name).c_str(), auth, arguments.dump(), "application/json");
            EXPECT_TRUE(reply && reply->status == 200) << name;
            return reply ? json::parse(reply->body, nullptr, false) : json();
        };
        for (int i = 0; i < 3; ++i)
            tool("fs_stat", {{"node", "pixel"}, {"path", "/Inbox/a.txt"}});
        const auto read = tool("fs_read", {{"node", "pixel"}, {"path", "/Inbox/a.txt"}, {"transfer", "url"}});
        std::string uri = read["transfer"].value("uri", "");
        if (const auto base = server->baseURL(); uri.starts_with(base)) uri = uri.substr(base.size() - 1);
        if (!uri.starts_with("/")) uri = "/" + uri;
        for (int i = 0; i < 2; ++i) {
            auto got = c.Get(uri.c_str(), auth);
            EXPECT_TRUE(got && got->body == "bytes");
        }
    }
    // Each server got three fs_stat calls, one fs_read call and two GETs. Asking for an address
    // counts as a tool call and using it as a transfer, and a tool never called counts as 0.
    for (auto* server : {&sim, &counting}) {
        EXPECT_EQ(server->toolCallCount("fs_stat"), 3u);
        EXPECT_EQ(server->toolCallCount("fs_read"), 1u);
        EXPECT_EQ(server->toolCallCount("fs_list"), 0u);
        EXPECT_EQ(server->transferCount("GET"), 2u);
        EXPECT_EQ(server->transferCount("PUT"), 0u);
    }
    EXPECT_EQ(sim.toolCalls("fs_stat").size(), 3u);
    EXPECT_TRUE(counting.requests().empty());
    // Clearing resets the counts too, not just the kept requests, of which this server has none.
    counting.clearRecords();
    EXPECT_EQ(counting.toolCallCount("fs_stat"), 0u);
}

// A simulator ended mid-upload leaves a partial file; the next one that serves the phone removes
// it, and nothing else.
TEST_F(Transfers, PartialUploadsLeftByAnEndedSimulatorAreRemoved) {
    TempDir other;
    writeFile(other.path() / "Zinth/Inbox/.arvex-upload-0123abcd", "half");
    writeFile(other.path() / ".arvex-upload-feedbeef", "half");
    writeFile(other.path() / "Zinth/Inbox/.keep", "mine");
    writeFile(other.path() / "Zinth/Inbox/a.txt", "a");
    // This simulator is never started, so the removal has to happen within addPhone(), both at the
    // phone's root and in nested folders. ".keep" shows that a leading dot alone does not get a
    // file removed.
    arvexsim::Simulator next;
    next.addPhone("other", other.path());
    EXPECT_FALSE(fs::exists(other.path() / "Zinth/Inbox/.arvex-upload-0123abcd"));
    EXPECT_FALSE(fs::exists(other.path() / ".arvex-upload-feedbeef"));
    EXPECT_EQ(readFile(other.path() / "Zinth/Inbox/.keep"), "mine");
    EXPECT_EQ(readFile(other.path() / "Zinth/Inbox/a.txt"), "a");
}

TEST_F(Transfers, CutOffUploadLeavesTheOldFileAlone) {
    writeFile(phone() / "Inbox" / "a.txt", "old contents");
    auto [put, bearer] = address("fs_write", "/Inbox/a.txt");

    // A raw socket is used because the request must break its own promise: the header announces
    // 1000000 bytes and only 28 follow.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(sim.port()));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
    std::string request = "PUT " + put + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token() +
                          "\r\nContent-Length: 1000000\r\n\r\nnew contents that stop short";
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    ::shutdown(fd, SHUT_WR);
    // Shutting down only the sending side ends the body early but still lets this side receive.
    // Reading until recv returns 0 or fails waits for the server to finish; checking sooner could
    // look at the folder while the upload is still being handled.
    char buffer[4096];
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(fd);

    // The server has read to the end of the cut-off body before the connection closed.
    EXPECT_EQ(readFile(phone() / "Inbox" / "a.txt"), "old contents");
    // Directory iteration includes dot files, so a partial upload left under a hidden name would
    // show up in this list.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(phone() / "Inbox"))
        names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"a.txt"});
}

} // namespace
} // namespace simtest
