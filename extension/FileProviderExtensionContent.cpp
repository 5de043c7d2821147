// Content and change requests: fetch, create, modify, delete.
//
// Every refusal is decided before the backend is asked to change anything. Changes go only
// where the drive allows them (PhoneDrive::canChange), new items never overwrite existing ones,
// and each change the extension makes is folded into the snapshots so that the next change
// enumeration does not report it back.

#include "extension/FileProviderExtension.hpp"

#include "ArvexKit/FileName.hpp"
#include "fileprovider/FileProviderError.hpp"
#include "platform/ContentType.hpp"
#include "platform/Files.hpp"
#include "platform/NamedLock.hpp"
#include "platform/Task.hpp"

#include <system_error>

namespace zinth {

using fileprovider::FileProviderError;

namespace {

// A name is one path component: anything else would let a new item land in another folder.
bool isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Removes a file of ours when the scope ends, however it ends.
class RemovedOnExit {
  public:
    explicit RemovedOnExit(std::filesystem::path file) : file_(std::move(file)) {}
    ~RemovedOnExit() {
        std::error_code ignored;
        std::filesystem::remove(file_, ignored);
    }
    RemovedOnExit(const RemovedOnExit&) = delete;
    RemovedOnExit& operator=(const RemovedOnExit&) = delete;

  private:
    std::filesystem::path file_;
};

// Counted the way PhoneDrive reads paths: empty components do not count, so "Inbox/" and
// "/Inbox" are the top-level folder itself.
std::size_t componentCount(const std::string& path) {
    std::size_t count = 0;
    bool inComponent = false;
    for (char c : path) {
        if (c == '/') {
            inComponent = false;
        } else if (!inComponent) {
            inComponent = true;
            ++count;
        }
    }
    return count;
}

[[noreturn]] void refuse(long cocoaCode) {
    throw FileProviderError::cocoa(cocoaCode);
}

} // namespace

std::shared_ptr<platform::Progress> FileProviderExtension::fetchContents(const fileprovider::ItemIdentifier& identifier,
                                                                         std::optional<fileprovider::ItemVersion>,
                                                                         fileprovider::Request,
                                                                         FetchCompletion completionHandler) {
    auto done = detail::callOnce(std::move(completionHandler));
    return runOperation(
        [self = retained(), identifier, done] {
            auto drive = self->currentDrive();
            auto path = drivePath(identifier);
            // Nothing the drive does not show is downloaded, not even while the lookup runs.
            if (!drive.shows(path)) throw FileProviderError::fileProvider(FileProviderError::noSuchItem);
            auto backend = self->makeBackend(drive);

            platform::Task<std::shared_ptr<PhoneItem>> lookup([self, path, drive] { return self->item(path, drive); });
            platform::Task<std::filesystem::path> contents([backend, path] { return backend->fetch(path); });

            // Leaving the scope on a failure cancels and awaits the other child.
            auto file = contents.value();
            std::shared_ptr<PhoneItem> found;
            try {
                found = lookup.value();
            } catch (...) {
                // Nobody else will ever own this copy (of a file, or of a whole folder).
                std::error_code ignored;
                std::filesystem::remove_all(file, ignored);
                throw;
            }
            done(file, found, nullptr);
        },
        [done](std::exception_ptr error) { done(std::nullopt, nullptr, error); });
}

std::shared_ptr<platform::Progress>
FileProviderExtension::fetchPartialContents(const fileprovider::ItemIdentifier& identifier, uint64_t offset,
                                            std::optional<uint64_t> length, TakeBytes take,
                                            PartialCompletion completionHandler) {
    auto done = detail::callOnce(std::move(completionHandler));
    return runOperation(
        [self = retained(), identifier, offset, length, take = std::move(take), done] {
            auto drive = self->currentDrive();
            auto path = drivePath(identifier);
            if (!drive.shows(path)) throw FileProviderError::fileProvider(FileProviderError::noSuchItem);
            done(self->makeBackend(drive)->fetchRange(path, offset, length, take), nullptr);
        },
        [done](std::exception_ptr error) { done(std::nullopt, error); });
}

std::shared_ptr<platform::Progress> FileProviderExtension::createItem(std::shared_ptr<fileprovider::Item> itemTemplate,
                                                                      uint32_t,
                                                                      std::optional<std::filesystem::path> contents,
                                                                      uint32_t options, fileprovider::Request,
                                                                      ChangeCompletion completionHandler) {
    auto done = detail::callOnce(std::move(completionHandler));
    return runOperation(
        [self = retained(), itemTemplate, contents, options, done] {
            auto drive = self->currentDrive();
            const auto parent = drivePath(itemTemplate->parentItemIdentifier());
            const auto name = itemTemplate->filename();

            if (!isPlainName(name)) refuse(FileProviderError::fileWriteInvalidFileName);
            if (name.size() > arvex::FileName::maxBytes) {
                throw FileProviderError::cocoa(
                    FileProviderError::fileWriteInvalidFileName,
                    "The name is longer than 255 bytes, the most a name on the phone can have.");
            }
            if (name.starts_with('.')) throw FileProviderError::fileProvider(FileProviderError::excludedFromSync);
            if (!drive.canChange(parent)) refuse(FileProviderError::fileWriteNoPermission);

            bool isFolder = false;
            if (auto type = itemTemplate->contentType()) {
                if (*type == platform::ContentType::folder()) {
                    isFolder = true;
                } else if (type->conforms(platform::ContentType::package())) {
                    refuse(FileProviderError::featureUnsupported);
                }
            }

            auto backend = self->makeBackend(drive);

            if (options & fileprovider::mayAlreadyExist) {
                const auto wanted = parent + "/" + name;
                if (auto entry = backend->stat(wanted); entry && entry->isFolder() == isFolder) {
                    auto existing = std::make_shared<PhoneItem>(wanted, std::move(entry), drive);
                    self->snapshots_->note(*existing);
                    done(existing, fileprovider::noFields, !isFolder, nullptr);
                    return;
                }
            }

            std::string path;
            {
                // Choosing the free name and writing to it are one step for every writer on
                // this machine (other requests, the CLI, the mount). The phone itself may still
                // create the name in between: the relay has no exclusive create to refuse it.
                platform::NamedLock folderLock(backend->folderLockName(parent));
                path = backend->freePath(name, parent);
                if (isFolder) {
                    backend->makeFolder(path);
                } else if (contents) {
                    backend->upload(*contents, path);
                } else {
                    auto empty = platform::files::makeTemporaryFile("zinth-empty");
                    RemovedOnExit removed(empty);
                    backend->upload(empty, path);
                }
            }

            auto created = self->item(path, drive);
            self->snapshots_->note(*created);
            done(created, fileprovider::noFields, false, nullptr);
        },
        [done](std::exception_ptr error) { done(nullptr, fileprovider::noFields, false, error); });
}

std::shared_ptr<platform::Progress> FileProviderExtension::modifyItem(std::shared_ptr<fileprovider::Item> item,
                                                                      fileprovider::ItemVersion, uint32_t changedFields,
                                                                      std::optional<std::filesystem::path> contents,
                                                                      uint32_t, fileprovider::Request,
                                                                      ChangeCompletion completionHandler) {
    auto done = detail::callOnce(std::move(completionHandler));
    return runOperation(
        [self = retained(), identifier = item->itemIdentifier(), changedFields, contents, done] {
            auto drive = self->currentDrive();
            const auto path = drivePath(identifier);

            if (changedFields & (fileprovider::filenameField | fileprovider::parentItemIdentifierField)) {
                refuse(FileProviderError::featureUnsupported);
            }
            if ((changedFields & fileprovider::contentsField) && contents) {
                if (!drive.canChange(path)) refuse(FileProviderError::fileWriteNoPermission);
                self->makeBackend(drive)->upload(*contents, path);
            }
            // Dates, tags and the like are accepted and dropped: the phone keeps none of them.
            auto changed = self->item(path, drive);
            self->snapshots_->note(*changed);
            done(changed, fileprovider::noFields, false, nullptr);
        },
        [done](std::exception_ptr error) { done(nullptr, fileprovider::noFields, false, error); });
}

std::shared_ptr<platform::Progress> FileProviderExtension::deleteItem(const fileprovider::ItemIdentifier& identifier,
                                                                      fileprovider::ItemVersion, uint32_t,
                                                                      fileprovider::Request,
                                                                      DeleteCompletion completionHandler) {
    auto done = detail::callOnce(std::move(completionHandler));
    return runOperation(
        [self = retained(), identifier, done] {
            auto drive = self->currentDrive();
            const auto path = drivePath(identifier);
            // Only items below a top-level folder: the tops themselves stay, however written.
            if (componentCount(path) < 2 || !drive.canChange(path)) {
                refuse(FileProviderError::fileWriteNoPermission);
            }
            self->makeBackend(drive)->delete_(path);
            self->snapshots_->forget(path);
            done(nullptr);
        },
        [done](std::exception_ptr error) { done(error); });
}

} // namespace zinth
