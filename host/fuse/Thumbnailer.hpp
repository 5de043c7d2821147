#pragma once
// Thumbnails of the drives' photos where file managers look for them: the freedesktop cache
// ($XDG_CACHE_HOME/thumbnails/normal and large), so they draw photos without downloading them.
//
// - Photos come from listings (`listed`, called after the listing answered); they are queued and
//   fetched from the phone on this type's own thread, a few per request, never while the caller
//   waits. A photo is asked for once per content version and time; one whose thumbnail is in the
//   cache already for that time (an earlier mount) is not asked for at all.
// - A cache file is named after the MD5 of the photo's file:// URI in the mount, escaped as GIO
//   escapes it (what file managers compute), and carries the URI and the time as the mount shows
//   it. The phone's image is scaled so its longer side is 128 (normal) or 256 (large) pixels,
//   never enlarged: a smaller picture is kept at its own size, which readers accept.
// - A photo the phone has no thumbnail for gets none; a request that failed as a whole (phone
//   unreachable) is forgotten, so a later listing asks again.

#include "host/common/BlockingExtension.hpp"
#include "host/fuse/MetadataCache.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace zinth::fuse {

class Thumbnailer {
  public:
    static constexpr int normalSize = 128;
    static constexpr int largeSize = 256;
    // Photos per request: the extension fetches this many at once.
    static constexpr std::size_t batchSize = 4;

    using Fetch = std::function<std::vector<host::Thumbnail>(
        const std::string& drive, const std::vector<fileprovider::ItemIdentifier>& photos, std::stop_token stop)>;
    using Log = std::function<void(const std::string&)>;

    // `folder`: the cache's root ($XDG_CACHE_HOME/thumbnails); `mountpoint`: where the kernel shows
    // the mount (absolute).
    Thumbnailer(std::filesystem::path folder, std::filesystem::path mountpoint, const MetadataCache& metadata,
                Fetch fetch, Log log);
    ~Thumbnailer();
    Thumbnailer(const Thumbnailer&) = delete;
    Thumbnailer& operator=(const Thumbnailer&) = delete;

    // Items a listing of `drive` brought; the photos among them are queued.
    void listed(const std::string& drive, const std::vector<std::shared_ptr<fileprovider::Item>>& items);
    // Abandons the queue and the request under way; returns once the thread has ended.
    void stop();

    // $XDG_CACHE_HOME/thumbnails ($HOME/.cache/thumbnails).
    static std::filesystem::path defaultFolder();
    // The file:// URI of a local path, as GIO makes it.
    static std::string uriFor(const std::filesystem::path& path);
    // The cache's name for a URI: lowercase hex MD5 and ".png".
    static std::string fileNameFor(const std::string& uri);
    // Writes both sizes of `image` (any format gdk-pixbuf reads) for the file at `uri` whose
    // modification time is `mtime` (seconds). False when the image can't be read; throws
    // std::system_error when the cache can't be written.
    static bool write(const std::filesystem::path& folder, const std::string& image, const std::string& uri,
                      int64_t mtime);
    // Whether the cache holds a normal-size thumbnail of `uri` made for `mtime`.
    static bool cached(const std::filesystem::path& folder, const std::string& uri, int64_t mtime);

  private:
    struct Job {
        std::string drive;
        fileprovider::ItemIdentifier identifier;
        uint64_t ino = 0;
    };
    // What a photo's thumbnail was made (or is queued) for.
    struct Made {
        std::string version;
        int64_t mtime = 0;
        bool operator==(const Made&) const = default;
    };

    void run(std::stop_token stop);
    void serve(const std::string& drive, std::vector<Job> jobs, std::stop_token stop);
    // The photo's path in the mount, from the names the mount shows.
    std::optional<std::filesystem::path> pathOf(uint64_t ino) const;
    std::optional<Made> madeFor(uint64_t ino) const;
    void logOnce(const std::string& line);

    const std::filesystem::path folder_;
    const std::filesystem::path mountpoint_;
    const MetadataCache& metadata_;
    Fetch fetch_;
    Log log_;

    // Lock order: mutex_ only; never held while calling out.
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<Job> queue_;
    std::map<std::pair<std::string, std::string>, Made> made_; // (drive, identifier) → queued or written
    bool loggedFailure_ = false;
    std::jthread thread_; // last: started once the rest exists
};

} // namespace zinth::fuse
