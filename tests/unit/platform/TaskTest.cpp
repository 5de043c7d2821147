/*
 * Checks how cancellation travels through running work: from a task to its sleep, from a parent to
 * its children, between the members of a group, and through handlers. It also covers work detached
 * from its caller and a progress object with its own cancel. The tests run real threads and use
 * atomic flags to learn that work has begun before they cancel it. Sleeps of 30 s stand in for
 * long work, so a test that ends within the bound shows that the sleep was interrupted.
 */
#include "platform/Task.hpp"
#include "platform/BootClock.hpp"
#include "platform/DetachedWork.hpp"
#include "platform/Progress.hpp"
#include "platform/TaskGroup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

using namespace std::chrono_literals;
using platform::CancellationError;
using platform::Task;
using platform::TaskGroup;

namespace {

// Generous bound for "at once": far below the 30 s the work would otherwise take.
constexpr auto prompt = 5s;

// Measures on the steady clock, so a change of the system time can't distort the result. An
// exception from f passes through and no duration is returned.
template <class F> std::chrono::steady_clock::duration timed(F&& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::steady_clock::now() - start;
}

} // namespace

TEST(Task, CancellingASleepingTaskEndsItWithCancellationError) {
    std::atomic<bool> sleeping{false};
    Task<void> task([&] {
        sleeping = true;
        platform::sleepFor(30s);
    });
    while (!sleeping)
        std::this_thread::sleep_for(1ms);
    // The flag is set just before sleepFor, so this short pause lets the task get into the sleep
    // itself.
    std::this_thread::sleep_for(20ms);
    auto elapsed = timed([&] {
        task.cancel();
        EXPECT_THROW(task.value(), CancellationError);
    });
    EXPECT_LT(elapsed, prompt);
}

TEST(Task, SleepForOutsideATaskSleepsTheFullDurationOnBootClock) {
    auto start = platform::BootClock::now();
    platform::sleepFor(30ms);
    // The lower bound alone is checked, since a busy machine may wake the thread later than asked.
    EXPECT_GE(platform::BootClock::now() - start, 30ms);
    EXPECT_FALSE(platform::isCancelled());
}

TEST(Task, CancellingAParentCancelsItsChildren) {
    std::atomic<int> childrenCancelled{0};
    std::atomic<int> childrenStarted{0};
    Task<void> parent([&] {
        auto child = [&] {
            ++childrenStarted;
            try {
                platform::sleepFor(30s);
            } catch (const CancellationError&) {
                ++childrenCancelled;
                // Rethrown so that the child still ends with CancellationError and its value()
                // passes that on to the parent.
                throw;
            }
        };
        Task<void> first(child);
        Task<void> second(child);
        // When this throws, second.value() is skipped. The count of 2 checked below therefore
        // needs second to be cancelled and finished by the time the parent has ended, without the
        // parent asking for its value.
        first.value();
        second.value();
    });
    // Both children must be inside their body before the cancel, or one might not reach the catch
    // that counts it.
    while (childrenStarted < 2)
        std::this_thread::sleep_for(1ms);
    auto elapsed = timed([&] {
        parent.cancel();
        EXPECT_THROW(parent.value(), CancellationError);
    });
    EXPECT_LT(elapsed, prompt);
    EXPECT_EQ(childrenCancelled, 2);
}

TEST(Task, ChildStartedUnderACancelledParentIsCancelledFromTheStart) {
    Task<bool> parent([] {
        // Polling instead of sleepFor keeps the parent from throwing, so it goes on to create a
        // child while it is already cancelled.
        while (!platform::isCancelled())
            std::this_thread::sleep_for(1ms);
        Task<bool> child([] { return platform::isCancelled(); });
        return child.value();
    });
    parent.cancel();
    // A cancelled task that returns normally still delivers its value: here the child's true,
    // handed on by the parent.
    EXPECT_TRUE(parent.value());
}

TEST(TaskGroup, FirstFailureCancelsAndJoinsTheOthers) {
    std::atomic<int> cancelledSiblings{0};
    auto elapsed = timed([&] {
        TaskGroup<int> group;
        for (int i = 0; i < 2; ++i) {
            group.spawn([&] {
                try {
                    platform::sleepFor(30s);
                } catch (const CancellationError&) {
                    ++cancelledSiblings;
                    throw;
                }
                return 0;
            });
        }
        // Fails after 20 ms, while the two siblings are still in their 30 s sleep, so they can
        // finish in time just by being cancelled.
        group.spawn([]() -> int {
            platform::sleepFor(20ms);
            throw std::runtime_error("boom");
        });
        try {
            // The original error has to come out here, not the CancellationError the siblings end
            // with as a consequence.
            group.waitForAll();
            ADD_FAILURE() << "the failure was not reported";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "boom");
        }
        // Joined before the error reached us: the siblings have finished.
        EXPECT_EQ(cancelledSiblings, 2);
    });
    EXPECT_LT(elapsed, prompt);
}

TEST(TaskGroup, ResultsComeInCompletionOrder) {
    TaskGroup<int> group;
    // Spawned first but finished last: it takes 150 ms while the other returns at once, so next()
    // gives 1, then 2, then nullopt once nothing is left.
    group.spawn([] {
        platform::sleepFor(150ms);
        return 2;
    });
    group.spawn([] { return 1; });
    EXPECT_EQ(group.next(), 1);
    EXPECT_EQ(group.next(), 2);
    EXPECT_EQ(group.next(), std::nullopt);
}

TEST(CancellationHandler, RunsOnCancelOrAtOnceWhenAlreadyCancelled) {
    std::atomic<int> calls{0};
    std::atomic<bool> armed{false};
    Task<void> task([&] {
        platform::CancellationHandler handler([&] { ++calls; });
        armed = true;
        while (!platform::isCancelled())
            std::this_thread::sleep_for(1ms);
        // Already cancelled: a new handler runs before its constructor returns. (The first one
        // runs on the cancelling thread, which may not have reached it yet.)
        std::atomic<int> lateCalls{0};
        platform::CancellationHandler late([&] {
            ++lateCalls;
            ++calls;
        });
        // A counter local to the task is used because calls may or may not include the first
        // handler at this moment.
        EXPECT_EQ(lateCalls, 1);
    });
    while (!armed)
        std::this_thread::sleep_for(1ms);
    task.cancel();
    task.value();
    // One call from the first handler and one from the late one. The sum is read after cancel()
    // and value() have both returned, when neither can still be under way.
    EXPECT_EQ(calls, 2);
}

TEST(Detach, HandleCancelsTheWorkWhichRunsUnlinkedFromTheCaller) {
    std::atomic<bool> sawCancel{false};
    std::atomic<bool> done{false};
    std::shared_ptr<platform::TaskHandle> handle;
    {
        Task<void> caller([&] {
            // The handle is stored outside the caller's scope, so the work can still be cancelled
            // after the caller is gone.
            handle = platform::detach([&] {
                try {
                    platform::sleepFor(30s);
                } catch (const CancellationError&) {
                    // Set before done, so a loop that stops on done can rely on sawCancel being
                    // settled.
                    sawCancel = true;
                }
                done = true;
            });
        });
        caller.value();
    }
    // The caller has ended (and was cancelled on scope exit); detached work is not linked to it.
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(done);
    handle->cancel();
    // Waits by polling for up to 5000 pauses of 1 ms, as the handle is used here just to cancel
    // and not to wait.
    for (int i = 0; i < 5000 && !done; ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(sawCancel);
}

TEST(Detach, AwaitingDetachedWorkWaitsForItsWholeEndButNoLongerThanTheLimit) {
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    platform::detach([&] {
        while (!release)
            std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(50ms);
        finished = true;
    });
    // The work can't end before release is set, so this call must run into its 50 ms limit and
    // report false.
    EXPECT_FALSE(platform::awaitDetachedWork(50ms));
    release = true;
    EXPECT_TRUE(platform::awaitDetachedWork(prompt));
    // The work goes on for 50 ms after release, so a wait that returned at the release would find
    // this still false.
    EXPECT_TRUE(finished);
}

TEST(Progress, CancellationHandlerRunsExactlyOnceWhetherSetBeforeOrAfterCancel) {
    for (bool setFirst : {true, false}) {
        SCOPED_TRACE(setFirst ? "handler set before cancel" : "handler set after cancel");
        auto progress = platform::Progress::make(1);
        int calls = 0;
        if (setFirst) progress->setCancellationHandler([&] { ++calls; });
        progress->cancel();
        if (!setFirst) progress->setCancellationHandler([&] { ++calls; });
        // The repeated cancel must not run the handler again, whichever order was used before it.
        progress->cancel();
        EXPECT_TRUE(progress->isCancelled());
        EXPECT_EQ(calls, 1);
    }
}

TEST(Progress, HandlerMayUseTheProgressItself) {
    // The handler runs outside the object's lock, so this would deadlock otherwise.
    auto progress = platform::Progress::make(4);
    bool sawCancelled = false;
    progress->setCancellationHandler([&] { sawCancelled = progress->isCancelled(); });
    progress->cancel();
    EXPECT_TRUE(sawCancelled);
    // Progress can still be counted after a cancel: 1 of 4 units gives 0.25.
    progress->setCompletedUnitCount(1);
    EXPECT_DOUBLE_EQ(progress->fractionCompleted(), 0.25);
}
