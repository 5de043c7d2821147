/*
 * Queues notices under a mutex and has one background thread deliver them over D-Bus, so callers
 * only take a lock and return. A notice tied to a subject is filtered against a set of pairs
 * already queued, while an announcement skips that filter. The thread connects when the first
 * notice arrives, then alternates between dispatching click signals and sending from the front of
 * the queue. Ids of sent notices that open a folder stay with that thread, which looks them up
 * when a click comes back.
 */
#include "host/fuse/DesktopNotices.hpp"

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>

namespace zinth::fuse {

namespace {

constexpr const char* service = "org.freedesktop.Notifications";
constexpr const char* path = "/org/freedesktop/Notifications";
// Notices that open a folder, remembered for their clicks; the oldest are forgotten.
constexpr std::size_t remembered = 32;

// A failed call or one that takes over two seconds counts as no actions, so notices are then sent
// without a click target.
bool offersActions(GDBusConnection* bus) {
    GVariant* reply =
        g_dbus_connection_call_sync(bus, service, path, service, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                                    G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!reply) return false;
    bool actions = false;
    GVariantIter* capabilities = nullptr;
    g_variant_get(reply, "(as)", &capabilities);
    const gchar* capability = nullptr;
    // "&s" lends a pointer into the reply instead of copying, so the reply must outlive this loop.
    while (g_variant_iter_next(capabilities, "&s", &capability))
        actions = actions || std::string_view(capability) == "actions";
    g_variant_iter_free(capabilities);
    g_variant_unref(reply);
    return actions;
}

} // namespace

DesktopNotices::DesktopNotices() : thread_([this](std::stop_token stop) { send(stop); }) {}

// Joining is left to thread_: declared last, it is destroyed first, while the mutex, queue and
// maps it uses still exist.
DesktopNotices::~DesktopNotices() {
    thread_.request_stop();
    wake_.notify_all();
}

bool DesktopNotices::sessionBusThere() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // With an error code, exists() answers false on failure instead of throwing.
    std::error_code ignored;
    return runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ignored);
}

void DesktopNotices::notify(const std::string& subject, const std::string& kind, const std::string& summary,
                            const std::string& body) {
    if (summary.empty()) return forget(subject);
    {
        std::lock_guard lock(mutex_);
        // The pair is recorded on queueing, not on delivery: a second ("a", "upload") is dropped
        // even while the first still waits, but ("a", "conflict") goes through.
        if (!shown_.emplace(subject, kind).second) return;
        queue_.push_back({summary, body, {}});
    }
    wake_.notify_all();
}

void DesktopNotices::announce(const std::string& summary, const std::string& body,
                              const std::filesystem::path& folder) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back({summary, body, folder});
    }
    wake_.notify_all();
}

// Clears every kind under the subject; a notice already queued is still sent.
void DesktopNotices::forget(const std::string& subject) {
    std::lock_guard lock(mutex_);
    std::erase_if(shown_, [&](const auto& entry) { return entry.first == subject; });
}

// Runs inside the context iteration in send(), with mutex_ released. Ids not in the map are
// ignored, and an entry is erased after its first click.
void DesktopNotices::invoked(uint32_t id) {
    const auto it = folders_.find(id);
    if (it == folders_.end()) return;
    gchar* uri = g_filename_to_uri(it->second.c_str(), nullptr, nullptr);
    if (uri) (void)g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
    g_free(uri);
    folders_.erase(it);
}

void DesktopNotices::send(std::stop_token stop) {
    // Clicks arrive as signals, dispatched in this thread's own context while it waits.
    GMainContext* context = g_main_context_new();
    // GDBus delivers signals to the context that is the thread's default when subscribing, so this
    // must come before the subscription.
    g_main_context_push_thread_default(context);
    GDBusConnection* bus = nullptr;
    bool tried = false;
    bool actions = false;
    guint subscription = 0;
    std::unique_lock lock(mutex_);
    while (true) {
        // Nothing wakes wake_ for a click, so while folders are remembered the wait ends every 200
        // ms to poll for signals.
        if (folders_.empty())
            wake_.wait(lock, stop, [&] { return !queue_.empty(); });
        else
            wake_.wait_for(lock, stop, std::chrono::milliseconds(200), [&] { return !queue_.empty(); });
        lock.unlock();
        while (g_main_context_iteration(context, FALSE)) {
        }
        lock.lock();
        // The queue is tested before the stop request, so pending notices go out before the loop
        // ends.
        if (queue_.empty()) {
            if (stop.stop_requested()) break; // stopping, and nothing left to say
            continue;
        }
        auto notice = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        // One attempt for the thread's lifetime: if it fails, bus stays null and later notices are
        // taken off the queue and dropped.
        if (!tried) {
            tried = true;
            // With no bus address, GIO would try to launch a bus for an X display: never here.
            if (sessionBusThere()) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
            if (bus && (actions = offersActions(bus))) {
                subscription = g_dbus_connection_signal_subscribe(
                    bus, service, service, "ActionInvoked", path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                    [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                       gpointer self) {
                        guint32 id = 0;
                        const gchar* key = nullptr;
                        g_variant_get(parameters, "(u&s)", &id, &key);
                        static_cast<DesktopNotices*>(self)->invoked(id);
                    },
                    this, nullptr);
            }
        }
        if (bus) {
            const bool opens = actions && !notice.folder.empty();
            GVariantBuilder offered;
            g_variant_builder_init(&offered, G_VARIANT_TYPE("as"));
            if (opens) {
                // "default": a click on the notice itself.
                for (const char* word : {"default", "Open folder"})
                    g_variant_builder_add(&offered, "s", word);
            }
            // The 0 replaces no earlier notice and -1 leaves the expiry to the server.
            // g_variant_new consumes the builder, so it needs no clearing.
            GVariant* reply = g_dbus_connection_call_sync(
                bus, service, path, service, "Notify",
                g_variant_new("(susssasa{sv}i)", "Zinth", 0u, "drive-removable-media", notice.summary.c_str(),
                              notice.body.c_str(), &offered, nullptr, -1),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
            if (reply) {
                guint32 id = 0;
                g_variant_get(reply, "(u)", &id);
                if (opens) {
                    folders_[id] = notice.folder;
                    // The map is ordered by id, so adding a 33rd entry drops the smallest id.
                    if (folders_.size() > remembered) folders_.erase(folders_.begin());
                }
                g_variant_unref(reply);
            }
        }
        lock.lock();
    }
    lock.unlock();
    // Unsubscribing comes before the last drain, which dispatches what is still pending in the
    // context before it is released.
    if (subscription) g_dbus_connection_signal_unsubscribe(bus, subscription);
    if (bus) g_object_unref(bus);
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

} // namespace zinth::fuse
