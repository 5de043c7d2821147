// Injected faults: forced answers, garbage, dropped connections and delays that neither hold up
// other requests nor outlive stop().

#include "SimFixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

namespace simtest {
namespace {

using namespace std::chrono_literals;

class Faults : public SimFixture {
  protected:
    void SetUp() override {
        SimFixture::SetUp();
        writeFile(phone() / "a.txt", "a");
        bearer = token();
    }

    Reply stat(const std::string& path = "/a.txt") {
        return call("fs_stat", {{"node", "pixel"}, {"path", path}}, bearer);
    }

    std::string bearer;
};

TEST_F(Faults, ForcedAnswersApplyToTheirTargetPathAndCount) {
    arvexsim::Fault fault;
    fault.status = 500;
    fault.body = R"({"error":{"code":"boom","message":"Broken."}})";
    fault.path = "/a.txt";
    fault.times = 1;
    sim.injectFault("fs_stat", fault);

    EXPECT_EQ(stat("/b.txt").status, 404); // other path: served normally
    auto forced = stat();
    EXPECT_EQ(forced.status, 500);
    EXPECT_EQ(errorCode(forced), "boom");
    EXPECT_EQ(stat().status, 200); // used up

    arvexsim::Fault garbage;
    garbage.garbage = true;
    sim.injectFault("fs_stat", garbage);
    auto reply = stat();
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.body.is_null());
    sim.clearFaults();
    EXPECT_EQ(stat().status, 200);
    EXPECT_EQ(sim.toolCalls("fs_stat").size(), 5u);
}

TEST_F(Faults, DroppedConnectionGivesNoAnswerAndTheServerCarriesOn) {
    arvexsim::Fault drop;
    drop.drop = true;
    drop.times = 1;
    sim.injectFault("fs_stat", drop);
    auto dropped = client().Post("/api/v1/tools/fs_stat", {{"Authorization", "Bearer " + bearer}},
                                 R"({"node":"pixel","path":"/a.txt"})", "application/json");
    EXPECT_FALSE(dropped);
    EXPECT_EQ(stat().status, 200);
}

// A connection is reset only on request, only when reused, and only for the path asked for.
TEST_F(Faults, ReusedConnectionsAreResetOnlyWhenAsked) {
    httplib::Client kept("127.0.0.1", sim.port());
    kept.set_keep_alive(true);
    const httplib::Headers headers = {{"Authorization", "Bearer " + bearer}};
    const std::string body = R"({"node":"pixel","path":"/a.txt"})";
    auto post = [&] { return kept.Post("/api/v1/tools/fs_stat", headers, body, "application/json"); };

    ASSERT_TRUE(post());
    sim.resetReusedConnections(1, "/transfer/");
    ASSERT_TRUE(post()) << "another path is served";
    sim.resetReusedConnections(1, "/api/v1/tools/fs_stat");
    EXPECT_FALSE(post());
    EXPECT_EQ(sim.reusedConnectionsReset(), 1);
    auto fresh = post(); // a new connection
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->status, 200);
    EXPECT_EQ(sim.reusedConnectionsReset(), 1);
}

// Connections that sit idle, or send their headers a byte at a time, hold a worker each; there
// are enough workers, and the stragglers are let go, so a real request is still answered.
TEST_F(Faults, IdleAndDribblingConnectionsDoNotHoldUpARequest) {
    auto connect = [&] {
        int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(sim.port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return sock;
    };
    std::vector<int> idle, dribbling;
    for (int i = 0; i < 100; ++i)
        idle.push_back(connect());
    for (int i = 0; i < 100; ++i)
        dribbling.push_back(connect());
    std::atomic<bool> done{false};
    std::thread dribble([&] {
        const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
        for (std::size_t i = 0; i < request.size() && !done; ++i) {
            for (int sock : dribbling)
                (void)!::send(sock, &request[i], 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(200ms);
        }
    });

    std::this_thread::sleep_for(300ms); // every connection has been taken up by now
    httplib::Client c("127.0.0.1", sim.port());
    // Far below the 15 s and more that a request waited behind such connections before.
    c.set_connection_timeout(4, 0);
    c.set_read_timeout(4, 0);
    auto answered = c.Post("/api/v1/tools/fs_stat", {{"Authorization", "Bearer " + bearer}},
                           R"({"node":"pixel","path":"/a.txt"})", "application/json");
    done = true;
    dribble.join();
    for (int sock : idle)
        ::close(sock);
    for (int sock : dribbling)
        ::close(sock);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 200);
}

TEST_F(Faults, DelayHoldsOnlyItsRequestAndEndsWithStop) {
    arvexsim::Fault slow;
    slow.delay = std::chrono::seconds(20);
    slow.path = "/slow";
    sim.injectFault("fs_stat", slow);

    std::atomic<bool> delayedDone{false};
    auto delayed = std::async(std::launch::async, [&] {
        auto reply = stat("/slow");
        delayedDone = true;
        return reply;
    });
    for (int i = 0; i < 2000 && sim.toolCalls("fs_stat").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    EXPECT_EQ(stat().status, 200);
    EXPECT_FALSE(delayedDone);

    auto start = std::chrono::steady_clock::now();
    sim.stop();
    EXPECT_EQ(delayed.get().status, 0); // no answer at all
    // Well short of the 20-second delay: stop cut it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    sim.start(sim.port());
    sim.clearFaults();
    EXPECT_EQ(stat("/slow").status, 404);
}

TEST_F(Faults, TransferDownloadsEndWhenTheSimulatorStops) {
    // Larger than any socket buffer, so the download is still streaming when stop comes.
    {
        std::ofstream big(phone() / "big.bin", std::ios::binary);
        std::string block(1 << 20, 'z');
        for (int i = 0; i < 64; ++i)
            big << block;
    }
    auto reply = call("fs_read", {{"node", "pixel"}, {"path", "/big.bin"}, {"transfer", "url"}}, bearer);
    ASSERT_EQ(reply.status, 200);
    std::atomic<std::size_t> received{0};
    auto download = std::async(std::launch::async, [&] {
        return static_cast<bool>(client().Get(reply.body["transfer"]["uri"].get<std::string>().c_str(),
                                              {{"Authorization", "Bearer " + bearer}}, [&](const char*, std::size_t n) {
                                                  received += n;
                                                  // Read slowly, as a client over a slow link.
                                                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                                  return true;
                                              }));
    });
    for (int i = 0; i < 2000 && received == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sim.stop();
    EXPECT_FALSE(download.get());
    EXPECT_LT(received.load(), std::size_t(64) << 20);
}

} // namespace
} // namespace simtest
