// Remote photo capture. The only channel to the phone's camera is a hidden folder on its disk:
// the capture writes a request holding a fresh id, a person at the phone takes the picture, and
// the phone's app leaves <id>.jpg or <id>.err there.
//
// Subtleties:
// - The deadline runs on a clock that keeps counting while the machine sleeps: a laptop shut
//   for an hour must not come back to a capture that still waits.
// - A photo is taken only once it has bytes: the app creates the file before it has written it.
// - Tidying up runs as detached work on a handle of its own, so it finishes even when the
//   caller was cancelled or its Router is gone; its failures concern nobody.
// - Captures may overlap on one folder. The request file is removed only while it still holds
//   this capture's id; otherwise it belongs to a newer capture.
// - A request write that was cancelled, timed out or lost its answer may still have reached the
//   phone, where it would keep asking for a photo nobody waits for: it is tidied like any other
//   capture that ends without a photo. A refused write left nothing behind.

#include "ArvexKit/FileEntry.hpp"
#include "ArvexKit/FileListing.hpp"
#include "ArvexKit/FileLocation.hpp"
#include "ArvexKit/FileTree.hpp"
#include "ArvexKit/Router.hpp"

#include "platform/BootClock.hpp"
#include "platform/Crypto.hpp"
#include "platform/Task.hpp"
#include "platform/Unicode.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <system_error>

namespace arvex {

namespace {

using namespace std::chrono_literals;

constexpr auto firstWait = 4s;
constexpr auto pollPause = 1500ms;
constexpr double requestTimeout = 20;
// Far beyond any wait a person would sit through, and safely inside the clock's range.
constexpr double longestTimeout = 1e9;

constexpr const char* defaultRefusal = "The phone didn’t take the photo.";
constexpr const char* noOneAnswered =
    "No one took the photo. Someone holding the phone taps the Arvex notice, then presses the shutter.";

// Everything a capture and its clean-ups need, copied so that the clean-ups own it.
struct Capture {
    std::shared_ptr<Router::State> state;
    std::string node;
    std::string folder; // the camera folder
    std::string id;
    std::string request;
    std::string photoName;
    std::string errorName;

    FileLocation at(const std::string& name) const { return {FileTree::disk(node), folder + "/" + name}; }
    FileLocation requestFile() const { return {FileTree::disk(node), request}; }
};

std::string captureID() {
    std::string id;
    for (unsigned char byte : platform::crypto::randomBytes(8)) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", byte);
        id += digits;
    }
    return id;
}

platform::BootClock::duration bounded(std::chrono::duration<double> timeout) {
    const double seconds = std::isfinite(timeout.count()) ? std::clamp(timeout.count(), 0.0, longestTimeout)
                                                          : (timeout.count() > 0 ? longestTimeout : 0.0);
    return std::chrono::duration_cast<platform::BootClock::duration>(std::chrono::duration<double>(seconds));
}

// Removes a fetched copy once it has been read.
struct LocalCopy {
    std::filesystem::path file;
    ~LocalCopy() {
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
    }
};

// Whether a fetched photo ends with the JPEG end marker, as a whole one does.
bool endsLikeJPEG(const std::filesystem::path& photo) {
    std::ifstream in(photo, std::ios::binary);
    char end[2] = {};
    return in.seekg(-2, std::ios::end) && in.read(end, 2) && end[0] == '\xff' && end[1] == '\xd9';
}

// The file's text without surrounding white space; nothing when it is not UTF-8.
std::optional<std::string> trimmedText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes(std::istreambuf_iterator<char>(in), {});
    if (in.bad() || !platform::unicode::isValidUTF8(bytes)) return std::nullopt;
    auto scalars = platform::unicode::scalars(bytes);
    auto first = std::find_if_not(scalars.begin(), scalars.end(), platform::unicode::isWhitespace);
    if (first == scalars.end()) return std::string();
    auto last = std::find_if_not(scalars.rbegin(), std::make_reverse_iterator(first), platform::unicode::isWhitespace);
    return platform::unicode::utf8(std::u32string_view(&*first, static_cast<std::size_t>(last.base() - first)));
}

// Fetches a small text file of the phone and reads it; the local copy never outlives this.
std::optional<std::string> fetchText(Router& router, const FileLocation& location) {
    LocalCopy copy{router.fetch(location)};
    return trimmedText(copy.file);
}

void ignoringErrors(const std::function<void()>& work) {
    try {
        work();
    } catch (...) {
        // Tidying up is best effort: what is left behind is harmless, and a newer capture
        // tidies the same names again.
    }
}

// Clean-ups still running, so that a process about to exit can let them finish.
struct CleanUps {
    std::mutex mutex;
    std::condition_variable finished;
    int running = 0;

    // Never destroyed: clean-ups may still be running while the process exits.
    static CleanUps& shared() {
        static auto* cleanUps = new CleanUps;
        return *cleanUps;
    }
    void begin() {
        std::lock_guard lock(mutex);
        ++running;
    }
    void end() {
        std::lock_guard lock(mutex);
        if (--running == 0) finished.notify_all();
    }
};

void inBackground(std::function<void()> work) {
    auto& cleanUps = CleanUps::shared();
    cleanUps.begin();
    try {
        platform::detach([&cleanUps, work = std::move(work)] {
            struct Done {
                CleanUps& cleanUps;
                ~Done() { cleanUps.end(); }
            } done{cleanUps};
            ignoringErrors(work);
        });
    } catch (...) {
        cleanUps.end(); // never started; tidying up is best effort
    }
}

void deleteInBackground(const Capture& capture, const std::string& name) {
    inBackground([state = capture.state, location = capture.at(name)] {
        Router router(state);
        router.delete_(location, false);
    });
}

void cleanUpInBackground(const Capture& capture) {
    inBackground([capture] {
        Router router(capture.state);
        ignoringErrors([&] { router.delete_(capture.at(capture.photoName), false); });
        ignoringErrors([&] { router.delete_(capture.at(capture.errorName), false); });
        std::optional<std::string> request;
        try {
            request = fetchText(router, capture.requestFile());
        } catch (...) {
            return;
        }
        if (request == capture.id) ignoringErrors([&] { router.delete_(capture.requestFile(), false); });
    });
}

} // namespace

Router::Router(std::shared_ptr<State> state) : state_(std::move(state)) {}

bool Router::waitForCaptureCleanUps(std::chrono::duration<double> limit) {
    auto& cleanUps = CleanUps::shared();
    std::unique_lock lock(cleanUps.mutex);
    return cleanUps.finished.wait_for(lock, bounded(limit), [&] { return cleanUps.running == 0; });
}

std::filesystem::path Router::takePhoto(const std::string& node, const std::string& folder,
                                        std::chrono::duration<double> timeout) {
    Capture capture{state_, node, folder + "/.camera", captureID(), "", "", ""};
    capture.request = capture.folder + "/request";
    capture.photoName = capture.id + ".jpg";
    capture.errorName = capture.id + ".err";

    try {
        rawCall(
            "fs_write",
            {{"node", node}, {"path", capture.request}, {"encoding", "utf8"}, {"chunk", capture.id}, {"done", true}},
            requestTimeout);
    } catch (const RouterError& error) {
        if (error.kind == RouterError::Kind::timedOut || error.kind == RouterError::Kind::transport)
            cleanUpInBackground(capture);
        throw;
    } catch (const platform::CancellationError&) {
        cleanUpInBackground(capture);
        throw;
    }
    const auto deadline = platform::BootClock::now() + bounded(timeout);

    std::optional<std::uintmax_t> previousPhotoSize;
    try {
        platform::sleepFor(firstWait);
        for (;;) {
            if (platform::BootClock::now() >= deadline)
                throw RouterError(RouterError::Kind::timedOut, "camera_timeout", noOneAnswered);

            std::set<std::string> ready;
            for (const auto& entry : list(FileTree::disk(node), capture.folder, false).entries) {
                if (entry.size.value_or(0) > 0) ready.insert(entry.name);
            }

            if (ready.contains(capture.photoName)) {
                auto photo = fetch(capture.at(capture.photoName));
                std::error_code error;
                const auto size = std::filesystem::file_size(photo, error);
                // Whole, or not grown since the last look (a writer may append after the marker).
                if (endsLikeJPEG(photo) || (!error && previousPhotoSize == size)) {
                    deleteInBackground(capture, capture.photoName);
                    return photo;
                }
                // Still being written: look again rather than hand over a cut-off photo.
                LocalCopy discarded{photo};
                if (!error) previousPhotoSize = size;
            } else if (ready.contains(capture.errorName)) {
                std::optional<std::string> reason;
                std::exception_ptr cancelled;
                try {
                    reason = fetchText(*this, capture.at(capture.errorName));
                } catch (const platform::CancellationError&) {
                    cancelled = std::current_exception();
                } catch (...) {
                    // An unreadable reason still means the phone said no.
                }
                deleteInBackground(capture, capture.errorName);
                if (cancelled) std::rethrow_exception(cancelled);
                throw RouterError(RouterError::Kind::refused, "camera_refused",
                                  reason && !reason->empty() ? *reason : defaultRefusal);
            }

            platform::sleepFor(pollPause);
        }
    } catch (...) {
        cleanUpInBackground(capture);
        throw;
    }
}

} // namespace arvex
