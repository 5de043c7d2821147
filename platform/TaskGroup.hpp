#pragma once
// A group of child tasks of one result type. Results come back in completion order; the first
// child that fails cancels the others, and its error is thrown from next() once they are joined.
// Leaving the group's scope cancels and joins whatever still runs.

#include "platform/Task.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <vector>

namespace platform {

template <class T> class TaskGroup {
    using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;

  public:
    TaskGroup()
        : state_(std::make_shared<State>()),
          parentLink_(std::make_unique<std::stop_callback<Canceller>>(currentStopToken(), Canceller{state_})) {}
    ~TaskGroup() {
        parentLink_.reset();
        cancelAll();
        joinAll();
    }
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    template <class F> void spawn(F&& work) {
        {
            std::lock_guard lock(state_->mutex);
            ++state_->running;
        }
        auto state = state_;
        threads_.emplace_back([state, fn = std::forward<F>(work)]() mutable {
            detail::CurrentTaskScope scope(state->source.get_token());
            Outcome outcome;
            try {
                if constexpr (std::is_void_v<T>) {
                    fn();
                    outcome.value.emplace(true);
                } else {
                    outcome.value.emplace(fn());
                }
            } catch (...) {
                outcome.error = std::current_exception();
            }
            std::lock_guard lock(state->mutex);
            --state->running;
            state->done.push_back(std::move(outcome));
            state->changed.notify_all();
        });
    }

    // The next result in completion order; nothing when every child has been collected.
    // A child's error cancels the rest, joins them, and is rethrown here.
    std::optional<Stored> next() {
        Outcome outcome;
        {
            std::unique_lock lock(state_->mutex);
            state_->changed.wait(lock, [&] { return !state_->done.empty() || state_->running == 0; });
            if (state_->done.empty()) return std::nullopt;
            outcome = std::move(state_->done.front());
            state_->done.pop_front();
        }
        if (outcome.error) {
            cancelAll();
            joinAll();
            std::rethrow_exception(outcome.error);
        }
        return std::move(outcome.value);
    }

    // Waits for every child; rethrows the first error (after cancelling the rest).
    void waitForAll() {
        while (next()) {
        }
    }

    void cancelAll() { state_->source.request_stop(); }
    bool isCancelled() const { return state_->source.stop_requested(); }

  private:
    struct Outcome {
        std::optional<Stored> value;
        std::exception_ptr error;
    };
    struct State {
        std::stop_source source;
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<Outcome> done;
        int running = 0;
    };
    struct Canceller {
        std::shared_ptr<State> state;
        void operator()() const noexcept { state->source.request_stop(); }
    };

    void joinAll() {
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

    std::shared_ptr<State> state_;
    std::unique_ptr<std::stop_callback<Canceller>> parentLink_;
    std::vector<std::thread> threads_;
};

} // namespace platform
