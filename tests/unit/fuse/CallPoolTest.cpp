// The pool's lanes: a lane whose threads are all busy holds up no other lane, every job queued
// in a burst runs, and shutdown still answers what was queued, with its token stopped.

#include "host/fuse/CallPool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace {

using zinth::fuse::CallPool;
using namespace std::chrono_literals;

TEST(CallPool, ABusyLaneHoldsUpNoOtherAndEveryQueuedJobRuns) {
    constexpr int jobs = 200;
    std::promise<void> gate, contentStarted, allRan, quick;
    std::shared_future<void> open = gate.get_future().share();
    std::atomic<int> ran{0};
    CallPool pool(2, 1); // after what its jobs use: a failed test still joins them first
    pool.submit(CallPool::Lane::content, [&](std::stop_token) {
        contentStarted.set_value();
        open.wait();
    });
    contentStarted.get_future().wait();

    // A burst: each job wakes one thread of its lane, and none may be left waiting.
    for (int i = 0; i < jobs; ++i) {
        pool.submit(CallPool::Lane::metadata, [&](std::stop_token) {
            if (++ran == jobs) allRan.set_value();
        });
    }
    EXPECT_EQ(allRan.get_future().wait_for(10s), std::future_status::ready) << ran << " of " << jobs << " ran";

    pool.submit(CallPool::Lane::quick, [&](std::stop_token) { quick.set_value(); });
    EXPECT_EQ(quick.get_future().wait_for(10s), std::future_status::ready);
    gate.set_value();
}

TEST(CallPool, ShutdownAnswersWhatWasQueuedWithItsTokenStopped) {
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    std::promise<bool> queuedStopped, lateStopped;
    {
        CallPool pool(1, 1);
        std::promise<void> started;
        pool.submit(CallPool::Lane::metadata, [&](std::stop_token stop) {
            started.set_value();
            while (!stop.stop_requested() && open.wait_for(1ms) != std::future_status::ready) {
            }
        });
        started.get_future().wait();
        pool.submit(CallPool::Lane::metadata,
                    [&](std::stop_token stop) { queuedStopped.set_value(stop.stop_requested()); });
        pool.shutdown();
        pool.submit(CallPool::Lane::metadata,
                    [&](std::stop_token stop) { lateStopped.set_value(stop.stop_requested()); });
    }
    EXPECT_TRUE(queuedStopped.get_future().get());
    EXPECT_TRUE(lateStopped.get_future().get());
}

} // namespace
