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
// drive); after that a folder whose listing is no longer fresh is listed on its own. One
// listing of a folder (or working set of a drive) at a time: callers that need the same one
// wait for it together. A drive's root and its top-level folders need no relay, so they answer
// while the phone cannot be reached.
//
// Logging: unexpected failures (EIO) are logged with their message each time; "signed out" and
// "cannot be reached" once until a call succeeds again.

#include "host/common/BlockingExtension.hpp"
#include "host/common/DomainExtensions.hpp"
#include "host/fuse/CallPool.hpp"
#include "host/fuse/ContentCache.hpp"
#include "host/fuse/MetadataCache.hpp"
#include "host/fuse/NodeInfo.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace zinth::fuse {

class MountCore {
public:
    struct Settings {
        std::chrono::seconds freshFor{10};  // zero: listings stay fresh until replaced
        uint64_t cacheLimit = 2ull << 30;
        std::filesystem::path cacheFolder;
        std::size_t metadataThreads = 8;
        std::size_t contentThreads = 8;
        // A top whose working-set share reaches this many items may have been cut short by the
        // relay (its largest recursive page): its folders are listed one by one instead.
        std::size_t workingSetPage = 5000;
    };
    using DriveList = std::function<std::vector<MetadataCache::Drive>()>;
    using Log = std::function<void(const std::string&)>;

    using NodeReply = std::function<void(const NodeInfo&, int error)>;
    using ListReply = std::function<void(const std::vector<DirEntry>&, int error)>;
    struct OpenFile {
        std::shared_ptr<ContentCache::Pin> pin;
        bool keepCache = false;  // the kernel's pages of this inode hold these contents
    };
    using OpenReply = std::function<void(OpenFile, int error)>;

    MountCore(Settings settings, DriveList drives, host::DomainExtensions::Factory extensions, Log log);
    ~MountCore();

    // Cancels every wait and joins the pool; callbacks of cancelled work still run.
    void shutdown();
    // Lists every drive's working set in the background.
    void prefetch();

    void lookup(uint64_t parent, const std::string& name, NodeReply reply);
    void getattr(uint64_t ino, NodeReply reply);
    void list(uint64_t folder, ListReply reply);
    // Reading only; `cancel` abandons the wait (EINTR) and, for the last waiter, the download.
    void open(uint64_t ino, std::stop_token cancel, OpenReply reply);

    // The errno for a failure, logged as described above; `what` names the operation.
    int errnoFor(std::exception_ptr error, const std::string& what);

    MetadataCache& metadata() { return metadata_; }
    ContentCache& content() { return content_; }
    const Settings& settings() const { return settings_; }

private:
    using Done = std::function<void(int error)>;

    void reloadDrivesIfStale();
    void ensureListed(uint64_t folder, Done done);
    void listWorkingSet(const std::string& drive, Done done);
    void listFolder(uint64_t folder, Done done);
    host::BlockingExtension extension(const std::string& drive);
    void succeeded();

    Settings settings_;
    DriveList drives_;
    host::DomainExtensions extensions_;
    Log log_;
    CallPool pool_;
    MetadataCache metadata_;
    ContentCache content_;

    // Lock order: mutex_ only; never held while calling back or calling out.
    std::mutex mutex_;
    std::map<std::string, std::string> driveNames_;
    std::set<std::string> workingSetsListed_;
    std::map<std::string, std::vector<Done>> workingSetWaiters_;
    std::map<uint64_t, std::vector<Done>> folderWaiters_;
    std::set<std::string> loggedOnce_;
};

} // namespace zinth::fuse
