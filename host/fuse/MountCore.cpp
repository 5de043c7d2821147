/*
 * Answers the mount's file operations from cached metadata where it can, and otherwise asks the
 * phone on pool threads and replies through callbacks. A question that metadata_ can't answer goes
 * to ensureListed, which waits for the drive's working set or the folder's own listing; the job
 * that fetches it fills metadata_ and then calls the callbacks queued for it. Reads go through
 * content_, while writes go to a staged copy that writeBack_ hands to sendStaged and whose outcome
 * landed takes into metadata_. The waiting lists, drive records and queue of folders listed ahead
 * are shared under mutex_, which is released before callbacks run or the phone is called.
 */
#include "host/fuse/MountCore.hpp"

#include "host/common/BlockingExtension.hpp"
#include "host/common/HostError.hpp"
#include "host/common/TemplateItem.hpp"

#include "fileprovider/FileProviderError.hpp"
#include "fileprovider/ItemIdentifier.hpp"
#include "fileprovider/Options.hpp"
#include "platform/CancellationError.hpp"
#include "platform/ContentType.hpp"
#include "platform/FileDescriptor.hpp"

#include <algorithm>
#include <fstream>
#include <future>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zinth::fuse {

// The other members read settings_, not the moved-from parameter, so settings_ has to be declared
// before them. With no staging folder given, a cache folder "/x/cache" yields "/x/cache-staging".
// The callbacks given to writeBack_ and content_ capture this, so the object must not move and
// must outlive their work; the destructor calls shutdown for that reason.
MountCore::MountCore(Settings settings, DriveList drives, host::DomainExtensions::Factory extensions, Log log)
    : settings_(std::move(settings)), drives_(std::move(drives)), extensions_(std::move(extensions)),
      log_(std::move(log)), state_(settings_.stateFile), pool_(settings_.metadataThreads, settings_.contentThreads),
      metadata_(settings_.freshFor), content_(settings_.cacheFolder, settings_.cacheLimit, pool_),
      writeBack_(
          {settings_.stagingFolder.empty() ? std::filesystem::path(settings_.cacheFolder.string() + "-staging")
                                           : settings_.stagingFolder,
           settings_.writeBack, 4, settings_.notice},
          pool_, state_,
          [this](uint64_t, const WriteBack::Target& target, const std::filesystem::path& contents, bool replace,
                 std::stop_token stop) { return sendStaged(target, contents, replace, stop); },
          [this](uint64_t ino, const WriteBack::Target& target, const WriteBack::Sent& sent) {
              landed(ino, target, sent);
          },
          [this](const WriteBack::Target& target, std::stop_token stop) {
              extension(target.drive).deleteItem(target.identifier, stop);
          },
          [this](std::exception_ptr error, const std::string& what) { return errnoFor(error, what); },
          [this](const std::string& line) { log_(line); }),
      times_(settings_.timesFile), kept_(settings_.listingsFolder) {
    // The drive list is fetched on the constructing thread, so prefetch and recover find the
    // drives in metadata_ as soon as the object exists.
    reloadDrivesIfStale();
    content_.setEvents({[this] { downloadReport_.changed(); },
                        [this](const std::string& path, const std::string&, std::exception_ptr error) {
                            log_("Downloading " + path + " failed: " + host::describe(error).message);
                        }});
}

MountCore::~MountCore() {
    shutdown();
}

// May run twice, once from a caller and once from the destructor: both shutdown calls are repeated
// then, but the listings are written only the first time. writeBack_ works on pool_, so it is shut
// down while the pool still runs, and the listings are written last, when no pool job is changing
// metadata_ any more. Only drives whose working set came from the phone in this mount are written;
// one shown from kept records has nothing newer to save.
void MountCore::shutdown() {
    writeBack_.shutdown();
    pool_.shutdown();
    // What the polls changed since the working sets, for the next mount to show if need be.
    std::set<std::string> listed;
    {
        std::lock_guard lock(mutex_);
        if (std::exchange(listingsKept_, true)) return;
        listed = workingSetsListed_;
    }
    for (const auto& drive : listed) {
        auto kept = kept_.writer(drive);
        metadata_.items(drive, [&kept](std::vector<std::shared_ptr<fileprovider::Item>>&& items) { kept.add(items); });
        kept.commit();
    }
}

// Fills metadata_ from the records an earlier mount kept and tells whether the drive is now shown
// from them. It returns false once the phone has given this mount a working set, so old records
// never replace newer ones and the caller reports its error instead. An empty record also gives
// false. The load runs without mutex_, since it may bring a whole drive's items.
bool MountCore::showKept(const std::string& drive) {
    {
        std::lock_guard lock(mutex_);
        if (workingSetsListed_.count(drive)) return false;
        if (shownFromKept_.count(drive)) return true;
    }
    auto items = kept_.load(drive);
    if (items.empty()) return false;
    metadata_.fillWorkingSet(drive, items, {});
    {
        std::lock_guard lock(mutex_);
        shownFromKept_.insert(drive);
    }
    log_("Drive " + label(drive) + ": showing the " + std::to_string(items.size()) +
         " items an earlier mount saw until the phone answers; only what is kept here can be read.");
    return true;
}

// Only starts the listings; they run on the pool. The callback ignores the error because
// listWorkingSet has already passed it to errnoFor, which does the logging.
void MountCore::prefetch() {
    reloadDrivesIfStale();
    for (const auto& drive : metadata_.driveIds())
        listWorkingSet(drive, [](int) {});
}

// The name is copied out under the lock and the extension is obtained after it. A drive without a
// record gets an empty name rather than an error.
host::BlockingExtension MountCore::extension(const std::string& drive) {
    std::string name;
    {
        std::lock_guard lock(mutex_);
        auto it = driveRecords_.find(drive);
        if (it != driveRecords_.end()) name = it->second.name;
    }
    auto instance = extensions_.forDomain({drive, name});
    return host::BlockingExtension(instance.extension, instance.thumbnails);
}

void MountCore::reloadDrivesIfStale() {
    if (metadata_.drivesFresh()) return;
    reloadDrives();
}

// Marks each record hidden and then shows those still in the list. Records of drives that left are
// kept, so a drive that comes back still has its anchor and its reachable state. The list is
// fetched before the lock is taken, and the returned changes are for the kernel to forget.
MetadataCache::Changed MountCore::reloadDrives() {
    auto drives = drives_();
    std::vector<std::string> switched;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, record] : driveRecords_)
            record.shown = false;
        for (const auto& drive : drives) {
            auto [it, added] = driveRecords_.try_emplace(drive.id);
            auto& record = it->second;
            if (added) {
                record.name = drive.name;
                record.demonstration = drive.demonstration;
            } else if (record.demonstration != drive.demonstration) {
                // Other contents entirely: what changed since the anchor is no longer the question.
                record.demonstration = drive.demonstration;
                // Without an anchor, refreshDrive takes the whole working set at its next run
                // instead of asking for changes.
                record.anchor.reset();
                switched.push_back(drive.id);
            }
            record.shown = true;
        }
    }
    // Logged after the lock is released, because label takes mutex_ itself. The search always
    // finds its drive: each identifier in `switched` came from `drives`.
    for (const auto& drive : switched)
        log_("Drive " + label(drive) + " switched " +
             (std::find_if(drives.begin(), drives.end(), [&](const auto& d) { return d.id == drive; })->demonstration
                  ? "to demonstration mode"
                  : "out of demonstration mode") +
             "; listing it afresh.");
    driveStateChanged();
    return metadata_.setDrives(drives);
}

// Gives "Photos (d1)" for a drive d1 named Photos, and plain "d1" when the name is unknown, empty
// or the same as the identifier. It takes mutex_, so it can't be called with that held.
std::string MountCore::label(const std::string& drive) {
    std::lock_guard lock(mutex_);
    auto it = driveRecords_.find(drive);
    if (it == driveRecords_.end() || it->second.name.empty() || it->second.name == drive) return drive;
    return it->second.name + " (" + drive + ")";
}

std::vector<MountCore::DriveState> MountCore::driveStates() const {
    std::lock_guard lock(mutex_);
    std::vector<DriveState> states;
    for (const auto& [id, record] : driveRecords_) {
        if (record.shown) states.push_back({id, record.name, record.reachable, record.refreshed});
    }
    return states;
}

// Turns a failure into the errno to reply with, and logs it as often as it deserves. Without an
// errno of its own a failure counts as EIO, and a cancellation becomes EINTR, which the listing
// jobs test for so that a stopped call does not fall back on kept records. An unreachable drive is
// handed to unreachable, which logs the change of state. Other values, such as ENOENT, are
// ordinary answers and are not logged unless the failure is a sign-out.
int MountCore::errnoFor(std::exception_ptr error, const std::string& what, const std::string& drive, bool everyTime) {
    const auto described = host::describe(error);
    int value = described.errnoValue ? described.errnoValue : EIO;
    if (value == ECANCELED) value = EINTR;
    if (value == EHOSTUNREACH && !drive.empty()) {
        unreachable(drive, described.message);
        return value;
    }
    // Lines put in `once` are logged the first time and then held back until succeeded clears
    // loggedOnce_. With everyTime set, an EIO leaves `once` empty and is logged below on each
    // occurrence.
    std::string once;
    if (described.exitCode == host::exitSignedOut) {
        once = "Signed out of Arvex: the drives can't be read until you sign in again with `zinth signin`.";
    } else if (value == EHOSTUNREACH) {
        once = described.message;
    } else if (value == EIO && !everyTime) {
        once = what + ": " + described.message;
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

// Only the call that flips `reachable` from true to false goes on, so fifty reads failing together
// give one log line and one state report. The next line can come only after succeeded has set the
// flag back.
void MountCore::unreachable(const std::string& drive, const std::string& message) {
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        auto it = driveRecords_.find(drive);
        if (it != driveRecords_.end()) first = std::exchange(it->second.reachable, false);
    }
    if (!first) return;
    log_("Drive " + label(drive) + " can't be reached: " + message +
         " Folders answer from what was last seen; reading what isn't kept here fails until it is back.");
    driveStateChanged();
}

// Takes publishing_ first and then mutex_, inside driveStates. Callers must therefore have
// released mutex_, as refreshDrive does with its explicit unlock.
void MountCore::driveStateChanged() {
    // Taken and handed on as one step, so a report cannot overtake a newer one.
    std::lock_guard publishing(publishing_);
    std::vector<MountState::Drive> drives;
    for (auto& state : driveStates())
        drives.push_back({std::move(state.id), std::move(state.name), state.reachable, state.refreshed});
    state_.setDrives(std::move(drives));
}

// Called after a working answer. Clearing loggedOnce_ lets a failure that returns later be logged
// again. Without a drive nothing more happens, so the call says nothing about whether a drive is
// reachable; with one, the message and the report follow only if the drive had been marked
// unreachable.
void MountCore::succeeded(const std::string& drive) {
    bool back = false;
    {
        std::lock_guard lock(mutex_);
        loggedOnce_.clear();
        if (!drive.empty()) {
            auto it = driveRecords_.find(drive);
            if (it != driveRecords_.end()) back = !std::exchange(it->second.reachable, true);
        }
    }
    if (!back) return;
    log_("Drive " + label(drive) + " can be reached again.");
    driveStateChanged();
}

// One mutex per drive keeps two refreshes of it from running at once while other drives go on.
// Indexing makes the record if there is none, and the returned pointer keeps the mutex alive for
// as long as the caller holds it.
std::shared_ptr<std::mutex> MountCore::refreshLock(const std::string& drive) {
    std::lock_guard lock(mutex_);
    return driveRecords_[drive].refreshing;
}

// Lists the whole drive and takes it into metadata_; the caller must hold the drive's refreshLock.
// A failure at any step leaves by exception before the anchor, the refresh time and
// workingSetsListed_ are touched, so the drive's record goes on describing the last listing that
// was taken in whole.
MetadataCache::Changed MountCore::takeWorkingSet(const std::string& drive, std::stop_token stop) {
    auto extension = this->extension(drive);
    // Made before the first call to the phone and alive until the fill is finished, so that
    // whatever the mount changes during the listing is not overwritten by older answers.
    const MetadataCache::Reading reading(metadata_);
    // Taken before the listing, so the first changes asked for cover everything after it.
    std::optional<fileprovider::SyncAnchor> anchor;
    try {
        anchor = extension.currentSyncAnchor(fileprovider::workingSet, stop);
    } catch (const platform::CancellationError&) {
        throw;
    } catch (...) {
        // Without an anchor the next refresh lists the whole drive again.
    }
    metadata_.setDriveRootItem(drive, extension.item(fileprovider::rootContainer, stop));
    // Taken a batch at a time, and kept for a later mount the same way: a big drive's records
    // are never all held at once.
    auto fill = metadata_.startWorkingSet(drive, &reading);
    auto kept = kept_.writer(drive);
    // Counts items over all batches to decide how folders asked for meanwhile are treated. Say
    // firstPage is 200, bigWorkingSet is 1000 and batches hold 200: the first batch reaches 200
    // and calls listWaited, the fifth makes exactly 1000 and still does, and the sixth makes 1200
    // and calls hurry.
    std::size_t handed = 0;
    host::Listing listing;
    try {
        listing = extension.listItems(
            fileprovider::workingSet,
            [&](std::vector<std::shared_ptr<fileprovider::Item>>&& items) {
                // A full page: more may follow, and folders asked for meanwhile are listed on
                // their own now. More than a page or so: the rest will take a while, and the
                // folders below them are listed ahead too.
                if ((handed += items.size()) > settings_.bigWorkingSet) {
                    hurry(drive);
                } else if (handed >= settings_.firstPage) {
                    listWaited(drive);
                }
                metadata_.fillWorkingSet(fill, items);
                kept.add(items);
                if (listed_) listed_(drive, items);
                // Holds back the next page for at most aheadPause, so the folders being listed
                // ahead get their turn before the long listing goes on.
                waitForAhead(stop);
            },
            stop);
    } catch (...) {
        // Undoes what the batches already brought in. The rethrow also skips the commit, so a
        // listing cut off half way is not kept as if it were whole.
        metadata_.abandonWorkingSet(fill);
        throw;
    }
    const std::set<std::string> partial(listing.partial.begin(), listing.partial.end());
    if (!partial.empty()) {
        log_("Drive " + label(drive) +
             ": the phone stopped moving on through the pages of a large folder; its folders are listed one by one.");
    }
    // Folders get their children only here, so unlistedFolders must be asked afterwards: it walks
    // the tree that this call completes.
    auto changed = metadata_.finishWorkingSet(std::move(fill), partial);
    kept.commit();
    if (!partial.empty()) listAhead(metadata_.unlistedFolders(drive, partial));
    {
        // Set last, once the items are in metadata_: from now on ensureListed lists single folders
        // of this drive without waiting for a working set, showKept refuses the older records, and
        // refreshDrive may ask for changes since the anchor.
        std::lock_guard lock(mutex_);
        auto& record = driveRecords_[drive];
        record.anchor = std::move(anchor);
        record.refreshed = std::chrono::system_clock::now();
        workingSetsListed_.insert(drive);
    }
    driveStateChanged();
    return changed;
}

// Brings a drive up to date, by its changes since the anchor if there is one and by a whole
// working set if not. The lock is held throughout, so a listing and a set of changes for one drive
// are never taken in side by side. Failures other than an expired anchor go to the caller, who
// also gets what the kernel must forget.
MetadataCache::Changed MountCore::refreshDrive(const std::string& drive, std::stop_token stop) {
    auto serial = refreshLock(drive);
    std::lock_guard refreshing(*serial);
    std::optional<fileprovider::SyncAnchor> anchor;
    {
        std::lock_guard lock(mutex_);
        // An anchor counts only if this mount has listed the working set itself. A drive shown
        // from kept records has no such base for changes to apply to, so it is listed whole.
        if (workingSetsListed_.count(drive)) anchor = driveRecords_[drive].anchor;
    }
    MetadataCache::Changed changed;
    std::vector<std::shared_ptr<fileprovider::Item>> seen;
    bool whole = !anchor;
    if (anchor) {
        try {
            const MetadataCache::Reading reading(metadata_);
            auto changes = extension(drive).enumerateChanges(fileprovider::workingSet, *anchor, stop);
            changed = metadata_.applyChanges(drive, changes.updated, changes.deleted, &reading);
            seen = std::move(changes.updated);
            for (const auto& top : changes.partial)
                metadata_.expireBelow(drive, top);
            // The new anchor is stored after the changes were applied. If applying them throws,
            // the old anchor stays and the same changes are asked for again.
            std::unique_lock lock(mutex_);
            auto& record = driveRecords_[drive];
            record.anchor = std::move(changes.anchor);
            record.refreshed = std::chrono::system_clock::now();
            lock.unlock();
            driveStateChanged();
        } catch (const fileprovider::FileProviderError& error) {
            // The phone can no longer tell what changed since this anchor, which is no failure of
            // the drive: the whole listing takes its place.
            if (error.code() != fileprovider::FileProviderError::syncAnchorExpired) throw;
            whole = true;
        }
    }
    if (whole) changed = takeWorkingSet(drive, stop);
    succeeded(drive);
    // These content versions have been superseded, so their cached bytes are dropped. The key is
    // built from drive, identifier and version just as open builds it; the two must stay alike or
    // nothing would be found to discard.
    for (const auto& outdated : changed.contents)
        content_.discard(ContentCache::key(outdated.drive, outdated.identifier, outdated.version));
    // `seen` holds items only when changes were applied. After a whole listing it is empty,
    // because takeWorkingSet has already handed its batches to listed_.
    if (listed_ && !seen.empty()) listed_(drive, seen);
    return changed;
}

// Calls `done` with 0 once the folder's entries can be read, or with an errno. It may do so before
// returning, on the caller's thread, or later from a pool job, so a caller must hold no lock that
// `done` needs. A single folder is listed straight away if its drive's working set has been here
// before; otherwise the drive's first working set is started, or joined if under way.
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
    // Answered by whichever comes first: the working set, or the folder's own listing.
    auto once = [done = std::move(done), answered = std::make_shared<std::atomic<bool>>(false)](int error) {
        if (!answered->exchange(true)) done(error);
    };
    listWorkingSet(place->drive, [this, folder, once](int error) {
        if (error) return once(error);
        // Under a top the working set may have cut short, the folder is listed on its own.
        if (metadata_.listing(folder, true)) return once(0);
        listFolder(folder, once);
    });
    // The choice is made under the lock and acted on after it, as listFolder locks mutex_ itself.
    // If the drive has left coming_, its working set has ended and the waiter queued above gets
    // the answer, so neither flag is set. If it is known to be slow, the folder is listed now.
    // Otherwise the folder is parked for hurry or listWaited, and only the first one parked starts
    // the wait.
    bool now = false, wait = false;
    {
        std::lock_guard lock(mutex_);
        if (auto coming = coming_.find(place->drive); coming != coming_.end()) {
            if (coming->second.impatient || coming->second.paged) {
                now = true;
            } else {
                coming->second.folders.emplace_back(folder, once);
                wait = !std::exchange(coming->second.waiting, true);
            }
        }
    }
    if (now) listFolder(folder, once);
    // One wait per drive, and only once somebody waits: a mount that lists its drives ahead holds
    // no thread for it.
    if (wait)
        pool_.submit(CallPool::Lane::metadata,
                     [this, drive = place->drive](std::stop_token stop) { beImpatient(drive, stop); });
}

// Gives the working set until folderPatience after its start, not after the question. With a
// patience of 2 seconds, a folder asked for 1.5 seconds in waits another half second. The wait
// ends early if the working set has ended or another call has already hurried it, and hurry then
// finds nothing left to do.
void MountCore::beImpatient(const std::string& drive, std::stop_token stop) {
    {
        std::unique_lock lock(mutex_);
        auto coming = coming_.find(drive);
        if (coming == coming_.end()) return;
        const auto until = coming->second.started + settings_.folderPatience;
        comingEnded_.wait_until(lock, stop, until, [&] {
            auto now = coming_.find(drive);
            return now == coming_.end() || now->second.impatient;
        });
    }
    hurry(drive);
}

// Stops waiting for the drive's working set and lists the parked folders on their own. Once
// `impatient` is set, nothing is added to `folders` or `early` any more, so moving them out under
// the lock hands on each entry once, and the repeated calls takeWorkingSet makes for later batches
// find both empty. The notification wakes beImpatient, which would otherwise sit on its thread
// until its time is up.
void MountCore::hurry(const std::string& drive) {
    std::unique_lock lock(mutex_);
    auto coming = coming_.find(drive);
    if (coming == coming_.end()) return;
    coming->second.impatient = true;
    auto folders = std::move(coming->second.folders);
    const auto early = std::move(coming->second.early);
    lock.unlock();
    comingEnded_.notify_all();
    for (auto& [folder, done] : folders)
        listFolder(folder, std::move(done));
    for (const auto folder : early)
        listSubfoldersAhead(folder, drive);
}

// The milder step after a first full page: parked folders are listed, but `impatient` stays unset,
// so the folders below them are only noted in `early`. If hurry comes, it lists those too; if the
// working set ends first, they are dropped with the drive's entry in coming_.
void MountCore::listWaited(const std::string& drive) {
    std::unique_lock lock(mutex_);
    auto coming = coming_.find(drive);
    if (coming == coming_.end() || coming->second.impatient || coming->second.paged) return;
    coming->second.paged = true;
    auto folders = std::move(coming->second.folders);
    lock.unlock();
    for (auto& [folder, done] : folders)
        listFolder(folder, std::move(done));
}

// Callers asking for the same drive share one listing: each queues its callback, and only the one
// that makes the queue one long submits a job. The job empties the queue when it ends, so the next
// caller starts a fresh listing.
void MountCore::listWorkingSet(const std::string& drive, Done done) {
    // A drive an earlier mount saw big: its working set will take a while, and the folders asked
    // for meanwhile are listed on their own at once.
    std::optional<bool> big;
    {
        std::lock_guard lock(mutex_);
        if (auto known = keptBig_.find(drive); known != keptBig_.end()) big = known->second;
    }
    if (!big) {
        // Counts what an earlier mount kept. With bigWorkingSet at 1000 and 5000 items kept, the
        // listing starts out impatient and folders are listed on their own from the beginning. The
        // answer is remembered in keptBig_ for later listings of the drive.
        const auto seen = kept_.count(drive);
        big = seen > settings_.bigWorkingSet;
        metadata_.reserve(drive, seen);
    }
    {
        std::lock_guard lock(mutex_);
        keptBig_[drive] = *big;
        auto& waiters = workingSetWaiters_[drive];
        waiters.push_back(std::move(done));
        if (waiters.size() > 1) return;
        auto& coming = coming_[drive];
        coming.started = std::chrono::steady_clock::now();
        coming.impatient = *big;
    }
    pool_.submit(CallPool::Lane::metadata, [this, drive](std::stop_token stop) {
        int error = 0;
        try {
            // Waits for a refreshDrive of this drive that is still running, because both write the
            // drive's items and anchor.
            auto serial = refreshLock(drive);
            std::lock_guard refreshing(*serial);
            (void)takeWorkingSet(drive, stop);
            succeeded(drive);
        } catch (...) {
            // Passing the drive lets errnoFor mark it unreachable even if the waiters then get 0
            // from kept records. EINTR is left as it is: the call was stopped, which says nothing
            // about the phone.
            error = errnoFor(std::current_exception(), "Listing drive " + drive, drive);
            // The phone or the relay is away: what an earlier mount saw, until it answers.
            if (error != EINTR && showKept(drive)) error = 0;
        }
        // The queue is emptied and the drive taken out of coming_ under one lock, so ensureListed
        // sees the listing either as under way or as ended. Folders still parked there go with it
        // unanswered by name, but not lost: ensureListed queued the same `once` for them among
        // these waiters. They are called without the lock, since they may call listFolder.
        std::vector<Done> waiters;
        {
            std::lock_guard lock(mutex_);
            waiters.swap(workingSetWaiters_[drive]);
            coming_.erase(drive);
        }
        comingEnded_.notify_all();
        for (auto& waiter : waiters)
            waiter(error);
    });
}

// Lists one folder, shared between all who ask while it runs, in the same way as listWorkingSet.
// If the phone fails, the answer is still 0 when the drive can be shown from kept records and
// these include this folder's listing; a folder they don't cover keeps the error. After the
// waiters are answered, its subfolders may be listed ahead.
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
        std::vector<std::shared_ptr<fileprovider::Item>> items;
        try {
            if (!place) {
                error = ENOENT;
            } else if (metadata_.fresh(folder)) {
                // Listed meanwhile (a working set that arrived while this waited for a thread).
            } else {
                // Begun before the phone is asked, so a file created or renamed here while the
                // answer is on its way survives fillFolder.
                const MetadataCache::Reading reading(metadata_);
                auto listing = extension(place->drive).listItems(place->identifier, stop);
                items = std::move(listing.items);
                metadata_.fillFolder(folder, items, &reading);
                if (!listing.partial.empty())
                    log_("Drive " + label(place->drive) + ": the phone stopped moving on through the pages of " +
                         place->identifier + "; it shows " + std::to_string(items.size()) +
                         " items, and the rest are missing until it lists it whole.");
                succeeded(place->drive);
            }
        } catch (...) {
            error = errnoFor(std::current_exception(),
                             "Listing " + (place ? place->drive + ":" + place->identifier : std::string("a folder")),
                             place ? place->drive : std::string());
            // A folder asked for while its drive's working set was slow answers, like the drive,
            // from what an earlier mount kept.
            if (error != EINTR && place && showKept(place->drive) && metadata_.listing(folder, true)) error = 0;
        }
        std::vector<Done> waiters;
        {
            std::lock_guard lock(mutex_);
            // Removing the entry lets the next question start a new listing; left in place, the
            // table would grow with each folder ever listed.
            waiters.swap(folderWaiters_[folder]);
            folderWaiters_.erase(folder);
        }
        for (auto& waiter : waiters)
            waiter(error);
        if (!error && place) listSubfoldersAhead(folder, place->drive);
        if (!error && listed_ && place) listed_(place->drive, items);
    });
}

// Queues the subfolders that have no fresh listing, one level at a time: each goes through
// listFolder, which calls this again when it is done, so the walk goes deeper only while the
// working set is still awaited. Without an entry in coming_ the whole drive has arrived or its
// listing has ended, and nothing is queued.
void MountCore::listSubfoldersAhead(uint64_t folder, const std::string& drive) {
    {
        // Only while the drive's working set is awaited and folders are listed on their own: a
        // walk goes on into them, and would wait for each in turn. Before the working set is
        // known to be big, the folder's turn waits for that (a small one brings them all soon).
        std::lock_guard lock(mutex_);
        auto coming = coming_.find(drive);
        if (coming == coming_.end()) return;
        // Not yet known to be slow: after a first page the folder is noted for hurry to take up,
        // and before that it is let go.
        if (!coming->second.impatient) {
            if (coming->second.paged) coming->second.early.push_back(folder);
            return;
        }
    }
    const auto entries = metadata_.listing(folder, true);
    if (!entries) return;
    std::vector<uint64_t> folders;
    for (const auto& entry : *entries) {
        if (entry.node.folder && !metadata_.fresh(entry.node.ino)) folders.push_back(entry.node.ino);
    }
    if (!folders.empty()) listAhead(std::move(folders));
}

// Returns when nothing is queued or running ahead, when aheadPause is over or when a stop is asked
// for. The result is the same for the caller, which simply goes on.
void MountCore::waitForAhead(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    aheadIdle_.wait_for(lock, stop, settings_.aheadPause, [this] { return ahead_.empty() && aheadRunning_ == 0; });
}

void MountCore::listAhead(std::vector<uint64_t> folders) {
    {
        std::lock_guard lock(mutex_);
        ahead_.insert(ahead_.end(), folders.begin(), folders.end());
    }
    listNextAhead();
}

// Starts queued folders until the window is full, and is called again by each that succeeds. Eight
// metadata threads give a window of 4; a single one gives 1, because half of it would round to 0
// and nothing would ever run. The count is raised under the same lock as the folder is taken, so
// several callers together can't exceed the window. Each folder taken must lower it again, in the
// fresh case below or in the callback.
void MountCore::listNextAhead() {
    // Half the lane at most: what a caller asks for meanwhile still finds a thread.
    const std::size_t window = std::max<std::size_t>(1, settings_.metadataThreads / 2);
    while (true) {
        uint64_t folder;
        {
            std::lock_guard lock(mutex_);
            if (ahead_.empty() || aheadRunning_ >= window) return;
            folder = ahead_.front();
            ahead_.pop_front();
            ++aheadRunning_;
        }
        // Listed by someone else while it was queued. It never reaches listFolder, so its place in
        // the window is given back here and waitForAhead is woken.
        if (metadata_.fresh(folder)) {
            std::lock_guard lock(mutex_);
            --aheadRunning_;
            aheadIdle_.notify_all();
            continue;
        }
        listFolder(folder, [this](int error) {
            {
                std::lock_guard lock(mutex_);
                --aheadRunning_;
                // A relay that fails one listing is not asked for the rest; callers still ask.
                if (error) ahead_.clear();
            }
            aheadIdle_.notify_all();
            if (!error) listNextAhead();
        });
    }
}

// The lengths are in bytes. The path check applies only to names about to be made: with PATH_MAX
// at 4096 and a parent path of 4000 bytes, a name of 95 makes 4000 + 1 + 95 = 4096 and is refused,
// while 94 passes. Names that already exist are not held to it, so they can still be looked up and
// renamed away.
int MountCore::nameError(uint64_t parent, const std::string& name, bool made) const {
    if (name.size() > NAME_MAX) return ENAMETOOLONG;
    // A path the kernel could not hand back to a program is refused before the phone is asked.
    if (made && metadata_.pathOf(parent).size() + 1 + name.size() >= PATH_MAX) return ENAMETOOLONG;
    return 0;
}

// Tries the cached listing first and replies at once if it settles the question. Only `unknown`
// leads to a listing, after which any age is accepted: the listing may have taken longer than
// freshFor or come from an earlier mount, and insisting on freshness would deny names it holds. A
// name still not found then is ENOENT.
void MountCore::lookup(uint64_t parent, const std::string& name, NodeReply reply) {
    if (const int error = nameError(parent, name, false)) return reply({}, error);
    NodeInfo node;
    if (parent == MetadataCache::rootIno) reloadDrivesIfStale();
    switch (metadata_.lookup(parent, name, node)) {
    case MetadataCache::Lookup::found:
        overlay(node);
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
        if (found == MetadataCache::Lookup::found) overlay(node);
        reply(node, found == MetadataCache::Lookup::found ? 0 : ENOENT);
    });
}

void MountCore::getattr(uint64_t ino, NodeReply reply) {
    // Attributes come with the listings; the kernel asks again once its copy expires, which is
    // when the folder's listing does too.
    if (auto node = metadata_.node(ino)) {
        overlay(*node);
        return reply(*node, 0);
    }
    reply(NodeInfo{}, ENOENT);
}

// Replies from a fresh listing or has one made first. EIO is left for the odd case that the
// listing was reported as done but its entries can't be had.
void MountCore::list(uint64_t folder, ListReply reply) {
    const auto node = metadata_.node(folder);
    if (!node) return reply({}, ENOENT);
    if (!node->folder) return reply({}, ENOTDIR);
    if (folder == MetadataCache::rootIno) reloadDrivesIfStale();
    if (auto entries = this->entries(folder, false)) return reply(std::move(*entries), 0);
    ensureListed(folder, [this, folder, reply = std::move(reply)](int error) {
        if (error) return reply({}, error);
        auto entries = this->entries(folder);
        if (!entries) return reply({}, EIO);
        reply(std::move(*entries), 0);
    });
}

std::optional<std::vector<DirEntry>> MountCore::entries(uint64_t folder, bool anyAge) {
    // The kept times are the only reader of the versions here.
    auto entries = metadata_.listing(folder, anyAge, !times_.empty());
    if (entries) overlay(*entries);
    return entries;
}

// Puts what only this mount knows over the phone's record. A staged copy comes first, as its size
// and time are newer than anything listed. A kept time applies only to the content version it was
// set on: set on v1, it no longer matches once the phone has v2, and the phone's own date shows.
// Folders are left alone.
void MountCore::overlay(NodeInfo& node) {
    if (node.folder) return;
    if (auto local = writeBack_.stat(node.ino)) {
        node.size = local->size;
        node.modified = local->modified;
        return;
    }
    if (times_.empty()) return;
    if (auto place = metadata_.place(node.ino)) {
        if (auto kept = times_.find(place->drive, place->identifier, node.contentVersion)) node.modified = *kept;
    }
}

// With no staged files and no kept times, a big folder is spared a lookup per entry.
void MountCore::overlay(std::vector<DirEntry>& entries) {
    if (!writeBack_.any() && times_.empty()) return;
    for (auto& entry : entries)
        overlay(entry.node);
}

// Staged contents come before the phone's, so a reader sees what has been written here but not
// uploaded. Otherwise the file is opened through content_, and the reply comes with a pin on the
// cached contents. The entry is read under one lock, so size, version and place belong together.
void MountCore::open(uint64_t ino, std::stop_token cancel, OpenReply reply) {
    const auto entry = metadata_.entry(ino);
    if (!entry) return reply({}, ENOENT);
    const auto* node = &entry->info;
    const auto* place = &entry->place;
    if (node->folder) return reply({}, EISDIR);
    if (auto staged = writeBack_.join(ino, false, false)) return reply({nullptr, false, std::move(staged)}, 0);

    const auto version = node->contentVersion;
    // The version is part of the key, so bytes kept for an older version are never given out for a
    // newer one.
    const auto key = ContentCache::key(place->drive, place->identifier, version);
    // Captures a copy of the place: the fetch may run long after this call has returned and
    // `entry` is gone.
    auto fetch = [this, place = *place](uint64_t offset, std::optional<uint64_t> length, const ContentCache::Take& take,
                                        std::stop_token stop) {
        auto size = extension(place.drive).fetchRange(place.identifier, offset, length, take, stop);
        succeeded(place.drive);
        return size;
    };
    const auto label = metadata_.pathOf(ino);
    content_.open(key, static_cast<uint64_t>(std::max<int64_t>(node->size, 0)), label, place->drive, std::move(fetch),
                  std::move(cancel),
                  [this, ino, version, drive = place->drive, what = "Reading " + label,
                   reply = std::move(reply)](std::shared_ptr<ContentCache::Pin> pin, std::exception_ptr error) {
                      if (error) return reply({}, errnoFor(error, what, drive));
                      // Contents kept here say nothing about whether the phone answers.
                      succeeded();
                      // Tells the kernel whether its cached pages still hold. If it last read v1
                      // and this open is of v2, the exchange returns v1 and the pages must go; the
                      // next open of v2 gets v2 back and they may stay.
                      const bool keep = metadata_.exchangeKernelVersion(ino, version) == version;
                      reply({std::move(pin), keep, nullptr}, 0);
                  });
}

// `done(0)` means that the asked range is now in the pin's file; the bytes themselves are not
// passed on. openForWriting relies on this when it asks for the full size and then copies from
// pin->path().
void MountCore::read(const std::shared_ptr<ContentCache::Pin>& pin, uint64_t offset, uint64_t size,
                     std::stop_token cancel, Done done) {
    pin->whenHeld(offset, size, std::move(cancel),
                  [this, drive = pin->drive(), what = "Reading " + pin->label(), done = std::move(done)](
                      std::exception_ptr error) { done(error ? errnoFor(error, what, drive) : 0); });
}

// ---- writing

bool MountCore::writableFolder(uint64_t folder) {
    // The mount's root is refused because its entries are drives, which can't be made or removed
    // here. An unknown folder also gives false, so callers that want ENOENT for it must check
    // first, as create does.
    if (folder == MetadataCache::rootIno) return false;
    const auto node = metadata_.node(folder);
    return node && node->folder && node->writable;
}

// Describes where an inode's bytes are to go. A file that exists only here gets no identifier and
// no base version, and sendStaged takes the empty identifier as the sign to create an item instead
// of replacing one. An unknown inode yields an empty target.
WriteBack::Target MountCore::targetFor(uint64_t ino) {
    WriteBack::Target target;
    const auto entry = metadata_.entry(ino);
    if (!entry) return target;
    target.drive = entry->place.drive;
    if (const auto parent = metadata_.place(entry->parent)) target.parent = parent->identifier;
    target.name = entry->name;
    if (!entry->local) {
        target.identifier = entry->place.identifier;
        target.baseVersion = entry->info.contentVersion;
    }
    target.shownAs = metadata_.pathOf(ino);
    return target;
}

// Uploads one staged file, choosing between creating, replacing and leaving things as they are.
// Say the copy was based on v3 and the phone now has v4: if v4 holds these very bytes nothing is
// sent, if it holds the bytes sent before it is replaced, and otherwise a second item is created
// and marked as a conflict, which makes landed add it beside the original.
WriteBack::Sent MountCore::sendStaged(const WriteBack::Target& target, const std::filesystem::path& contents,
                                      bool replace, std::stop_token stop) {
    auto extension = this->extension(target.drive);
    WriteBack::Sent sent;
    std::shared_ptr<fileprovider::Item> result;
    auto createIt = [&](bool conflict) {
        auto item = std::make_shared<host::TemplateItem>(target.parent, target.name, std::nullopt);
        result = extension.createItem(item, contents, fileprovider::noCreateOptions, stop).item;
        sent.conflict = conflict;
    };
    if (target.identifier.empty()) {
        // An earlier run's upload may have landed just before the mount was killed, before its
        // record learnt the phone's name for it: a phone file of that name holding these very
        // bytes is that upload, not a file to keep this one beside.
        // Holding the bytes of an earlier generation, it is that upload too, and these replace them.
        auto existing = phoneFileNamed(target);
        if (existing && holdsBytes(extension, *existing, contents, stop))
            result = existing;
        else if (existing && !target.sentBefore.empty() && holdsBytes(extension, *existing, target.sentBefore, stop))
            result = extension.modifyItem(existing, fileprovider::contentsField, contents, stop).item;
        else
            createIt(false);
    } else {
        // The host's own check before replacing: a phone copy that changed since this one was
        // staged is kept, and these bytes go up beside it.
        std::shared_ptr<fileprovider::Item> current;
        try {
            current = extension.item(target.identifier, stop);
        } catch (const fileprovider::FileProviderError& error) {
            // Only a missing item may count as removed. Any other failure is passed on; taking it
            // for a removal would create a second file while the first still exists.
            if (error.code() != fileprovider::FileProviderError::noSuchItem) throw;
        }
        if (!current) {
            createIt(false); // removed on the phone meanwhile: the bytes come back under the name
        } else if (!replace ||
                   (!target.baseVersion.empty() && current->itemVersion().contentVersion != target.baseVersion)) {
            // The phone may hold these very bytes (an upload that landed just before the mount
            // was killed): nothing to send then, and no copy beside it; or an earlier generation's
            // (the change since is this file's own upload), which these replace.
            if (holdsBytes(extension, *current, contents, stop))
                result = current;
            else if (replace && !target.sentBefore.empty() && holdsBytes(extension, *current, target.sentBefore, stop))
                result = extension.modifyItem(current, fileprovider::contentsField, contents, stop).item;
            else
                createIt(true);
        } else {
            result = extension.modifyItem(current, fileprovider::contentsField, contents, stop).item;
        }
    }
    succeeded(target.drive);
    if (result) {
        sent.identifier = result->itemIdentifier();
        sent.version = result->itemVersion().contentVersion;
        sent.name = result->filename();
        sent.item = result;
    }
    return sent;
}

// Looks only at what metadata_ holds, at any age, and does not ask the phone. If the folder is
// unknown or was never listed it finds nothing, and sendStaged then creates the file. That is why
// recover has the drives listed before it sends anything. A folder of the same name does not
// count.
std::shared_ptr<fileprovider::Item> MountCore::phoneFileNamed(const WriteBack::Target& target) const {
    const auto folder = metadata_.find(target.drive, target.parent);
    NodeInfo node;
    if (!folder || metadata_.lookup(folder, target.name, node, true) != MetadataCache::Lookup::found) return nullptr;
    return node.folder ? nullptr : metadata_.item(node.ino);
}

// Compares sizes first, so a 10-byte file against a 12-byte one costs no download; an item without
// a size, or an unreadable local file, counts as different. Only equal sizes lead to fetching the
// phone's contents and comparing them byte by byte, and std::equal with both ends given also
// rejects a length that differs after all. A failed fetch throws to the caller.
bool MountCore::holdsBytes(host::BlockingExtension& extension, const fileprovider::Item& item,
                           const std::filesystem::path& contents, std::stop_token stop) {
    std::error_code failed;
    const auto size = std::filesystem::file_size(contents, failed);
    if (failed || !item.documentSize() || static_cast<uint64_t>(*item.documentSize()) != size) return false;
    auto fetched = extension.fetchContents(item.itemIdentifier(), stop);
    std::ifstream phone(fetched.file.path(), std::ios::binary), local(contents, std::ios::binary);
    return std::equal(std::istreambuf_iterator<char>(phone), std::istreambuf_iterator<char>(),
                      std::istreambuf_iterator<char>(local), std::istreambuf_iterator<char>());
}

// Takes the outcome of an upload into metadata_. An inode of 0 means no node stands for the file
// yet, and a conflict means the node keeps standing for the phone's file; in both cases the item
// is added to the folder under its own name. Otherwise the inode is bound to the item, so programs
// holding it go on with the same file.
void MountCore::landed(uint64_t ino, const WriteBack::Target& target, const WriteBack::Sent& sent) {
    if (!sent.item) return;
    if (!ino) {
        // A file an earlier run left, sent now: shown in its folder at once, so a program that
        // looks for it finds it instead of making another.
        const auto folder = metadata_.find(target.drive, target.parent);
        if (!folder) return;
        metadata_.add(folder, sent.item);
        if (forgetName_) forgetName_(folder, sent.name);
        return;
    }
    const auto child = metadata_.child(ino);
    if (!child) return;
    if (sent.conflict) {
        // The inode stays the phone's file; the copy is a new item of the folder.
        metadata_.add(child->parent, sent.item);
        if (forgetName_) forgetName_(child->parent, sent.name);
        return;
    }
    metadata_.bind(ino, sent.item);
    bool timed;
    {
        std::lock_guard lock(mutex_);
        // Erasing tells whether setModified gave the staged copy a time, and makes sure that it is
        // carried over to one upload only.
        timed = timedStaged_.erase(ino) > 0;
    }
    // The time a program gave the copy (cp -p, rsync -t) now belongs to the phone's version.
    if (timed) {
        if (auto local = writeBack_.stat(ino))
            times_.set(target.drive, sent.item->itemIdentifier(), sent.item->itemVersion().contentVersion,
                       local->modified);
    }
    // The phone may have given another name ("report 2.pdf", the name was taken): the kernel
    // still has the asked-for one on this inode and must look it up again.
    if (target.identifier.empty() && sent.name != target.name && forgetName_) forgetName_(child->parent, target.name);
}

// Makes the file here without asking the phone; the upload comes later from writeBack_. The node
// must exist before staging because targetFor reads folder and name from it, so a failed staging
// takes the name out again.
void MountCore::create(uint64_t parent, const std::string& name, CreateReply reply) {
    if (const int error = nameError(parent, name, true)) return reply({}, {}, error);
    if (!metadata_.node(parent)) return reply({}, {}, ENOENT);
    if (!writableFolder(parent)) return reply({}, {}, EROFS);
    const auto ino = metadata_.addLocal(parent, name);
    if (!ino) return reply({}, {}, ENOENT);
    auto staged = writeBack_.create(ino, targetFor(ino));
    if (!staged) {
        metadata_.remove(parent, name);
        return reply({}, {}, EIO);
    }
    auto node = metadata_.node(ino);
    if (!node) {
        // Removed in the meantime by another caller.
        release(staged);
        return reply({}, {}, ENOENT);
    }
    reply(*node, {nullptr, false, std::move(staged)}, 0);
}

// Gets a writable staged copy in one of three ways: joining one that exists, starting an empty one
// when truncating, which needs no download, or copying the phone's current contents. For the last,
// the pool job refreshes the record, open pins the contents, read waits for all of them, and only
// then is the copy staged.
void MountCore::openForWriting(uint64_t ino, bool truncate, std::stop_token cancel, OpenReply reply) {
    const auto node = metadata_.node(ino);
    if (!node) return reply({}, ENOENT);
    if (node->folder) return reply({}, EISDIR);
    if (!node->writable) return reply({}, EROFS);
    if (auto staged = writeBack_.join(ino, true, truncate)) return reply({nullptr, false, std::move(staged)}, 0);
    if (truncate) {
        auto staged = writeBack_.stage(ino, targetFor(ino), {});
        return reply({nullptr, false, std::move(staged)}, staged ? 0 : EIO);
    }
    // The copy starts from the phone's current contents, and names that version as the one it
    // is based on: a listing may be a poll old, and an edit of the newest bytes is no conflict.
    pool_.submit(CallPool::Lane::content, [this, ino, cancel, reply = std::move(reply)](std::stop_token stop) {
        if (const auto place = metadata_.place(ino)) {
            try {
                const MetadataCache::Reading reading(metadata_);
                if (auto current = extension(place->drive).item(place->identifier, stop))
                    metadata_.update(ino, *current, &reading);
            } catch (...) {
                // Away or refused: the copy starts from what is kept here, if anything.
            }
        }
        open(ino, cancel, [this, ino, cancel, reply](OpenFile file, int error) {
            if (error) return reply({}, error);
            // A writer staged a copy meanwhile: theirs is the file.
            if (file.staged) {
                if (auto staged = writeBack_.join(ino, true, false))
                    return reply({nullptr, false, std::move(staged)}, 0);
                // The staged copy that open found was gone before it could be joined for writing,
                // so the caller is told to try again.
                return reply({}, EAGAIN);
            }
            // The copy needs every byte, not just the first ones an open waits for.
            auto pin = file.pin;
            read(pin, 0, pin->size(), cancel, [this, ino, pin, reply](int error) {
                if (error) return reply({}, error);
                // targetFor is asked only now, after the record was refreshed, so the base version
                // reflects that refresh. sendStaged later compares it with the phone's to detect a
                // conflict.
                auto staged = writeBack_.stage(ino, targetFor(ino), pin->path());
                reply({nullptr, false, staged}, staged ? 0 : EIO);
            });
        });
    });
}

void MountCore::flush(const std::shared_ptr<WriteBack::Handle>& staged, bool close, Done done) {
    writeBack_.flush(staged, close, std::move(done));
}

void MountCore::release(const std::shared_ptr<WriteBack::Handle>& staged) {
    writeBack_.release(staged);
}

ssize_t MountCore::write(WriteBack::Handle& staged, const char* data, size_t size, off_t offset) {
    return writeBack_.write(staged, data, size, offset);
}

int MountCore::truncate(WriteBack::Handle& staged, off_t size) {
    return writeBack_.truncate(staged, size);
}

int MountCore::readDescriptor(WriteBack::Handle& staged) {
    return writeBack_.readDescriptor(staged);
}

// Sends what an earlier run left staged. The drives are listed first because sendStaged looks in
// metadata_ for an upload that had already landed. Listings run side by side, but the waits follow
// one another at up to 60 seconds each, so three silent drives can hold the caller for three
// minutes. The shared promise stays valid for a listing that ends after its wait was given up.
std::size_t MountCore::recover() {
    if (!writeBack_.anyRecords()) return 0;
    std::vector<std::future<void>> listed;
    for (const auto& drive : metadata_.driveIds()) {
        auto done = std::make_shared<std::promise<void>>();
        listed.push_back(done->get_future());
        listWorkingSet(drive, [done](int) { done->set_value(); });
    }
    // A drive that can't be listed now gets its files sent all the same; they show at its next
    // listing.
    for (auto& waited : listed)
        waited.wait_for(std::chrono::seconds(60));
    return writeBack_.recover();
}

void MountCore::retryFailed(std::function<void()> done) {
    writeBack_.retryFailed(std::move(done));
}

// The phone is not told of the time. For a staged copy it is set there and noted in timedStaged_,
// so that landed can tie it to the uploaded version; for other files it is stored with the current
// content version, for overlay to find. A folder's time is ignored without an error.
void MountCore::setModified(uint64_t ino, std::chrono::system_clock::time_point time, NodeReply reply) {
    const auto entry = metadata_.entry(ino);
    if (!entry) return reply({}, ENOENT);
    if (!entry->info.folder) {
        if (writeBack_.setModified(ino, time)) {
            std::lock_guard lock(mutex_);
            timedStaged_.insert(ino);
        } else if (!entry->place.drive.empty() && !entry->info.contentVersion.empty()) {
            times_.set(entry->place.drive, entry->place.identifier, entry->info.contentVersion, time);
        }
    }
    getattr(ino, std::move(reply));
}

// Cutting a 10-byte file to 5 stages all its contents first, while a size of 0 starts from an
// empty copy. The handle is released on each path, and after a flush only in its callback, since
// the flush still needs it.
void MountCore::truncate(uint64_t ino, int64_t size, NodeReply reply) {
    openForWriting(ino, size == 0, {}, [this, ino, size, reply = std::move(reply)](OpenFile file, int error) {
        if (error) return reply({}, error);
        auto staged = file.staged;
        if (const int failed = writeBack_.truncate(*staged, size); failed) {
            release(staged);
            return reply({}, failed);
        }
        flush(staged, true, [this, ino, staged, reply](int error) {
            release(staged);
            if (error) return reply({}, error);
            getattr(ino, reply);
        });
    });
}

// The lookup comes first so that an existing name gives EEXIST; only ENOENT lets the folder be
// made, and other errors are passed on, as they leave open whether the name exists.
void MountCore::mkdir(uint64_t parent, const std::string& name, NodeReply reply) {
    if (const int error = nameError(parent, name, true)) return reply({}, error);
    if (!writableFolder(parent)) return reply({}, EROFS);
    lookup(parent, name, [this, parent, name, reply = std::move(reply)](const NodeInfo&, int error) {
        if (!error) return reply({}, EEXIST);
        if (error != ENOENT) return reply({}, error);
        pool_.submit(CallPool::Lane::metadata, [this, parent, name, reply](std::stop_token stop) {
            // Looked up again because the parent may have gone while the job waited for a thread.
            const auto place = metadata_.place(parent);
            if (!place) return reply({}, ENOENT);
            try {
                auto item =
                    std::make_shared<host::TemplateItem>(place->identifier, name, platform::ContentType::folder());
                auto created =
                    extension(place->drive).createItem(item, std::nullopt, fileprovider::noCreateOptions, stop);
                succeeded();
                reply(metadata_.add(parent, created.item), 0);
            } catch (...) {
                reply({}, errnoFor(std::current_exception(), "Creating folder " + name));
            }
        });
    });
}

// A file that exists only here is dropped at once, without the phone. One on the phone is deleted
// there from a pool job.
void MountCore::unlink(uint64_t parent, const std::string& name, Done done) {
    if (!writableFolder(parent)) return done(EROFS);
    lookup(parent, name, [this, parent, name, done = std::move(done)](const NodeInfo& node, int error) {
        if (error) return done(error);
        if (node.folder) return done(EISDIR);
        const auto child = metadata_.child(node.ino);
        if (child && child->local) {
            // Not on the phone yet: an upload under way is undone when it ends.
            metadata_.remove(parent, name);
            writeBack_.removed(node.ino);
            return done(0);
        }
        pool_.submit(CallPool::Lane::metadata, [this, parent, name, ino = node.ino, done](std::stop_token stop) {
            const auto place = metadata_.place(ino);
            if (!place) return done(ENOENT);
            // Before the phone is asked, so an upload ending meanwhile cannot bring the file back.
            writeBack_.removed(ino);
            try {
                extension(place->drive).deleteItem(place->identifier, stop);
                succeeded();
            } catch (...) {
                return done(errnoFor(std::current_exception(), "Removing " + place->drive + ":" + place->identifier));
            }
            // The name goes only after the phone has deleted the item, so a refused deletion
            // leaves the file listed.
            metadata_.remove(parent, name);
            done(0);
        });
    });
}

void MountCore::rmdir(uint64_t parent, const std::string& name, Done done) {
    if (!writableFolder(parent)) return done(EROFS);
    lookup(parent, name, [this, parent, name, done = std::move(done)](const NodeInfo& node, int error) {
        if (error) return done(error);
        if (!node.folder) return done(ENOTDIR);
        pool_.submit(CallPool::Lane::metadata, [this, parent, name, ino = node.ino, done](std::stop_token stop) {
            const auto place = metadata_.place(ino);
            if (!place) return done(ENOENT);
            try {
                // The extension deletes recursively: only a folder the phone says is empty goes.
                auto extension = this->extension(place->drive);
                const MetadataCache::Reading reading(metadata_);
                // Asked of the phone now, whatever the cached listing says, as it may be out of
                // date. The fill keeps files that exist only here, so a folder with an upload
                // still pending also counts as not empty.
                metadata_.fillFolder(ino, extension.enumerateItems(place->identifier, stop), &reading);
                const auto entries = metadata_.listing(ino, true);
                if (!entries || !entries->empty()) return done(ENOTEMPTY);
                extension.deleteItem(place->identifier, stop);
                succeeded();
            } catch (...) {
                return done(
                    errnoFor(std::current_exception(), "Removing folder " + place->drive + ":" + place->identifier));
            }
            metadata_.remove(parent, name);
            done(0);
        });
    });
}

// Gives a private file with the newest contents of an inode: the staged copy if there is one, as
// it may hold edits the phone lacks, and the phone's bytes otherwise. The counter, taken under the
// lock, gives each call its own name (.copy-0, .copy-1), so renames running at once don't share a
// file.
host::TemporaryFile MountCore::bytesOf(uint64_t ino, std::stop_token stop) {
    std::filesystem::path path;
    {
        std::lock_guard lock(mutex_);
        path = settings_.cacheFolder / (".copy-" + std::to_string(nextCopy_++));
    }
    host::TemporaryFile copy(path);
    if (writeBack_.copy(ino, copy.path())) return copy;
    const auto place = metadata_.place(ino);
    if (!place) throw fileprovider::FileProviderError::fileProvider(fileprovider::FileProviderError::noSuchItem);
    auto fetched = extension(place->drive).fetchContents(place->identifier, stop);
    if (fetched.file.path().empty()) throw std::runtime_error("The drive gave no file for " + place->identifier + ".");
    fetched.file.moveTo(copy.path());
    return copy;
}

// Renames by copying: the bytes go to the phone under the new name, the inode moves to the new
// item, and the old item is deleted. It works only for files within one drive. EXDEV in the other
// cases is the usual sign for tools such as mv to copy and remove by themselves.
void MountCore::rename(uint64_t parent, const std::string& name, uint64_t newParent, const std::string& newName,
                       unsigned flags, Done done) {
    if (flags & RENAME_EXCHANGE) return done(EINVAL);
    // The old name is checked for its own length only, so a file whose path has become too long
    // can still be renamed to something shorter.
    int named = nameError(parent, name, false);
    if (!named) named = nameError(newParent, newName, true);
    if (named) return done(named);
    if (!writableFolder(parent) || !writableFolder(newParent)) return done(EROFS);
    const auto from = metadata_.place(parent), to = metadata_.place(newParent);
    if (!from || !to) return done(ENOENT);
    if (from->drive != to->drive) return done(EXDEV);
    lookup(parent, name, [=, this](const NodeInfo& source, int error) {
        if (error) return done(error);
        // The extension renames nothing: folders are copied and removed by the caller.
        if (source.folder) return done(EXDEV);
        lookup(newParent, newName, [=, this](const NodeInfo& target, int error) {
            const bool exists = error == 0;
            if (error && error != ENOENT) return done(error);
            // Both names lead to the same node, so there is nothing to do. Going on would delete
            // the item just written.
            if (exists && target.ino == source.ino) return done(0);
            if (exists && target.folder) return done(EISDIR);
            if (exists && (flags & RENAME_NOREPLACE)) return done(EEXIST);
            // Runs in the content lane because whole files are moved, which would hold up listings
            // in the metadata lane.
            pool_.submit(CallPool::Lane::content, [=, this](std::stop_token stop) {
                const auto sourceEntry = metadata_.entry(source.ino);
                if (!sourceEntry) return done(ENOENT);
                const auto* place = &sourceEntry->place;
                const auto* sourceChild = &*sourceEntry;
                try {
                    auto bytes = bytesOf(source.ino, stop);
                    auto extension = this->extension(place->drive);
                    std::shared_ptr<fileprovider::Item> result;
                    const auto targetChild = exists ? metadata_.entry(target.ino) : std::nullopt;
                    // A target already on the phone keeps its item and only gets new contents. One
                    // that exists only here has no item to change, so it is removed along with its
                    // pending upload, and the file is created under the new name.
                    if (exists && targetChild && !targetChild->local) {
                        auto item = metadata_.item(target.ino);
                        if (!item) item = extension.item(targetChild->place.identifier, stop);
                        result = extension.modifyItem(item, fileprovider::contentsField, bytes.path(), stop).item;
                    } else {
                        if (exists) {
                            metadata_.remove(newParent, newName);
                            writeBack_.removed(target.ino);
                        }
                        auto item = std::make_shared<host::TemplateItem>(to->identifier, newName, std::nullopt);
                        result = extension.createItem(item, bytes.path(), fileprovider::noCreateOptions, stop).item;
                    }
                    // Looked at again now: an upload of the source may have landed meanwhile.
                    // From the retarget on, one landing later deletes what it left itself.
                    const auto landed = metadata_.entry(source.ino);
                    const bool onPhone = landed ? !landed->local : !sourceChild->local;
                    const auto oldIdentifier = landed ? landed->place.identifier : place->identifier;
                    if (exists) writeBack_.removed(target.ino);
                    // The kernel gives the new name the source's inode; a staged copy follows it,
                    // so a writer that still holds the file writes to the new name.
                    metadata_.moveTo(source.ino, newParent, result);
                    // Comes after moveTo because targetFor reads the folder, name and identifier
                    // that moveTo has just set.
                    writeBack_.retarget(source.ino, targetFor(source.ino));
                    // The old item is deleted only when the new one exists on the phone, so a
                    // failed upload above leaves the source where it was.
                    if (onPhone) extension.deleteItem(oldIdentifier, stop);
                    succeeded();
                    // The file keeps its time, as on any disk (rsync -t sets it on a temporary
                    // name first); the phone gave the new item its own.
                    if (result)
                        times_.set(place->drive, result->itemIdentifier(), result->itemVersion().contentVersion,
                                   source.modified);
                    {
                        std::lock_guard lock(mutex_);
                        timedStaged_.erase(source.ino);
                    }
                    writeBack_.settled(source.ino);
                    done(0);
                } catch (...) {
                    done(errnoFor(std::current_exception(), "Renaming " + name + " to " + newName));
                }
            });
        });
    });
}

} // namespace zinth::fuse
