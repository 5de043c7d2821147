#include "platform/Task.hpp"
#include "platform/DetachedWork.hpp"

#include <openssl/crypto.h>

#include <condition_variable>
#include <mutex>

namespace platform {

namespace {
// A default token never stops: threads that are not tasks are never cancelled.
thread_local std::stop_token currentToken;

// Detached work still running. Never destroyed: work that outlives awaitDetachedWork() still
// counts itself out while the process exits.
struct DetachedCount {
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;

    void leave() {
        std::lock_guard lock(mutex);
        if (--running == 0) ended.notify_all();
    }
};

DetachedCount& detachedCount() {
    static auto* count = new DetachedCount;
    return *count;
}
} // namespace

std::stop_token currentStopToken() {
    return currentToken;
}

bool isCancelled() {
    return currentToken.stop_requested();
}

void checkCancellation() {
    if (isCancelled()) throw CancellationError();
}

void sleepFor(std::chrono::nanoseconds duration) {
    checkCancellation();
    std::mutex mutex;
    std::condition_variable_any wakeup;
    std::unique_lock lock(mutex);
    // Nothing ever notifies: the wait ends on timeout or on the stop request.
    wakeup.wait_for(lock, currentToken, duration, [] { return false; });
    checkCancellation();
}

CancellationHandler::CancellationHandler(std::function<void()> onCancel) {
    auto token = currentStopToken();
    if (token.stop_possible()) callback_.emplace(std::move(token), std::move(onCancel));
}

// Destroying the stop_callback waits for a handler running on another thread, so whatever the
// handler touches may be released right after the guard ends.
CancellationHandler::~CancellationHandler() = default;

namespace detail {

CurrentTaskScope::CurrentTaskScope(std::stop_token token) : previous_(std::move(currentToken)) {
    currentToken = std::move(token);
}

CurrentTaskScope::~CurrentTaskScope() {
    currentToken = std::move(previous_);
}

} // namespace detail

std::shared_ptr<TaskHandle> detach(std::function<void()> work) {
    auto handle = std::make_shared<TaskHandle>();
    auto& count = detachedCount();
    {
        std::lock_guard lock(count.mutex);
        ++count.running;
    }
    try {
        std::thread([handle, work = std::move(work), &count]() mutable {
            {
                detail::CurrentTaskScope scope(handle->token());
                try {
                    work();
                } catch (...) {
                    // Detached work reports its own failures; nobody is left to receive this one.
                }
                work = nullptr; // what it captured is released before the thread counts itself out
            }
            // OpenSSL would free this thread's state only after the thread has counted itself out,
            // when the process may already be exiting and OpenSSL torn down: free it first.
            OPENSSL_thread_stop();
            count.leave();
        }).detach();
    } catch (...) {
        count.leave();
        throw;
    }
    return handle;
}

bool awaitDetachedWork(std::chrono::nanoseconds limit) {
    auto& count = detachedCount();
    std::unique_lock lock(count.mutex);
    return count.ended.wait_for(lock, limit, [&] { return count.running == 0; });
}

} // namespace platform
