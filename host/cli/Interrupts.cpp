#include "host/cli/Interrupts.hpp"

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
    sigaddset(&signals_, quitSignal);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    thread_ = std::thread([this] { receive(); });
}

Interrupts::~Interrupts() {
    pthread_kill(thread_.native_handle(), quitSignal);
    thread_.join();
}

void Interrupts::receive() {
    for (;;) {
        int received = 0;
        if (sigwait(&signals_, &received) != 0) continue;
        if (received == quitSignal) return;
        if (!source_.stop_requested()) {
            source_.request_stop();
            continue;
        }
        static const char message[] = "\nzinth: interrupted\n";
        (void)!::write(STDERR_FILENO, message, sizeof message - 1);
        ::_exit(130);
    }
}

} // namespace zinth::cli
