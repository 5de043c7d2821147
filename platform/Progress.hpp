#pragma once
// A unit-counted progress object that carries cancellation from the host to running work.
// Thread-safe. A cancellation handler set after cancel() runs at once; the handler runs at most
// once and never under the object's lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace platform {

class Progress {
  public:
    static std::shared_ptr<Progress> make(int64_t totalUnitCount);
    explicit Progress(int64_t totalUnitCount) : total_(totalUnitCount) {}

    int64_t totalUnitCount() const;
    void setTotalUnitCount(int64_t count);
    int64_t completedUnitCount() const;
    void setCompletedUnitCount(int64_t count);
    double fractionCompleted() const;

    void setCancellationHandler(std::function<void()> handler);
    void cancel();
    bool isCancelled() const;

  private:
    mutable std::mutex mutex_;
    int64_t total_ = 0;
    int64_t completed_ = 0;
    bool cancelled_ = false;
    std::function<void()> handler_;
};

} // namespace platform
