#pragma once
// Notices for the person at the desktop, through the freedesktop notification service on the
// session bus: programs with a window ignore close()'s errors, so a failed upload or a conflict
// must reach the user another way. Sent from a thread of their own (a slow or absent notification
// server never holds up the caller), once per subject and kind, and not at all when no session
// bus is there (no bus address and no $XDG_RUNTIME_DIR/bus): nothing is started to find one.
// A notice about a folder opens it in the default file manager when clicked, where the
// notification service offers actions; the folder is handed to GIO's default handler for folders
// as a file URI, never to a shell.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace zinth::fuse {

class DesktopNotices {
  public:
    DesktopNotices();
    ~DesktopNotices(); // sends what is queued, briefly, then stops
    DesktopNotices(const DesktopNotices&) = delete;
    DesktopNotices& operator=(const DesktopNotices&) = delete;

    // Shows `summary` and `body` unless a notice of this `kind` about `subject` was shown
    // already (a later `forget` of the subject lets it be shown again). An empty summary is a
    // `forget`.
    void notify(const std::string& subject, const std::string& kind, const std::string& summary,
                const std::string& body);
    void forget(const std::string& subject);
    // Shows `summary` and `body` every time (news rather than a state); clicked, it opens `folder`.
    void announce(const std::string& summary, const std::string& body, const std::filesystem::path& folder);

    // Whether a session bus can be reached without starting anything.
    static bool sessionBusThere();

  private:
    struct Notice {
        std::string summary;
        std::string body;
        std::filesystem::path folder; // empty: nothing to open
    };
    void send(std::stop_token stop);
    // An action of one of our notices was clicked (the sending thread).
    void invoked(uint32_t id);

    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::set<std::pair<std::string, std::string>> shown_;
    std::deque<Notice> queue_;
    // The sending thread's alone: notices shown that open a folder, by their id; oldest first.
    std::map<uint32_t, std::filesystem::path> folders_;
    std::jthread thread_;
};

} // namespace zinth::fuse
