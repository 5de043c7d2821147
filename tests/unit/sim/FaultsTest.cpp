// Injected faults: forced answers, garbage, dropped connections and delays that neither hold up
// other requests nor outlive stop().

#include "SimFixture.hpp"

#include <atomic>
#include <future>

namespace simtest {
namespace {

class Faults : public SimFixture {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        writeFile(phone() / "a.txt", "a");
        bearer = token();
    }

    Reply stat(const std::string& path = "/a.txt") { return call("fs_stat", {{"node", "pixel"}, {"path", path}}, bearer); }

    std::string bearer;
};

TEST_F(Faults, ForcedAnswersApplyToTheirTargetPathAndCount) {
    arvexsim::Fault fault;
    fault.status = 500;
    fault.body = R"({"error":{"code":"boom","message":"Broken."}})";
    fault.path = "/a.txt";
    fault.times = 1;
    sim.injectFault("fs_stat", fault);

    EXPECT_EQ(stat("/b.txt").status, 404);  // other path: served normally
    auto forced = stat();
    EXPECT_EQ(forced.status, 500);
    EXPECT_EQ(errorCode(forced), "boom");
    EXPECT_EQ(stat().status, 200);  // used up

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
    EXPECT_EQ(delayed.get().status, 0);  // no answer at all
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
        for (int i = 0; i < 64; ++i) big << block;
    }
    auto reply = call("fs_read", {{"node", "pixel"}, {"path", "/big.bin"}, {"transfer", "url"}}, bearer);
    ASSERT_EQ(reply.status, 200);
    std::atomic<std::size_t> received{0};
    auto download = std::async(std::launch::async, [&] {
        return static_cast<bool>(client().Get(reply.body["transfer"]["uri"].get<std::string>().c_str(),
                                              {{"Authorization", "Bearer " + bearer}},
                                              [&](const char*, std::size_t n) {
                                                  received += n;
                                                  // Read slowly, as a client over a slow link.
                                                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                                  return true;
                                              }));
    });
    for (int i = 0; i < 2000 && received == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sim.stop();
    EXPECT_FALSE(download.get());
    EXPECT_LT(received.load(), std::size_t(64) << 20);
}

} // namespace
} // namespace simtest
