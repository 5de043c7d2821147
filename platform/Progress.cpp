/*
 * Holds two counts and a one-way cancelled flag behind one mutex, so one thread can report
 * progress while another reads it or cancels. setCancellationHandler() and cancel() settle under
 * that mutex which of them calls the handler, then call it after unlocking.
 */
#include "platform/Progress.hpp"

namespace platform {

std::shared_ptr<Progress> Progress::make(int64_t totalUnitCount) {
    return std::make_shared<Progress>(totalUnitCount);
}

int64_t Progress::totalUnitCount() const {
    std::lock_guard lock(mutex_);
    return total_;
}

void Progress::setTotalUnitCount(int64_t count) {
    std::lock_guard lock(mutex_);
    total_ = count;
}

int64_t Progress::completedUnitCount() const {
    std::lock_guard lock(mutex_);
    return completed_;
}

void Progress::setCompletedUnitCount(int64_t count) {
    std::lock_guard lock(mutex_);
    completed_ = count;
}

double Progress::fractionCompleted() const {
    std::lock_guard lock(mutex_);
    // A zero or negative total reads as no progress. Nothing clamps the result: 3 of 2 units gives
    // 1.5.
    if (total_ <= 0) return 0.0;
    return static_cast<double>(completed_) / static_cast<double>(total_);
}

void Progress::setCancellationHandler(std::function<void()> handler) {
    {
        std::lock_guard lock(mutex_);
        if (!cancelled_) {
            handler_ = std::move(handler);
            return;
        }
    }
    // Already cancelled: the handler would otherwise never run.
    if (handler) handler();
}

void Progress::cancel() {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        cancelled_ = true;
        // Taken out under the lock and called after it, so the handler may itself use this object
        // without deadlock.
        handler = std::move(handler_);
        handler_ = nullptr;
    }
    if (handler) handler();
}

bool Progress::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

} // namespace platform
