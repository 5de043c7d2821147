#include "host/fuse/MountCore.hpp"

#include "host/common/BlockingExtension.hpp"
#include "host/common/HostError.hpp"

#include "fileprovider/ItemIdentifier.hpp"

#include <cerrno>

namespace zinth::fuse {

namespace {

std::string topOf(const std::string& identifier) { return identifier.substr(0, identifier.find('/')); }

} // namespace

MountCore::MountCore(Settings settings, DriveList drives, host::DomainExtensions::Factory extensions, Log log)
    : settings_(std::move(settings)), drives_(std::move(drives)), extensions_(std::move(extensions)),
      log_(std::move(log)), pool_(settings_.metadataThreads, settings_.contentThreads),
      metadata_(settings_.freshFor), content_(settings_.cacheFolder, settings_.cacheLimit, pool_) {
    reloadDrivesIfStale();
}

MountCore::~MountCore() { shutdown(); }

void MountCore::shutdown() { pool_.shutdown(); }

void MountCore::prefetch() {
    reloadDrivesIfStale();
    for (const auto& drive : metadata_.driveIds()) listWorkingSet(drive, [](int) {});
}

host::BlockingExtension MountCore::extension(const std::string& drive) {
    std::string name;
    {
        std::lock_guard lock(mutex_);
        auto it = driveNames_.find(drive);
        if (it != driveNames_.end()) name = it->second;
    }
    auto instance = extensions_.forDomain({drive, name});
    return host::BlockingExtension(instance.extension, instance.thumbnails);
}

void MountCore::reloadDrivesIfStale() {
    if (metadata_.drivesFresh()) return;
    auto drives = drives_();
    {
        std::lock_guard lock(mutex_);
        for (const auto& drive : drives) driveNames_.try_emplace(drive.id, drive.name);
    }
    metadata_.setDrives(drives);
}

int MountCore::errnoFor(std::exception_ptr error, const std::string& what) {
    const auto described = host::describe(error);
    int value = described.errnoValue ? described.errnoValue : EIO;
    if (value == ECANCELED) value = EINTR;
    std::string once;
    if (described.exitCode == host::exitSignedOut) {
        once = "Signed out of Arvex: the drives can't be read until you sign in again with `zinth signin`.";
    } else if (value == EHOSTUNREACH) {
        once = described.message;
    }
    if (!once.empty()) {
        bool first;
        {
            std::lock_guard lock(mutex_);
            first = loggedOnce_.insert(once).second;
        }
        if (first) log_(once);
    } else if (value == EIO) {
        log_(what + ": " + described.message);
    }
    return value;
}

void MountCore::succeeded() {
    std::lock_guard lock(mutex_);
    loggedOnce_.clear();
}

void MountCore::ensureListed(uint64_t folder, Done done) {
    if (folder == MetadataCache::rootIno) {
        reloadDrivesIfStale();
        done(0);
        return;
    }
    if (metadata_.fresh(folder)) {
        done(0);
        return;
    }
    const auto place = metadata_.place(folder);
    if (!place) {
        done(ENOENT);
        return;
    }
    // A drive's root lists its top-level folders without the relay.
    if (place->identifier == fileprovider::rootContainer) {
        listFolder(folder, std::move(done));
        return;
    }
    bool listed;
    {
        std::lock_guard lock(mutex_);
        listed = workingSetsListed_.count(place->drive) > 0;
    }
    if (listed) {
        listFolder(folder, std::move(done));
        return;
    }
    listWorkingSet(place->drive, [this, folder, done = std::move(done)](int error) mutable {
        if (error) return done(error);
        // Under a top the working set may have cut short, the folder is listed on its own.
        if (metadata_.listing(folder, true)) return done(0);
        listFolder(folder, std::move(done));
    });
}

void MountCore::listWorkingSet(const std::string& drive, Done done) {
    {
        std::lock_guard lock(mutex_);
        auto& waiters = workingSetWaiters_[drive];
        waiters.push_back(std::move(done));
        if (waiters.size() > 1) return;
    }
    pool_.submit(CallPool::Lane::metadata, [this, drive](std::stop_token stop) {
        int error = 0;
        try {
            auto extension = this->extension(drive);
            metadata_.setDriveRootItem(drive, extension.item(fileprovider::rootContainer, stop));
            auto items = extension.enumerateItems(fileprovider::workingSet, stop);
            std::map<std::string, std::size_t> perTop;
            for (const auto& item : items) {
                if (item) ++perTop[topOf(item->itemIdentifier())];
            }
            std::set<std::string> partial;
            for (const auto& [top, count] : perTop) {
                if (count >= settings_.workingSetPage) partial.insert(top);
            }
            if (!partial.empty()) {
                log_("Drive " + drive + ": the phone sent part of a large folder at once; its folders are listed one by one.");
            }
            metadata_.fillWorkingSet(drive, items, partial);
            succeeded();
        } catch (...) {
            error = errnoFor(std::current_exception(), "Listing drive " + drive);
        }
        std::vector<Done> waiters;
        {
            std::lock_guard lock(mutex_);
            if (!error) workingSetsListed_.insert(drive);
            waiters.swap(workingSetWaiters_[drive]);
        }
        for (auto& waiter : waiters) waiter(error);
    });
}

void MountCore::listFolder(uint64_t folder, Done done) {
    {
        std::lock_guard lock(mutex_);
        auto& waiters = folderWaiters_[folder];
        waiters.push_back(std::move(done));
        if (waiters.size() > 1) return;
    }
    pool_.submit(CallPool::Lane::metadata, [this, folder](std::stop_token stop) {
        int error = 0;
        const auto place = metadata_.place(folder);
        try {
            if (!place) {
                error = ENOENT;
            } else {
                auto items = extension(place->drive).enumerateItems(place->identifier, stop);
                metadata_.fillFolder(folder, items);
                succeeded();
            }
        } catch (...) {
            error = errnoFor(std::current_exception(),
                             "Listing " + (place ? place->drive + ":" + place->identifier : std::string("a folder")));
        }
        std::vector<Done> waiters;
        {
            std::lock_guard lock(mutex_);
            waiters.swap(folderWaiters_[folder]);
            folderWaiters_.erase(folder);
        }
        for (auto& waiter : waiters) waiter(error);
    });
}

void MountCore::lookup(uint64_t parent, const std::string& name, NodeReply reply) {
    NodeInfo node;
    if (parent == MetadataCache::rootIno) reloadDrivesIfStale();
    switch (metadata_.lookup(parent, name, node)) {
    case MetadataCache::Lookup::found:
        return reply(node, 0);
    case MetadataCache::Lookup::missing:
        return reply(node, ENOENT);
    case MetadataCache::Lookup::unknown:
        break;
    }
    ensureListed(parent, [this, parent, name, reply = std::move(reply)](int error) {
        NodeInfo node;
        if (error) return reply(node, error);
        const auto found = metadata_.lookup(parent, name, node, true);
        reply(node, found == MetadataCache::Lookup::found ? 0 : ENOENT);
    });
}

void MountCore::getattr(uint64_t ino, NodeReply reply) {
    // Attributes come with the listings; the kernel asks again once its copy expires, which is
    // when the folder's listing does too.
    if (auto node = metadata_.node(ino)) return reply(*node, 0);
    reply(NodeInfo{}, ENOENT);
}

void MountCore::list(uint64_t folder, ListReply reply) {
    const auto node = metadata_.node(folder);
    if (!node) return reply({}, ENOENT);
    if (!node->folder) return reply({}, ENOTDIR);
    if (folder == MetadataCache::rootIno) reloadDrivesIfStale();
    if (auto entries = metadata_.listing(folder)) return reply(*entries, 0);
    ensureListed(folder, [this, folder, reply = std::move(reply)](int error) {
        if (error) return reply({}, error);
        auto entries = metadata_.listing(folder, true);
        if (!entries) return reply({}, EIO);
        reply(*entries, 0);
    });
}

void MountCore::open(uint64_t ino, std::stop_token cancel, OpenReply reply) {
    const auto node = metadata_.node(ino);
    const auto place = metadata_.place(ino);
    if (!node || !place) return reply({}, ENOENT);
    if (node->folder) return reply({}, EISDIR);

    const auto version = node->contentVersion;
    const auto key = ContentCache::key(place->drive, place->identifier, version);
    auto fetch = [this, ino, place = *place](std::stop_token stop) {
        auto fetched = extension(place.drive).fetchContents(place.identifier, stop);
        if (fetched.item) metadata_.update(ino, *fetched.item);
        if (fetched.file.path().empty()) throw std::runtime_error("The drive gave no file for " + place.identifier + ".");
        return std::move(fetched.file);
    };
    content_.open(key, std::move(fetch), std::move(cancel),
                  [this, ino, version, what = "Reading " + place->drive + ":" + place->identifier,
                   reply = std::move(reply)](std::shared_ptr<ContentCache::Pin> pin, std::exception_ptr error) {
                      if (error) return reply({}, errnoFor(error, what));
                      succeeded();
                      const bool keep = metadata_.exchangeKernelVersion(ino, version) == version;
                      reply({std::move(pin), keep}, 0);
                  });
}

} // namespace zinth::fuse
