#pragma once
// SIGINT, SIGTERM and SIGHUP as a stop request. The signals are blocked in every thread and
// received by one thread of ours with sigwait, so no work ever runs in a signal handler: the
// first signal requests stop on the token (requests in flight are cancelled through it, and
// what they created is removed as they unwind), a second one removes the temporary files still
// owned and ends the process at once with exit code 130.
//
// SIGPIPE is blocked too: a write to a closed pipe (`zinth get FILE - | head`) then fails with
// EPIPE and unwinds like any other failure, instead of killing the process with its files left
// behind.
//
// SIGUSR1 is a request, not a stop: it runs the handler set with onRequest (a running mount
// retries its failed uploads) and is otherwise ignored.
//
// Construct it first thing in main, before any other thread exists, so that every thread
// inherits the blocked signals. Programs started later get a clean signal mask (Spawn).

#include <csignal>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace zinth::cli {

class Interrupts {
  public:
    Interrupts();
    ~Interrupts();
    Interrupts(const Interrupts&) = delete;
    Interrupts& operator=(const Interrupts&) = delete;

    std::stop_token token() const { return source_.get_token(); }
    bool interrupted() const { return source_.stop_requested(); }
    // Runs on the receiving thread at each SIGUSR1; empty: none.
    void onRequest(std::function<void()> handler);

  private:
    void receive();

    sigset_t signals_;
    std::stop_source source_;
    std::mutex handlerMutex_;
    std::function<void()> handler_;
    std::thread thread_;
};

// Runs `work` in a platform task that the stop token cancels, and gives its result; a cancelled
// task's work throws platform::CancellationError.
template <class F> auto runCancellable(std::stop_token stop, F&& work);

} // namespace zinth::cli

#include "platform/Task.hpp"

namespace zinth::cli {

template <class F> auto runCancellable(std::stop_token stop, F&& work) {
    using T = decltype(work());
    platform::Task<T> task(std::forward<F>(work));
    std::stop_callback cancel(stop, [&task] { task.cancel(); });
    return task.value();
}

} // namespace zinth::cli
