/*
 * Queues desktop notices and sends them over D-Bus from a single thread. notify() records the
 * subject and kind under the mutex, queues the text and wakes send(), which connects to the
 * session bus at the first notice and keeps that connection. Without a bus, notices are taken off
 * the queue and dropped.
 */
#include "host/fuse/DesktopNotices.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>

namespace zinth::fuse {

// thread_ is the last member, so the mutex and queue exist before send() uses them and outlive the
// join in its destructor.
DesktopNotices::DesktopNotices() : thread_([this](std::stop_token stop) { send(stop); }) {}

DesktopNotices::~DesktopNotices() {
    thread_.request_stop();
    wake_.notify_all();
}

bool DesktopNotices::sessionBusThere() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ignored;
    return runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ignored);
}

void DesktopNotices::notify(const std::string& subject, const std::string& kind, const std::string& summary,
                            const std::string& body) {
    if (summary.empty()) return forget(subject);
    {
        std::lock_guard lock(mutex_);
        // Recorded when queued, not when delivered: a notice that fails to send is not repeated
        // until forget() clears its subject.
        if (!shown_.emplace(subject, kind).second) return;
        queue_.emplace_back(summary, body);
    }
    wake_.notify_all();
}

void DesktopNotices::forget(const std::string& subject) {
    std::lock_guard lock(mutex_);
    std::erase_if(shown_, [&](const auto& entry) { return entry.first == subject; });
}

void DesktopNotices::send(std::stop_token stop) {
    GDBusConnection* bus = nullptr;
    bool tried = false;
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, stop, [&] { return !queue_.empty(); });
        if (queue_.empty()) break; // stopping, and nothing left to say
        auto [summary, body] = std::move(queue_.front());
        queue_.pop_front();
        // The call below can block for two seconds, and notify() must not wait for it.
        lock.unlock();
        if (!tried) {
            tried = true;
            // With no bus address, GIO would try to launch a bus for an X display: never here.
            if (sessionBusThere()) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        }
        if (bus) {
            // The null pointers stand for an empty action list and empty hints; the -1 leaves the
            // display time to the server. A failed call returns null, and the notice is lost.
            GVariant* reply =
                g_dbus_connection_call_sync(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                            "org.freedesktop.Notifications", "Notify",
                                            g_variant_new("(susssasa{sv}i)", "Zinth", 0u, "drive-removable-media",
                                                          summary.c_str(), body.c_str(), nullptr, nullptr, -1),
                                            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
            if (reply) g_variant_unref(reply);
        }
        lock.lock();
        if (stop.stop_requested() && queue_.empty()) break;
    }
    if (bus) g_object_unref(bus);
}

} // namespace zinth::fuse
