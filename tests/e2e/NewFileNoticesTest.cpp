// With --notify, new files the phone sends ("From <phone>", "Recent Photos") are told on the
// desktop: one notice per drive and poll, none for what the user's own folders gain, none
// without --notify.

#include "MountFixture.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>

namespace e2etest {
namespace {

// Checks, over a session bus of the test's own, which notices new files cause and what a click on
// one does. The first test mounts the phone twice, without and with --notify, changes several
// files while the phone is offline and counts the notices heard once it is back. The second puts
// NotificationService on the bus: its own thread answers Notify calls and records the ids that
// carry a default action, and the test thread then emits the click. Each test creates the
// SessionBus before anything that needs the bus, as the service takes its address from
// corner.environment.
TEST_F(Mount, NewFilesFromThePhoneAreToldOnTheDesktopOncePerPollWhenAskedFor) {
    SessionBus bus(corner.environment);
    ASSERT_TRUE(bus.ready()) << "dbus-daemon and dbus-monitor are needed";
    startSimulator();
    signIn();
    const auto outbox = drive / "Outbox";
    fs::create_directories(outbox);

    struct Case {
        bool notify;
        std::string heard; // empty: nothing about new files
    };
    // The silent round runs first, so no notice of the --notify round can be in what it hears. The
    // 3 is two Outbox files plus one photo; the Inbox file isn't counted.
    for (const auto& each : {Case{false, ""}, Case{true, "3 new files from Pixel"}}) {
        SCOPED_TRACE(each.notify ? "--notify" : "without --notify");
        // Both rounds write to the same drive, so the tag keeps their names apart: a1.txt in the
        // first, b1.txt in the second. With equal names the second round would only overwrite
        // files instead of adding new ones.
        const std::string tag = each.notify ? "b" : "a";
        mount(each.notify ? std::vector<std::string>{"--poll", "1", "--notify"}
                          : std::vector<std::string>{"--poll", "1"});
        ASSERT_EQ(sh({"ls", at("Pixel/From Pixel").string(), at("Pixel/Recent Photos").string()}).exitCode, 0);
        // All of it found by one poll: the phone is away while it changes.
        simulator->command("offline pixel");
        // Lets a poll that was already running when the phone went offline come to its end, so
        // that it can't pick up just some of the files written next and split the notice.
        std::this_thread::sleep_for(1500ms);
        writeFile(outbox / (tag + "1.txt"), "one");
        writeFile(outbox / (tag + "2.txt"), "two");
        fs::copy_file(drive / "Photos" / "IMG_0001.jpg", drive / "Photos" / ("IMG_" + tag + ".jpg"));
        writeFile(drive / "Inbox" / (tag + "-mine.txt"), "the user's own folder: not news");
        simulator->command("online pixel");
        ASSERT_TRUE(eventually([&] { return fs::exists(at("Pixel/Recent Photos/IMG_" + tag + ".jpg")); })) << log();
        // The photo is visible by now, so the poll that found the files has happened. Listening on
        // gives a repeated notice from a later poll time to arrive.
        const auto heard = bus.heard(2500ms);
        if (each.heard.empty()) {
            EXPECT_EQ(heard.find("new file"), std::string::npos) << heard;
        } else {
            // "new file" is also the start of "new files", so this counts notices of any number.
            // Together with the next check it means that the one notice heard is the one about
            // three files.
            EXPECT_EQ(occurrences(heard, "new file"), 1u) << heard;
            EXPECT_EQ(occurrences(heard, each.heard), 1u) << heard;
            for (const auto& name : {tag + "1.txt", tag + "2.txt", "IMG_" + tag + ".jpg"})
                EXPECT_NE(heard.find(name), std::string::npos) << name << " missing from: " << heard;
            EXPECT_EQ(heard.find("mine"), std::string::npos) << heard;
        }
        // The next round mounts at the same place with other options, so this mount has to be gone
        // first.
        ASSERT_EQ(corner.zinth({"unmount", dir.string()}).exitCode, 0);
    }
}

// A notification service on a private bus that offers actions, as desktops' do: it notes the
// notices that offer the default action, and clicks one when asked.
class NotificationService {
  public:
    // Waits until serve() reports that setup is over, whether it worked or not, or until 10
    // seconds have passed. Callers therefore have to check ready() before they rely on the
    // service.
    explicit NotificationService(const std::string& address) : thread_([this, address] { serve(address); }) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [this] { return started_; });
    }
    ~NotificationService() {
        {
            // serve() clears loop_ under this same lock before it releases the loop, so a pointer
            // that isn't null here still refers to a live loop. The lock is given up before
            // join(), because serve() needs it to finish.
            std::lock_guard lock(mutex_);
            if (loop_) g_main_loop_quit(loop_);
        }
        thread_.join();
    }
    // connection_ is set only when the bus granted the notification name, so this means more than
    // being connected.
    bool ready() {
        std::lock_guard lock(mutex_);
        return connection_ != nullptr;
    }
    // The id of a notice with a default action, once one came within `limit`.
    std::optional<uint32_t> clickable(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [this] { return !clickable_.empty(); });
        if (clickable_.empty()) return std::nullopt;
        return clickable_.front();
    }
    // Needs ready() to have been true, as connection_ is null otherwise. The flush pushes the
    // signal out before returning instead of leaving it queued.
    void click(uint32_t id) {
        g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", "ActionInvoked",
                                      g_variant_new("(us)", id, "default"), nullptr);
        g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    }

  private:
    static void called(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<NotificationService*>(data);
        if (std::string(method) == "GetCapabilities") {
            const gchar* capabilities[] = {"actions", "body", nullptr};
            return g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
        }
        // Argument 5 of Notify, counted from zero, is the list of actions: a flat array of key and
        // label in turn. For ["default", "Open"] the loop looks at index 0 only; a label that
        // reads "default" doesn't count.
        GVariant* actions = g_variant_get_child_value(parameters, 5);
        bool clickable = false;
        for (gsize i = 0; i + 1 < g_variant_n_children(actions); i += 2) {
            GVariant* key = g_variant_get_child_value(actions, i);
            clickable = clickable || std::string(g_variant_get_string(key, nullptr)) == "default";
            g_variant_unref(key);
        }
        g_variant_unref(actions);
        uint32_t id;
        {
            std::lock_guard lock(self->mutex_);
            // Incrementing first makes the first id 1, since the notification protocol doesn't
            // allow 0 as an id.
            id = ++self->next_;
            if (clickable) self->clickable_.push_back(id);
        }
        self->changed_.notify_all();
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    }

    void serve(const std::string& address) {
        GMainContext* context = g_main_context_new();
        // GDBus delivers method calls to the context that is the thread's default when the object
        // is registered. This has to come before the connection and the registration, or called()
        // wouldn't run in this thread's loop.
        g_main_context_push_thread_default(context);
        GMainLoop* loop = g_main_loop_new(context, FALSE);
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.Notifications'>"
            "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
            "<method name='Notify'><arg type='s'/><arg type='u'/><arg type='s'/><arg type='s'/><arg type='s'/>"
            "<arg type='as'/><arg type='a{sv}'/><arg type='i'/><arg type='u' direction='out'/></method>"
            "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
            "</interface></node>",
            nullptr);
        static const GDBusInterfaceVTable table = {called, nullptr, nullptr, {}};
        bool owned = false;
        if (connection && node) {
            g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", node->interfaces[0], &table,
                                              this, nullptr, nullptr);
            // Flag 4 asks the bus not to queue the request if the name is taken, and reply 1 means
            // that this connection is now the primary owner. The object is registered beforehand,
            // so it can answer as soon as the name is owned.
            GVariant* reply = g_dbus_connection_call_sync(
                connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (reply) {
                guint32 result = 0;
                g_variant_get(reply, "(u)", &result);
                owned = result == 1;
                g_variant_unref(reply);
            }
        }
        {
            // Published in one step, also after a failure, so that the constructor stops waiting
            // and ready() can tell the two outcomes apart.
            std::lock_guard lock(mutex_);
            started_ = true;
            if (owned) connection_ = connection;
            loop_ = loop;
        }
        changed_.notify_all();
        if (owned) g_main_loop_run(loop);
        {
            std::lock_guard lock(mutex_);
            loop_ = nullptr;
        }
        if (node) g_dbus_node_info_unref(node);
        if (connection) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        g_main_loop_unref(loop);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool started_ = false;
    GDBusConnection* connection_ = nullptr;
    GMainLoop* loop_ = nullptr;
    uint32_t next_ = 0;
    std::vector<uint32_t> clickable_;
    // Members are initialized in the order of their declaration. The thread uses all the others
    // from its first moment, so it has to stay below them.
    std::thread thread_; // last
};

TEST_F(Mount, ClickingTheNoticeOfNewFilesOpensTheirFolderInTheDefaultFileManager) {
    SessionBus bus(corner.environment);
    ASSERT_TRUE(bus.ready()) << "dbus-daemon and dbus-monitor are needed";
    // Corner drops any inherited bus address, so at() finds one only once the SessionBus above
    // exists.
    NotificationService service(corner.environment.at("DBUS_SESSION_BUS_ADDRESS"));
    ASSERT_TRUE(service.ready());
    // The default file manager: a program that notes what it was asked to open.
    const auto opened = corner.root() / "opened";
    const auto program = corner.root() / "files.sh";
    writeFile(program, "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened.string() + "'\n");
    fs::permissions(program, fs::perms::owner_all);
    // The desktop entry goes into the corner's XDG data folder and the default for inode/directory
    // into its config folder, where GIO looks both up. The user's own file manager is thus neither
    // consulted nor started.
    writeFile(corner.dataHome() / "applications" / "files-e2e.desktop",
              "[Desktop Entry]\nType=Application\nName=Files\nExec=" + program.string() +
                  " %u\nMimeType=inode/directory;\n");
    writeFile(corner.root() / "config" / "mimeapps.list",
              "[Default Applications]\ninode/directory=files-e2e.desktop\n");
    fs::create_directories(drive / "Outbox");
    startSimulator();
    signIn();
    mount({"--poll", "1", "--notify"});
    // Lists the folder before sent.txt exists, so that the file is an addition to a folder already
    // seen.
    ASSERT_EQ(sh({"ls", at("Pixel/From Pixel").string()}).exitCode, 0);

    writeFile(drive / "Outbox" / "sent.txt", "from the phone");
    const auto id = service.clickable(15s);
    ASSERT_TRUE(id) << log();
    service.click(*id);
    EXPECT_TRUE(eventually([&] { return fs::exists(opened); }));
    // GIO hands a local folder to the program as a path.
    EXPECT_EQ(readFile(opened), (dir / "Pixel" / "From Pixel").string());
}

} // namespace
} // namespace e2etest
