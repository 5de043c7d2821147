#pragma once
// Tasks on threads with cooperative cancellation.
//
// Every task runs on its own thread with its own std::stop_source. The running task's stop token
// is reachable anywhere on that thread through a thread-local "current task", so code deep in a
// call chain can ask checkCancellation() without a token being passed down.
//
// Structured children: a Task started while another task runs is linked to it; cancelling the
// parent cancels the child. A Task is cancelled and joined when it goes out of scope, so a child
// never outlives the scope that made it.
//
// Unstructured work (request handlers, clean-ups) uses detach(): it is not linked to the caller,
// owns what it uses (capture shared_ptrs), and can be cancelled through its handle.

#include "platform/CancellationError.hpp"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

namespace platform {

// The current task's stop token; on a thread that is not a task, a token that never stops.
std::stop_token currentStopToken();
bool isCancelled();
// Throws CancellationError when the current task has been cancelled.
void checkCancellation();

// Sleeps for the duration, waking at once (and throwing CancellationError) on cancellation.
void sleepFor(std::chrono::nanoseconds duration);

// Runs `onCancel` (on the cancelling thread) if the current task is cancelled while the guard
// lives; at once if it already is. Used to abort blocking waits promptly.
class CancellationHandler {
  public:
    explicit CancellationHandler(std::function<void()> onCancel);
    ~CancellationHandler();
    CancellationHandler(const CancellationHandler&) = delete;
    CancellationHandler& operator=(const CancellationHandler&) = delete;

  private:
    std::optional<std::stop_callback<std::function<void()>>> callback_;
};

namespace detail {
// Makes `token` the current task's token on this thread for the scope's life.
class CurrentTaskScope {
  public:
    explicit CurrentTaskScope(std::stop_token token);
    ~CurrentTaskScope();
    CurrentTaskScope(const CurrentTaskScope&) = delete;
    CurrentTaskScope& operator=(const CurrentTaskScope&) = delete;

  private:
    std::stop_token previous_;
};
} // namespace detail

// A handle to detached work: cancel it, ask whether it was cancelled.
class TaskHandle {
  public:
    void cancel() { source_.request_stop(); }
    bool isCancelled() const { return source_.stop_requested(); }
    std::stop_token token() const { return source_.get_token(); }

  private:
    std::stop_source source_;
};

// Starts `work` on its own thread, not linked to the calling task. The thread runs to completion
// on its own; exceptions escaping `work` are swallowed (detached work must handle its own errors).
std::shared_ptr<TaskHandle> detach(std::function<void()> work);

// A structured child task producing a T (or void).
template <class T> class Task {
  public:
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Task>>>
    explicit Task(F&& work) : state_(std::make_shared<State>()) {
        // Link to the parent: cancelling the caller cancels this task.
        parentLink_ = std::make_unique<std::stop_callback<Canceller>>(currentStopToken(), Canceller{state_});
        auto state = state_;
        thread_ = std::thread([state, fn = std::forward<F>(work)]() mutable {
            detail::CurrentTaskScope scope(state->source.get_token());
            try {
                if constexpr (std::is_void_v<T>) {
                    fn();
                } else {
                    state->result.emplace(fn());
                }
            } catch (...) {
                state->error = std::current_exception();
            }
        });
    }

    Task(Task&&) noexcept = default;
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            finish();
            parentLink_ = std::move(other.parentLink_);
            state_ = std::move(other.state_);
            thread_ = std::move(other.thread_);
        }
        return *this;
    }
    ~Task() { finish(); }

    void cancel() {
        if (state_) state_->source.request_stop();
    }
    bool isCancelled() const { return state_ && state_->source.stop_requested(); }

    // Waits for the task; returns its result or rethrows its error. Call once.
    T value() {
        if (thread_.joinable()) thread_.join();
        if (state_->error) std::rethrow_exception(state_->error);
        if constexpr (!std::is_void_v<T>) return std::move(*state_->result);
    }

  private:
    struct State {
        std::stop_source source;
        std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};
        std::exception_ptr error;
    };
    struct Canceller {
        std::shared_ptr<State> state;
        void operator()() const noexcept { state->source.request_stop(); }
    };

    void finish() {
        parentLink_.reset();
        if (thread_.joinable()) {
            state_->source.request_stop();
            thread_.join();
        }
    }

    std::unique_ptr<std::stop_callback<Canceller>> parentLink_;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

} // namespace platform
