/*
 * Blocks the signals, then starts one thread that waits for them and acts on each in turn. Stop
 * signals go to the stop source, SIGUSR1 goes to the handler, and quitSignal, sent by the
 * destructor, ends the loop so that the thread can be joined.
 */
#include "host/cli/Interrupts.hpp"

#include "host/common/TemporaryFile.hpp"

#include "extension/Snapshots.hpp"

#include <pthread.h>
#include <unistd.h>

namespace zinth::cli {

namespace {
// Sent by the destructor to end the receiving thread.
constexpr int quitSignal = SIGUSR2;
} // namespace

Interrupts::Interrupts() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    sigaddset(&signals_, SIGHUP);
    sigaddset(&signals_, quitSignal);
    sigaddset(&signals_, SIGUSR1);
    sigset_t blocked = signals_;
    sigaddset(&blocked, SIGPIPE); // blocked, never waited for: writes fail with EPIPE instead
    // The mask is set before the thread starts because a new thread inherits it, and sigwait needs
    // its signals blocked.
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    thread_ = std::thread([this] { receive(); });
}

Interrupts::~Interrupts() {
    pthread_kill(thread_.native_handle(), quitSignal);
    thread_.join();
}

void Interrupts::onRequest(std::function<void()> handler) {
    std::lock_guard lock(handlerMutex_);
    handler_ = std::move(handler);
}

void Interrupts::receive() {
    for (;;) {
        int received = 0;
        if (sigwait(&signals_, &received) != 0) continue;
        if (received == quitSignal) return;
        if (received == SIGUSR1) {
            // The handler is copied under the lock and run outside it, so it may call onRequest
            // itself. A replaced handler can still be running when onRequest returns.
            std::function<void()> handler;
            {
                std::lock_guard lock(handlerMutex_);
                handler = handler_;
            }
            if (handler) handler();
            continue;
        }
        // Any two of the three stop signals count, so SIGINT followed by SIGTERM reaches the exit
        // below.
        if (!source_.stop_requested()) {
            source_.request_stop();
            continue;
        }
        // _exit runs no destructors, so the cleanup has to be called here first.
        host::TemporaryFile::removeAllNow();
        Snapshots::flushAll();
        static const char message[] = "\nzinth: Interrupted.\n";
        (void)!::write(STDERR_FILENO, message, sizeof message - 1);
        ::_exit(130);
    }
}

} // namespace zinth::cli
