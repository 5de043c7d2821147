#pragma once
// The file system without the kernel: names, attributes and contents of every drive, answered
// from the metadata and content caches, and the one place where a file-system call becomes an
// extension call and is waited for.
//
// Every operation answers through its callback exactly once, with an errno value (0: success).
// The callback runs either at once on the calling thread (the caches knew) or later on a pool
// thread; the caller never waits. Failures of the extension become errno values through
// host::describe, the one table, except that a cancelled wait is EINTR (what an interrupted
// system call returns) where the table says ECANCELED.
//
// Listings: the first look at a drive lists its working set (a few relay calls for the whole
// drive); after that a folder whose listing is no longer fresh is listed on its own. A folder
// asked for while a working set is slow to come (a big drive takes seconds) is listed on its own
// once `folderPatience` has passed, or a full page of the working set has come (`firstPage`), so
// the first `ls` of a big phone does not wait for all of it; once the working set is known to be
// big (`bigWorkingSet`) the folders below those are listed ahead of the walk, and the working
// set's next page waits for them (they bring the same items). One listing of a folder (or
// working set of a drive) at a time: callers that need the same one wait for it together. A
// drive's root and its top-level folders need no relay, so they answer while the phone cannot
// be reached.
//
// Writing: WriteBack owns every staged copy (see there); this class tells it where a copy goes
// and sends it. A close that changed something returns the upload's errno (with `writeBack`:
// once the bytes and their record are in staging, and the upload follows in the background). An
// existing file whose phone copy changed since it was staged goes up under a free variant name
// instead of replacing it. Only items whose capabilities allow writing (folders: adding)
// change; the rest answer EROFS. Dot-named files, which the phone does not take, stay local for
// the life of the mount (editors' swap and temporary files).
//
// Refreshing: once a drive's working set is listed, its listings are trusted until a refresh
// (refreshDrive, run by the poller) replaces them with what changed since the anchor kept for
// the drive; an anchor the extension no longer knows means listing the whole drive again. So
// while the phone cannot be reached, names and attributes still answer from what was seen last.
// One refresh or working-set listing of a drive at a time.
//
// Logging: unexpected failures (EIO) are logged with their message each time; "signed out" once
// until a call succeeds again; a drive that cannot be reached once, and again when it is back.

#include "host/common/BlockingExtension.hpp"
#include "host/common/DomainExtensions.hpp"
#include "host/common/TemporaryFile.hpp"
#include "host/fuse/CallPool.hpp"
#include "host/fuse/ContentCache.hpp"
#include "host/fuse/DownloadReport.hpp"
#include "host/fuse/KeptListing.hpp"
#include "host/fuse/KeptTimes.hpp"
#include "host/fuse/MetadataCache.hpp"
#include "host/fuse/MountState.hpp"
#include "host/fuse/NodeInfo.hpp"
#include "host/fuse/WriteBack.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

namespace zinth::fuse {

class MountCore {
  public:
    struct Settings {
        std::chrono::seconds freshFor{10}; // zero: listings stay fresh until replaced
        uint64_t cacheLimit = 2ull << 30;
        std::filesystem::path cacheFolder;
        std::size_t metadataThreads = 8;
        std::size_t contentThreads = 8;
        // Where the state for `zinth status` is mirrored; empty: memory only.
        std::filesystem::path stateFile;
        // Staged files and their journal (WriteBack); empty: beside the cache folder.
        std::filesystem::path stagingFolder;
        bool writeBack = false; // close returns once the bytes are kept in staging
        // Modification times set by programs (KeptTimes); empty: kept for this mount only.
        std::filesystem::path timesFile;
        // What each drive showed (KeptListing), for a later mount while the phone is away; empty:
        // nothing kept.
        std::filesystem::path listingsFolder;
        // How long a folder waits for its drive's working set before it is listed on its own.
        std::chrono::milliseconds folderPatience{300};
        // Items of a working set beyond which patience ends at once (also when an earlier mount
        // saw that many).
        std::size_t bigWorkingSet = 9000;
        // Items of a working set from which on the folders asked for are listed on their own: a
        // full page of the relay's, and more may follow. Their subfolders are listed ahead only
        // once the working set is big.
        std::size_t firstPage = 5000;
        // How long a working set's next page waits at most for folders listed ahead (paused
        // working sets hold threads those listings need).
        std::chrono::milliseconds aheadPause{2000};
        WriteBack::Notice notice; // failed uploads and conflicts, for the desktop
    };
    using DriveList = std::function<std::vector<MetadataCache::Drive>()>;
    using Log = std::function<void(const std::string&)>;
    // The kernel must forget that `name` in `folder` is a file of ours (the phone gave it another).
    using ForgetName = std::function<void(uint64_t folder, const std::string& name)>;

    // Told of the items a listing brought: a folder's once its callers have their answer, a
    // working set's a batch at a time as they come.
    using Listed =
        std::function<void(const std::string& drive, const std::vector<std::shared_ptr<fileprovider::Item>>& items)>;

    using NodeReply = std::function<void(const NodeInfo&, int error)>;
    using ListReply = std::function<void(std::vector<DirEntry>, int error)>;
    using Done = std::function<void(int error)>;

    struct OpenFile {
        std::shared_ptr<ContentCache::Pin> pin;
        bool keepCache = false;                    // the kernel's pages of this inode hold these contents
        std::shared_ptr<WriteBack::Handle> staged; // instead of `pin`: the staged copy
    };
    using OpenReply = std::function<void(OpenFile, int error)>;

    MountCore(Settings settings, DriveList drives, host::DomainExtensions::Factory extensions, Log log);
    ~MountCore();

    // Cancels every wait and joins the pool; callbacks of cancelled work still run.
    void shutdown();
    // Set before the mount serves; the listener outlives the pool (shutdown first).
    void onListed(Listed listener) { listed_ = std::move(listener); }
    // Lists every drive's working set in the background.
    void prefetch();

    void lookup(uint64_t parent, const std::string& name, NodeReply reply);
    // The kernel took an entry of `ino` / forgot `count` of them (nodes live while it holds any).
    void remember(uint64_t ino) { metadata_.remember(ino); }
    void remember(const std::vector<uint64_t>& inos) { metadata_.remember(inos); }
    void forget(uint64_t ino, uint64_t count) { metadata_.forget(ino, count); }
    void getattr(uint64_t ino, NodeReply reply);
    void list(uint64_t folder, ListReply reply);
    // Reading only; answered once the download has begun. `cancel` abandons the wait (EINTR)
    // and, for the last waiter, the download.
    void open(uint64_t ino, std::stop_token cancel, OpenReply reply);
    // `done` once the bytes [offset, offset + size) of an open file's contents (up to its end)
    // can be read from its pin's file; `cancel` abandons the wait (EINTR).
    void read(const std::shared_ptr<ContentCache::Pin>& pin, uint64_t offset, uint64_t size, std::stop_token cancel,
              Done done);

    // A new file of `parent`, open for writing (one writer counted).
    using CreateReply = std::function<void(const NodeInfo&, OpenFile, int error)>;
    void create(uint64_t parent, const std::string& name, CreateReply reply);
    // An existing file open for writing (one writer counted); `truncate` starts it empty.
    void openForWriting(uint64_t ino, bool truncate, std::stop_token cancel, OpenReply reply);
    // close() (`close`) or fsync(): see WriteBack::flush.
    void flush(const std::shared_ptr<WriteBack::Handle>& staged, bool close, Done done);
    // A handle on a staged copy is gone.
    void release(const std::shared_ptr<WriteBack::Handle>& staged);
    // I/O on a staged copy's handle (the adapter's reads, writes and ftruncate).
    ssize_t write(WriteBack::Handle& staged, const char* data, size_t size, off_t offset);
    int truncate(WriteBack::Handle& staged, off_t size);
    int readDescriptor(WriteBack::Handle& staged);
    // Uploads again every closed file whose upload failed; `done` once all have been tried.
    void retryFailed(std::function<void()> done);
    // Sends what an earlier run left in the journal, once the drives' working sets are listed (so
    // each file lands in a listed folder and shows there); how many files. Blocks meanwhile.
    std::size_t recover();
    // A folder's entries as the kernel should see them (staged sizes shown); nothing when it was
    // never listed or, without `anyAge`, when its listing is no longer fresh.
    std::optional<std::vector<DirEntry>> entries(uint64_t folder, bool anyAge = true);
    // utimensat(2): a file's modification time, kept by the mount (folders' are dropped).
    void setModified(uint64_t ino, std::chrono::system_clock::time_point time, NodeReply reply);
    // truncate(2) of a file nobody has open.
    void truncate(uint64_t ino, int64_t size, NodeReply reply);
    void mkdir(uint64_t parent, const std::string& name, NodeReply reply);
    void unlink(uint64_t parent, const std::string& name, Done done);
    void rmdir(uint64_t parent, const std::string& name, Done done);
    // Files within one drive; folders and other drives are EXDEV (the caller copies).
    void rename(uint64_t parent, const std::string& name, uint64_t newParent, const std::string& newName,
                unsigned flags, Done done);

    // The trash's side (MountCoreTrash.cpp). A file of a drive moves out to this computer:
    // `keep` is handed a file with its bytes (on a pool thread; it takes them, or answers an
    // errno), then the phone deletes it. EXDEV for folders and for files larger than `limit`
    // (the caller then deletes for good, as it would across file systems).
    using Keep = std::function<int(const std::filesystem::path& bytes)>;
    void takeOut(uint64_t parent, const std::string& name, uint64_t limit, Keep keep, Done done);
    // The bytes of `contents` become a new file of `parent` on the phone, under `name` or, where
    // that is taken, a free variant of it (never over another file).
    void bringIn(uint64_t parent, const std::string& name, const std::filesystem::path& contents, Done done);
    // The kernel must forget what `name` in `folder` is (told from a thread of its own, after the
    // request that holds the folder is answered).
    void forget(uint64_t folder, const std::string& name);

    // The errno for a failure, logged as described above; `what` names the operation, `drive`
    // the drive it needed (for its reachability). `everyTime` false: an unexpected failure is
    // logged once until the drive answers again (for work that repeats by itself).
    int errnoFor(std::exception_ptr error, const std::string& what, const std::string& drive = {},
                 bool everyTime = true);
    // Whether the drive shows what an earlier mount kept, filled from it the first time: never
    // once it was listed, nor when nothing was kept.
    bool showKept(const std::string& drive);

    // Reads the drive list again; a drive whose demonstration mode changed is listed afresh on
    // its next refresh. What the root's listing changed.
    MetadataCache::Changed reloadDrives();
    // Brings the drive's listings up to date (see above) and drops contents whose version
    // changed; what the kernel must forget. Throws what the extension threw.
    MetadataCache::Changed refreshDrive(const std::string& drive, std::stop_token stop);

    struct DriveState {
        std::string id;
        std::string name;
        bool reachable = true;
        std::optional<std::chrono::system_clock::time_point> refreshed; // last listing or refresh
    };
    // In the order of their ids; `state()` shows the same to `zinth status`.
    std::vector<DriveState> driveStates() const;

    host::BlockingExtension extension(const std::string& drive);

    // Set before the kernel sends requests.
    void setForgetName(ForgetName forget) { forgetName_ = std::move(forget); }

    MetadataCache& metadata() { return metadata_; }
    MountState& state() { return state_; }
    ContentCache& content() { return content_; }
    const Settings& settings() const { return settings_; }

  private:
    // Where a staged copy of `ino` goes on the phone, as the metadata says now.
    WriteBack::Target targetFor(uint64_t ino);
    // WriteBack's sender: the host's conflict check, then the extension's create or modify.
    WriteBack::Sent sendStaged(const WriteBack::Target& target, const std::filesystem::path& contents, bool replace,
                               std::stop_token stop);
    void landed(uint64_t ino, const WriteBack::Target& target, const WriteBack::Sent& sent);
    // Whether the phone's `item` holds exactly the bytes of `contents` (same size, then compared).
    // The phone's file listed under the target's folder and name, if the mount knows one.
    std::shared_ptr<fileprovider::Item> phoneFileNamed(const WriteBack::Target& target) const;
    bool holdsBytes(host::BlockingExtension& extension, const fileprovider::Item& item,
                    const std::filesystem::path& contents, std::stop_token stop);
    // Sizes and times of staged copies over what the phone said.
    void overlay(NodeInfo& node);
    void overlay(std::vector<DirEntry>& entries);
    bool writableFolder(uint64_t folder);
    // The bytes of a file to copy elsewhere: its local copy, or its contents from the phone.
    host::TemporaryFile bytesOf(uint64_t ino, std::stop_token stop);

    // ENAMETOOLONG for a name over NAME_MAX bytes, or (`made`: a name about to be made) one
    // that makes the path in the mount PATH_MAX or longer; else 0.
    int nameError(uint64_t parent, const std::string& name, bool made) const;
    void reloadDrivesIfStale();
    void ensureListed(uint64_t folder, Done done);
    void listWorkingSet(const std::string& drive, Done done);
    // Waits until `folderPatience` after the drive's working set began, then lists on its own
    // each folder asked for meanwhile.
    void beImpatient(const std::string& drive, std::stop_token stop);
    // Folders asked for while `drive`'s working set comes are listed on their own from now on.
    void hurry(const std::string& drive);
    // A first page of the working set came: the folders asked for are listed on their own.
    void listWaited(const std::string& drive);
    // Lists the whole drive now and keeps the anchor taken just before; the caller holds the
    // drive's refresh lock. The listing's items are handed to the `onListed` listener as they come.
    MetadataCache::Changed takeWorkingSet(const std::string& drive, std::stop_token stop);
    std::shared_ptr<std::mutex> refreshLock(const std::string& drive);
    void listFolder(uint64_t folder, Done done);
    // Lists `folders` (a working set gave them only in part) a few at a time in the background,
    // so that a walk of the drive finds them listed instead of waiting for each in turn.
    void listAhead(std::vector<uint64_t> folders);
    // The folder's subfolders, listed ahead while `drive`'s working set is still on its way.
    void listSubfoldersAhead(uint64_t folder, const std::string& drive);
    void listNextAhead();
    // Holds a working set's next page back while folders are listed ahead: those listings bring
    // the same items, and a walk waits on them, not on the working set.
    void waitForAhead(std::stop_token stop);
    // A call succeeded; with `drive`, that drive answered.
    void succeeded(const std::string& drive = {});
    void unreachable(const std::string& drive, const std::string& message);
    // Hands driveStates() to state_: after a drive was listed or refreshed, became unreachable
    // or reachable again, or the drive list changed. Called holding no lock of ours.
    void driveStateChanged();
    std::string label(const std::string& drive);

    Settings settings_;
    DriveList drives_;
    host::DomainExtensions extensions_;
    Log log_;
    Listed listed_;
    ForgetName forgetName_;
    MountState state_;      // before pool_: its threads report here until joined
    std::mutex publishing_; // driveStateChanged, one at a time; before mutex_
    CallPool pool_;
    MetadataCache metadata_;
    ContentCache content_;
    WriteBack writeBack_;
    KeptTimes times_;
    KeptListing kept_;
    DownloadReport downloadReport_{content_, state_};

    struct DriveRecord {
        std::string name;
        bool demonstration = false;
        bool shown = false;
        std::optional<fileprovider::SyncAnchor> anchor;
        bool reachable = true;
        std::optional<std::chrono::system_clock::time_point> refreshed;
        std::shared_ptr<std::mutex> refreshing = std::make_shared<std::mutex>();
    };

    // Lock order: a drive's `refreshing`, then mutex_; mutex_ is never held while calling back or
    // calling out.
    mutable std::mutex mutex_;
    std::map<std::string, DriveRecord> driveRecords_;
    std::set<std::string> workingSetsListed_;
    // Drives shown from what an earlier mount kept, since the phone did not answer.
    std::set<std::string> shownFromKept_;
    bool listingsKept_ = false;
    std::map<std::string, std::vector<Done>> workingSetWaiters_;
    // Drives whose working set is being listed: the folders asked for meanwhile, until patience
    // runs out (`impatient`: from then on each is listed on its own at once, and the folders
    // below it ahead of a walk).
    struct Coming {
        std::chrono::steady_clock::time_point started;
        std::vector<std::pair<uint64_t, Done>> folders;
        bool waiting = false; // beImpatient is on its way
        bool impatient = false;
        bool paged = false;          // a first page came: folders asked for are listed at once
        std::vector<uint64_t> early; // listed so, before `impatient`: their subfolders wait for it
    };
    std::map<std::string, Coming> coming_;
    std::map<std::string, bool> keptBig_; // drives whose kept listing has more than bigWorkingSet items
    std::condition_variable_any comingEnded_;
    std::map<uint64_t, std::vector<Done>> folderWaiters_;
    std::deque<uint64_t> ahead_;
    std::size_t aheadRunning_ = 0;
    std::condition_variable_any aheadIdle_; // nothing is listed ahead any more
    std::set<std::string> loggedOnce_;
    std::set<uint64_t> timedStaged_; // staged files given a time: kept once they land
    uint64_t nextCopy_ = 0;
};

} // namespace zinth::fuse
