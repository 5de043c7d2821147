// Entry, drive resolution, item lookup, request running and error translation. Content and
// change requests are in FileProviderExtensionContent.cpp, thumbnails in
// FileProviderExtensionThumbnails.cpp.

#include "extension/FileProviderExtension.hpp"

#include "extension/LocalBackend.hpp"
#include "extension/PhoneEnumerator.hpp"
#include "extension/RouterBackend.hpp"

#include "ArvexKit/PhoneDrives.hpp"
#include "ArvexKit/RouterError.hpp"
#include "fileprovider/FileProviderError.hpp"
#include "platform/CancellationError.hpp"
#include "platform/Task.hpp"

#include <algorithm>
#include <mutex>

namespace zinth {

using fileprovider::FileProviderError;

// Members are initialised in the order the class declares them, and the store is built from
// domain_.identifier after the parameter was moved away, so domain_ has to be declared before
// snapshots_.
FileProviderExtension::FileProviderExtension(fileprovider::Domain domain)
    : domain_(std::move(domain)), snapshots_(std::make_shared<Snapshots>(domain_.identifier)) {}

// Gives background work an owner that outlives the caller's reference. An object held by a
// shared_ptr returns that same owner; one that is not, such as a local variable, is copied, and
// the copy shares the snapshot store through its pointer.
std::shared_ptr<FileProviderExtension> FileProviderExtension::retained() {
    if (auto self = weak_from_this().lock()) return self;
    return std::make_shared<FileProviderExtension>(*this);
}

void FileProviderExtension::invalidate() {}

std::shared_ptr<arvex::Router> FileProviderExtension::sharedRouter() {
    static std::once_flag once;
    static std::shared_ptr<arvex::Router> router;
    // If building the router throws, call_once leaves the flag unset, so the next request tries
    // again instead of finding a null router.
    std::call_once(once, [] {
        router =
            std::make_shared<arvex::Router>(arvex::Router::production(), arvex::PhoneDrives::cookies(), "zinth-mac");
    });
    return router;
}

// Looks the drive up by the domain's identifier on each call instead of keeping it as a member,
// and throws noSuchItem when no loaded drive matches.
arvex::PhoneDrive FileProviderExtension::currentDrive() const {
    for (auto& drive : arvex::PhoneDrives::load()) {
        if (drive.id == domain_.identifier) return std::move(drive);
    }
    throw FileProviderError::fileProvider(FileProviderError::noSuchItem);
}

std::shared_ptr<PhoneBackend> FileProviderExtension::makeBackend(const arvex::PhoneDrive& drive) const {
    // A fixture without a folder for this drive falls through to the router backend.
    if (arvex::PhoneDrives::fixture()) {
        if (auto folder = arvex::PhoneDrives::fixtureFolder(drive.id)) return std::make_shared<LocalBackend>(*folder);
    }
    return std::make_shared<RouterBackend>(sharedRouter(), drive.id, drive.folder);
}

std::string FileProviderExtension::drivePath(const fileprovider::ItemIdentifier& identifier) {
    return identifier == fileprovider::rootContainer ? std::string() : identifier;
}

std::shared_ptr<PhoneItem> FileProviderExtension::item(const std::string& path, const arvex::PhoneDrive& drive) const {
    const auto tops = drive.tops();
    // The root (empty path) and the top folders are answered without a backend call and carry no
    // entry, so they resolve even when the phone can't be reached.
    if (path.empty() || std::find(tops.begin(), tops.end(), path) != tops.end()) {
        return std::make_shared<PhoneItem>(path, std::nullopt, drive);
    }
    // A path the drive doesn't show gets the same error as a missing one, before any backend is
    // made.
    if (!drive.shows(path)) throw FileProviderError::fileProvider(FileProviderError::noSuchItem);
    auto entry = makeBackend(drive)->stat(path);
    if (!entry) throw FileProviderError::fileProvider(FileProviderError::noSuchItem);
    return std::make_shared<PhoneItem>(path, std::move(entry), drive);
}

std::shared_ptr<platform::Progress>
FileProviderExtension::runOperation(std::function<void()> body, std::function<void(std::exception_ptr)> onFailure) {
    auto progress = platform::Progress::make(1);
    // Kept apart: when no thread can be started, the request still gets its one answer here.
    auto failed = onFailure;
    std::shared_ptr<platform::TaskHandle> task;
    try {
        task = startOperation(progress, std::move(body), std::move(onFailure));
    } catch (...) {
        // onFailure may already have been moved from by now, so the copy taken beforehand delivers
        // the error.
        failed(fileProviderError(std::current_exception()));
        return progress;
    }
    progress->setCancellationHandler([task] { task->cancel(); });
    return progress;
}

// On success only the progress is completed: body must deliver its own result. On failure the
// count stays at 0 and onFailure gets the translated error.
std::shared_ptr<platform::TaskHandle>
FileProviderExtension::startOperation(std::shared_ptr<platform::Progress> progress, std::function<void()> body,
                                      std::function<void(std::exception_ptr)> onFailure) {
    return platform::detach([progress, body = std::move(body), onFailure = std::move(onFailure)] {
        std::exception_ptr failure;
        try {
            body();
        } catch (...) {
            failure = fileProviderError(std::current_exception());
        }
        if (!failure) {
            progress->setCompletedUnitCount(1);
            return;
        }
        onFailure(failure);
    });
}

// Rethrows the error to sort it by type. Null, and types not named here, come back unchanged, so a
// noSuchItem thrown by item() reaches the host as it is.
std::exception_ptr FileProviderExtension::fileProviderError(std::exception_ptr error) {
    if (!error) return error;
    auto fileProvider = [](long code) { return std::make_exception_ptr(FileProviderError::fileProvider(code)); };
    try {
        std::rethrow_exception(error);
    } catch (const platform::CancellationError&) {
        return std::make_exception_ptr(FileProviderError::cocoa(FileProviderError::userCancelled));
    } catch (const arvex::RouterError& routerError) {
        using Meaning = arvex::RouterError::Meaning;
        switch (routerError.meaning()) {
        case Meaning::signedOut:
            return fileProvider(FileProviderError::notAuthenticated);
        case Meaning::notFound:
            return fileProvider(FileProviderError::noSuchItem);
        case Meaning::unreachable:
            return fileProvider(FileProviderError::serverUnreachable);
        case Meaning::forbidden:
        case Meaning::failed: {
            // The framework gets a read error with the relay's message; the cause stays attached so
            // a host can still answer a refusal as one (EACCES) rather than as an I/O error.
            auto readError = FileProviderError::cocoa(FileProviderError::fileReadUnknown, routerError.message);
            return std::make_exception_ptr(readError.setUnderlying(error));
        }
        }
        return error;
    } catch (...) {
        return error;
    }
}

std::shared_ptr<platform::Progress> FileProviderExtension::item(const fileprovider::ItemIdentifier& identifier,
                                                                fileprovider::Request,
                                                                ItemCompletion completionHandler) {
    // Both lambdas share one wrapper because a completion that throws inside the body would lead
    // to the failure path as well.
    auto done = detail::callOnce(std::move(completionHandler));
    return runOperation(
        [self = retained(), identifier, done] {
            // The drive is looked up inside the task, so a missing drive is reported through the
            // completion and not thrown at the caller.
            auto drive = self->currentDrive();
            auto found = self->item(drivePath(identifier), drive);
            done(found, nullptr);
        },
        [done](std::exception_ptr error) { done(nullptr, error); });
}

std::shared_ptr<fileprovider::Enumerator>
FileProviderExtension::enumerator(const fileprovider::ItemIdentifier& container, fileprovider::Request) {
    // Called only for its exception: an unknown drive is refused here, not at the first listing.
    // The result is dropped because `current` looks the drive up again each time it runs.
    currentDrive();
    PhoneEnumerator::Current current;
    if (auto owner = weak_from_this(); !owner.expired()) {
        // Weak: an enumerator the host keeps longer must not keep the extension alive.
        current = [owner] {
            auto self = owner.lock();
            if (!self) throw FileProviderError::fileProvider(FileProviderError::noSuchItem);
            auto drive = self->currentDrive();
            // The backend must be made before the next line moves the drive away.
            auto backend = self->makeBackend(drive);
            return std::make_pair(std::move(drive), std::move(backend));
        };
    } else {
        // With no shared owner to watch, the enumerator keeps a copy of the extension alive. That
        // makes no cycle, as the copy holds no reference to the enumerator.
        current = [self = retained()] {
            auto drive = self->currentDrive();
            auto backend = self->makeBackend(drive);
            return std::make_pair(std::move(drive), std::move(backend));
        };
    }
    return std::make_shared<PhoneEnumerator>(container, snapshots_, std::move(current));
}

} // namespace zinth
