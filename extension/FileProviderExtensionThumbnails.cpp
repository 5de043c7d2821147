// Thumbnails: the phone keeps a JPEG per photo in the hidden folder Photos/.thumbs/, named
// after the photo's full file name plus ".jpg". Only photos directly in Photos have one.
//
// A request fetches through at most `thumbnailWindow` workers that take the identifiers in list
// order; the request's own task calls the per-item handler as results come in, so the host
// never sees two per-item calls at once and no lock is held across a host callback.

#include "extension/FileProviderExtension.hpp"

#include "platform/Files.hpp"
#include "platform/Task.hpp"
#include "platform/TaskGroup.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>

namespace zinth {

std::optional<std::string> FileProviderExtension::thumbnailData(const fileprovider::ItemIdentifier& identifier,
                                                                const arvex::PhoneDrive& drive,
                                                                const PhoneBackend& backend) const {
    static constexpr std::string_view photos = "Photos/";
    try {
        const auto path = drivePath(identifier);
        if (!path.starts_with(photos)) return std::nullopt;
        const auto name = path.substr(photos.size());
        if (name.empty() || name.find('/') != std::string::npos || !drive.shows(path)) return std::nullopt;

        const auto file = backend.fetch("Photos/.thumbs/" + name + ".jpg");
        auto bytes = platform::files::readFile(file);
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
        return bytes;
    } catch (...) {
        // A photo without a thumbnail simply gets none.
        return std::nullopt;
    }
}

std::shared_ptr<platform::Progress>
FileProviderExtension::fetchThumbnails(std::vector<fileprovider::ItemIdentifier> identifiers, fileprovider::Size,
                                       PerThumbnail perThumbnailCompletionHandler, Completion completionHandler) {
    auto done = detail::callOnce(std::move(completionHandler));
    return runOperation(
        [self = retained(), identifiers = std::move(identifiers), perItem = std::move(perThumbnailCompletionHandler),
         done] {
            const auto drive = self->currentDrive();
            const auto backend = self->makeBackend(drive);
            const std::size_t count = identifiers.size();

            // Filled by the workers without allocating, so a worker can never fail to report.
            std::vector<std::optional<std::string>> results(count);
            std::vector<std::size_t> finished;
            finished.reserve(count);
            std::mutex mutex;
            std::condition_variable changed;
            std::size_t nextIndex = 0;

            {
                platform::TaskGroup<void> workers;
                for (std::size_t w = 0; w < std::min(thumbnailWindow, count); ++w) {
                    workers.spawn([&] {
                        for (;;) {
                            std::size_t index;
                            {
                                std::lock_guard lock(mutex);
                                if (nextIndex == count) return;
                                index = nextIndex++;
                            }
                            auto data = self->thumbnailData(identifiers[index], drive, *backend);
                            {
                                std::lock_guard lock(mutex);
                                results[index] = std::move(data);
                                finished.push_back(index);
                            }
                            changed.notify_one();
                        }
                    });
                }
                for (std::size_t reported = 0; reported < count; ++reported) {
                    std::size_t index;
                    std::optional<std::string> data;
                    {
                        std::unique_lock lock(mutex);
                        changed.wait(lock, [&] { return finished.size() > reported; });
                        index = finished[reported];
                        data = std::move(results[index]);
                    }
                    if (perItem) perItem(identifiers[index], std::move(data), nullptr);
                }
            }

            platform::checkCancellation();
            done(nullptr);
        },
        [done](std::exception_ptr error) { done(error); });
}

} // namespace zinth
