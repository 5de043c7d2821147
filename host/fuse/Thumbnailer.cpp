/*
 * Fills the thumbnail cache with PNGs made from images a callback fetches. Listings put photos in
 * a queue guarded by a mutex, and a single worker thread takes them out in batches of one drive,
 * drops those whose cached file is current, fetches the rest and writes two sizes of each. A map
 * of what each photo was last queued for, under the same mutex, keeps repeated listings from
 * queueing it again; a failed fetch takes its photos out of that map. Decoding, scaling and
 * encoding are free functions that keep no state.
 */
#include "host/fuse/Thumbnailer.hpp"

#include "platform/Files.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <system_error>

namespace zinth::fuse {

namespace fs = std::filesystem;

namespace {

// A phone's thumbnail is small; anything near this is not one, and is not decoded.
constexpr std::size_t largestImage = 16u << 20;

// Seven characters long; listed() starts its search for a further slash at that index, so the two
// must change together.
const char* const photosTop = "Photos/";

// Owns one reference of a GObject.
template <typename T> class Ref {
  public:
    // Takes over the caller's reference without adding one, so a borrowed pointer needs
    // g_object_ref first.
    explicit Ref(T* object = nullptr) : object_(object) {}
    ~Ref() {
        if (object_) g_object_unref(object_);
    }
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    // The old object moves into `other` and is released when that one is destroyed.
    Ref& operator=(Ref&& other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    T* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

  private:
    T* object_;
};

// Frees the error on whichever return path is taken; the pointer has to be null before GLib is
// handed its address.
struct ErrorFree {
    GError* error = nullptr;
    ~ErrorFree() {
        if (error) g_error_free(error);
    }
};

// Decoding stops at the largest size the cache keeps: a large picture is never held whole.
void capSize(GdkPixbufLoader* loader, int width, int height, gpointer) {
    const int longer = std::max(width, height);
    if (longer <= Thumbnailer::largeSize || width <= 0 || height <= 0) return;
    // For 4000x3000 the scale is 0.064, giving 256x192. A 10000x10 strip would round to a height
    // of 0, hence the minimum of 1 below.
    const double scale = double(Thumbnailer::largeSize) / longer;
    gdk_pixbuf_loader_set_size(loader, std::max(1, int(std::lround(width * scale))),
                               std::max(1, int(std::lround(height * scale))));
}

Ref<GdkPixbuf> decode(const std::string& image) {
    if (image.empty() || image.size() > largestImage) return Ref<GdkPixbuf>();
    Ref<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(capSize), nullptr);
    ErrorFree failed;
    // A failed write has already filled the error, and GLib doesn't allow a set error to be
    // overwritten, so the close then gets none.
    const bool wrote = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(image.data()),
                                               image.size(), &failed.error);
    // Closed in any case: a loader left open complains when it goes.
    const bool closed = gdk_pixbuf_loader_close(loader.get(), wrote ? &failed.error : nullptr);
    if (!wrote || !closed) return Ref<GdkPixbuf>();
    // The loader still owns this picture. Applying the orientation returns a reference of its own,
    // so the result outlives the loader.
    GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (!decoded) return Ref<GdkPixbuf>();
    // Phones store pictures sideways and say so in the image's orientation tag.
    return Ref<GdkPixbuf>(gdk_pixbuf_apply_embedded_orientation(decoded));
}

// `source` with its longer side at most `size`.
Ref<GdkPixbuf> scaled(GdkPixbuf* source, int size) {
    const int width = gdk_pixbuf_get_width(source), height = gdk_pixbuf_get_height(source);
    const int longer = std::max(width, height);
    // The returned Ref releases one reference, so the caller's picture needs an extra one here.
    if (longer <= size) return Ref<GdkPixbuf>(GDK_PIXBUF(g_object_ref(source)));
    const double scale = double(size) / longer;
    return Ref<GdkPixbuf>(gdk_pixbuf_scale_simple(source, std::max(1, int(std::lround(width * scale))),
                                                  std::max(1, int(std::lround(height * scale))), GDK_INTERP_BILINEAR));
}

std::optional<std::string> png(GdkPixbuf* picture, const std::string& uri, int64_t mtime) {
    gchar* buffer = nullptr;
    gsize size = 0;
    ErrorFree failed;
    const auto time = std::to_string(mtime);
    // cached() reads these two text entries back under the same keys, so they have to be spelled
    // alike in both places. The final null ends the variable argument list.
    if (!gdk_pixbuf_save_to_buffer(picture, &buffer, &size, "png", &failed.error, "tEXt::Thumb::URI", uri.c_str(),
                                   "tEXt::Thumb::MTime", time.c_str(), nullptr))
        return std::nullopt;
    // Built with an explicit size because PNG data contains zero bytes.
    std::string bytes(buffer, size);
    g_free(buffer);
    return bytes;
}

} // namespace

// The worker reads `metadata` through a reference, so the cache must outlive this object or at
// least its stop().
Thumbnailer::Thumbnailer(fs::path folder, fs::path mountpoint, const MetadataCache& metadata, Fetch fetch, Log log)
    : folder_(std::move(folder)), mountpoint_(std::move(mountpoint)), metadata_(metadata), fetch_(std::move(fetch)),
      log_(std::move(log)), thread_([this](std::stop_token stop) { run(stop); }) {}

Thumbnailer::~Thumbnailer() {
    stop();
}

// The stop request also ends the wait in run(), which is given the token. A second call, such as
// the destructor's after an explicit stop, finds nothing to join.
void Thumbnailer::stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

fs::path Thumbnailer::defaultFolder() {
    // Only an absolute XDG_CACHE_HOME counts; platform's cache folder lives right below it.
    return platform::files::cacheDirectory().parent_path() / "thumbnails";
}

std::string Thumbnailer::uriFor(const fs::path& path) {
    // GLib refuses a relative path and returns null; the empty string then makes serve() skip the
    // photo.
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) return {};
    std::string text(uri);
    g_free(uri);
    return text;
}

std::string Thumbnailer::fileNameFor(const std::string& uri) {
    gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_MD5, uri.data(), static_cast<gssize>(uri.size()));
    std::string name = std::string(digest) + ".png";
    g_free(digest);
    return name;
}

bool Thumbnailer::write(const fs::path& folder, const std::string& image, const std::string& uri, int64_t mtime) {
    auto decoded = decode(image);
    if (!decoded) return false;
    const auto name = fileNameFor(uri);
    // Large first: a reader that finds the normal one trusts the pair is complete.
    for (const auto& [size, subfolder] : {std::pair{largeSize, "large"}, std::pair{normalSize, "normal"}}) {
        // Both sizes come from the one decoded picture. A 256x192 one gives 256x192 and 128x96; a
        // 100x80 one is stored at 100x80 in both folders.
        auto picture = scaled(decoded.get(), size);
        if (!picture) return false;
        auto bytes = png(picture.get(), uri, mtime);
        if (!bytes) return false;
        platform::files::createDirectories(folder / subfolder, 0700);
        platform::files::writeAtomically(folder / subfolder / name, *bytes, 0600);
    }
    return true;
}

bool Thumbnailer::cached(const fs::path& folder, const std::string& uri, int64_t mtime) {
    ErrorFree failed;
    // Only the normal size is looked at. A missing or unreadable file counts as not cached, so the
    // photo is fetched and written again.
    Ref<GdkPixbuf> existing(gdk_pixbuf_new_from_file((folder / "normal" / fileNameFor(uri)).c_str(), &failed.error));
    if (!existing) return false;
    const char* storedUri = gdk_pixbuf_get_option(existing.get(), "tEXt::Thumb::URI");
    const char* storedTime = gdk_pixbuf_get_option(existing.get(), "tEXt::Thumb::MTime");
    return storedUri && storedTime && uri == storedUri && std::to_string(mtime) == storedTime;
}

void Thumbnailer::listed(const std::string& drive, const std::vector<std::shared_ptr<fileprovider::Item>>& items) {
    std::vector<std::pair<Job, Made>> photos;
    for (const auto& item : items) {
        if (!item) continue;
        // "Photos/a.jpg" passes the test below, while "Photos/2024/a.jpg" has a second slash and
        // is left out.
        const auto& identifier = item->itemIdentifier();
        // Only what "Recent Photos" lists; the extension says which of those have a thumbnail.
        if (!identifier.starts_with(photosTop) || identifier.find('/', 7) != std::string::npos) continue;
        const auto ino = metadata_.find(drive, identifier);
        const auto node = ino ? metadata_.node(ino) : std::nullopt;
        const auto made = madeFor(ino);
        if (!node || node->folder || !made) continue;
        photos.push_back({Job{drive, identifier, ino}, *made});
    }
    bool queued = false;
    {
        std::lock_guard lock(mutex_);
        for (auto& [job, made] : photos) {
            // A photo listed twice with the same version and time is queued once; if either has
            // changed, the entry is replaced and the photo queued again.
            auto [it, added] = made_.try_emplace({job.drive, job.identifier}, made);
            if (!added && it->second == made) continue;
            it->second = made;
            queue_.push_back(std::move(job));
            queued = true;
        }
    }
    if (queued) wake_.notify_one();
}

std::optional<Thumbnailer::Made> Thumbnailer::madeFor(uint64_t ino) const {
    const auto node = metadata_.node(ino);
    if (!node) return std::nullopt;
    // Fractions of a second are cut off, since the cache stores whole seconds as text and cached()
    // compares that text exactly.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(node->modified.time_since_epoch());
    return Made{node->contentVersion, seconds.count()};
}

std::optional<fs::path> Thumbnailer::pathOf(uint64_t ino) const {
    std::vector<std::string> names;
    // Bounded: a chain longer than any drive's folders is not a path.
    for (int depth = 0; ino != MetadataCache::rootIno; ++depth) {
        // Climbs from the photo to the root, collecting names from the innermost out, which is why
        // they are appended in reverse below. The depth limit also ends a chain that loops.
        const auto child = metadata_.child(ino);
        if (!child || depth > 256) return std::nullopt;
        names.push_back(child->name);
        ino = child->parent;
    }
    fs::path path = mountpoint_;
    for (auto it = names.rbegin(); it != names.rend(); ++it)
        path /= *it;
    return path;
}

void Thumbnailer::run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        std::vector<Job> jobs;
        {
            std::unique_lock lock(mutex_);
            // False means a stop was requested while the queue was empty. Past this line the queue
            // has an entry, so `jobs` gets at least one and front() is valid.
            if (!wake_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
            // One drive per request, in the order the photos were listed.
            const auto drive = queue_.front().drive;
            // With A1 B1 A2 A3 A4 A5 queued, this takes A1 to A4 and leaves B1 A5, so drive B is
            // served next.
            for (auto it = queue_.begin(); it != queue_.end() && jobs.size() < batchSize;) {
                if (it->drive != drive) {
                    ++it;
                    continue;
                }
                jobs.push_back(std::move(*it));
                it = queue_.erase(it);
            }
        }
        // Copied out first, because serve() takes the drive by reference while the jobs are moved
        // away.
        auto drive = jobs.front().drive;
        serve(drive, std::move(jobs), stop);
    }
}

void Thumbnailer::serve(const std::string& drive, std::vector<Job> jobs, std::stop_token stop) {
    // What each photo is, now; a photo whose thumbnail the cache holds needs no request.
    struct Want {
        Job job;
        fs::path path;
        std::string uri;
        Made made;
    };
    std::vector<Want> wanted;
    for (auto& job : jobs) {
        // Looked up again rather than taken from the listing, as the photo may have been renamed
        // or changed while it waited.
        auto path = pathOf(job.ino);
        auto made = madeFor(job.ino);
        if (!path || !made) continue;
        auto uri = uriFor(*path);
        if (uri.empty() || cached(folder_, uri, made->mtime)) continue;
        wanted.push_back({std::move(job), std::move(*path), std::move(uri), *made});
    }
    if (wanted.empty()) return;

    std::vector<fileprovider::ItemIdentifier> identifiers;
    for (const auto& want : wanted)
        identifiers.push_back(want.job.identifier);
    std::vector<host::Thumbnail> thumbnails;
    try {
        // Runs without the mutex, so listings can go on queueing during a slow request.
        thumbnails = fetch_(drive, identifiers, stop);
    } catch (...) {
        // Unreachable or signed out: the mount's own calls say so. A later listing asks again.
        std::lock_guard lock(mutex_);
        for (const auto& want : wanted)
            made_.erase({drive, want.job.identifier});
        return;
    }
    for (const auto& thumbnail : thumbnails) {
        // The photo keeps its entry in made_, so it isn't asked for again until its version or
        // time changes.
        if (!thumbnail.imageData) continue;
        // Matched by identifier, so the answer may come in another order or lack some photos.
        auto want = std::find_if(wanted.begin(), wanted.end(),
                                 [&](const Want& w) { return w.job.identifier == thumbnail.identifier; });
        if (want == wanted.end()) continue;
        // Caught for each photo, so one failed write doesn't cost the others theirs or escape the
        // worker thread, which would end the program.
        try {
            if (!write(folder_, *thumbnail.imageData, want->uri, want->made.mtime))
                logOnce("The phone's thumbnail of " + want->path.string() + " isn't an image; it gets none.");
        } catch (const std::exception& error) {
            logOnce("Couldn't write thumbnails to " + folder_.string() + ": " + error.what());
        }
    }
}

// Both kinds of failure share one flag: after the first line, nothing more is logged for the life
// of this object.
void Thumbnailer::logOnce(const std::string& line) {
    {
        std::lock_guard lock(mutex_);
        if (std::exchange(loggedFailure_, true)) return;
    }
    log_(line);
}

} // namespace zinth::fuse
