#pragma once
// The write path's one home: every file written through the mount is a staged copy here from
// its first change until the phone holds the bytes or the user removed the file.
//
// - A staged file has one state, and `next` is the only place where it changes:
//     clean            what the phone holds (opened for writing, nothing changed yet)
//     dirty            changed since the last upload began
//     uploading        an upload took the changes
//     uploadingDirty   uploading, and changed again since it began
//     failed           the last upload failed; the changes are here only
//     removed          the user removed it: never sent, kept for the handles still open on it
// - Staged copies live in a folder of their own (under the state folder, never the content
//   cache) beside a journal: one small JSON record per file, written atomically before the state
//   it describes is relied on. A mount that starts finds the records and sends them again;
//   nothing is removed from the folder until the phone holds it or the user removed the file.
// - An upload reads the staged file itself; it never holds a lock a request waits on. A change
//   arriving while an upload reads the file starts a new generation of it (a copy, or an empty
//   file for a truncation): handles follow the newest generation on their next call.
// - A staged copy lives as long as a handle or the journal needs it, not as long as its name:
//   unlinked or renamed, it keeps taking writes until the last close.
//
// Lock order of the whole mount: a drive's refresh lock, then MountCore's mutex, then mutex_
// here, then one File's mutex. None of them is held while the relay is called or a caller's
// callback runs; a File's mutex is held across local work only (a new generation's copy, an
// fsync), and a record is written holding nothing but that file's journal lock.

#include "host/fuse/CallPool.hpp"
#include "host/fuse/MountState.hpp"

#include "fileprovider/Item.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace zinth::fuse {

class WriteBack {
  public:
    enum class State { clean, dirty, uploading, uploadingDirty, failed, removed };
    enum class Event { changed, uploadStarted, uploaded, uploadFailed, removed };
    // The one transition function; an event that does not apply leaves the state as it is.
    static State next(State state, Event event);
    static const char* name(State state);

    // Where a staged file's bytes go on the phone.
    struct Target {
        std::string drive;
        std::string parent;      // the folder's identifier
        std::string name;        // the name asked for
        std::string identifier;  // the phone's item; empty for a new file
        std::string baseVersion; // the phone's content version the copy started from
        std::string shownAs;     // the path in the mount, for status and the log
        // An earlier generation whose upload may have landed before the mount was killed: a
        // phone file holding its bytes is this file's own upload, to be replaced.
        std::filesystem::path sentBefore;
    };

    // What an upload left on the phone.
    struct Sent {
        std::string identifier;
        std::string version;
        std::string name;      // the name the phone gave it
        bool conflict = false; // the phone's file had changed: the bytes went up under `name`
        std::shared_ptr<fileprovider::Item> item;
    };

    class File;
    // One open descriptor of a staged file (shared by duplicated descriptors).
    class Handle {
      public:
        ~Handle();
        Handle(const Handle&) = delete;
        Handle& operator=(const Handle&) = delete;
        const std::shared_ptr<File>& file() const { return file_; }
        bool writer() const { return writer_; }

      private:
        friend class WriteBack;
        Handle(std::shared_ptr<File> file, bool writer) : file_(std::move(file)), writer_(writer) {}
        std::shared_ptr<File> file_;
        bool writer_;
        int fd_ = -1;
        uint64_t generation_ = 0;
        bool changed_ = false; // written through since its last flush
    };

    // Tells the person at the desktop: once per `subject` and `kind` (see DesktopNotices); an
    // empty summary says the subject is fine again.
    using Notice = std::function<void(const std::string& subject, const std::string& kind, const std::string& summary,
                                      const std::string& body)>;
    struct Settings {
        std::filesystem::path folder; // staged copies and the journal
        bool background = false;      // close returns once the bytes and their record are here
        std::size_t parallel = 4;     // background uploads at once
        Notice notice;                // failed uploads and conflicts; may be empty
    };
    // Sends `contents` to `target` (the host's conflict check included); throws what failed.
    using Send = std::function<Sent(uint64_t ino, const Target& target, const std::filesystem::path& contents,
                                    bool replace, std::stop_token stop)>;
    // Tells the rest of the mount what the phone now holds for `ino` (not for a removed file).
    using Landed = std::function<void(uint64_t ino, const Target& target, const Sent& sent)>;
    // Deletes the phone's item: an upload ended after the user removed the file.
    using Delete = std::function<void(const Target& target, std::stop_token stop)>;
    // The errno for a failure, logging it.
    using Failure = std::function<int(std::exception_ptr error, const std::string& what)>;
    using Log = std::function<void(const std::string&)>;
    using Done = std::function<void(int error)>;

    WriteBack(Settings settings, CallPool& pool, MountState& state, Send send, Landed landed, Delete remove,
              Failure failure, Log log);
    ~WriteBack();
    WriteBack(const WriteBack&) = delete;
    WriteBack& operator=(const WriteBack&) = delete;

    // Cancels the retry timer; the pool is shut down by its owner.
    void shutdown();

    // The staged file of `ino`, if any (a removed one is no longer the inode's).
    std::shared_ptr<File> find(uint64_t ino) const;
    // Whether anything is staged (or removed and still open): listings skip the overlay if not.
    bool any() const;
    // A new empty file, changed (created files go up even when nothing is written).
    std::shared_ptr<Handle> create(uint64_t ino, Target target);
    // Another handle on the staged file of `ino`; `truncate` empties it. Null when none is staged.
    std::shared_ptr<Handle> join(uint64_t ino, bool writer, bool truncate);
    // Stages `ino` from `source` (its current contents; empty path: an empty, changed file).
    // Returns a writer handle; another stager that came first wins and `source` is left alone.
    std::shared_ptr<Handle> stage(uint64_t ino, Target target, const std::filesystem::path& source);

    // I/O through a handle: they follow the newest generation. Return -errno on failure.
    ssize_t write(Handle& handle, const char* data, size_t size, off_t offset);
    int truncate(Handle& handle, off_t size);
    // A descriptor to read from (valid until the handle's next call).
    int readDescriptor(Handle& handle);
    // The staged size and modification time of `ino`, when it is staged.
    struct Stat {
        int64_t size = 0;
        std::chrono::system_clock::time_point modified;
    };
    std::optional<Stat> stat(uint64_t ino) const;
    // Sets the staged copy's modification time (a later write moves it on, as on any disk);
    // false when `ino` is not staged.
    bool setModified(uint64_t ino, std::chrono::system_clock::time_point time);
    // Copies the staged bytes of `ino` to `to`; false when it is not staged.
    bool copy(uint64_t ino, const std::filesystem::path& to) const;

    // close(): with changes through this handle (or, for the last writer, a failed upload), sends
    // the file and answers the upload's errno; an upload under way is waited for; else nothing.
    // fsync() (`close` false): the same, whether or not this handle changed anything. In the
    // background mode both answer once the record is written (an fsync: once the bytes and the
    // record are on the disk itself) and the upload follows from the queue.
    void flush(const std::shared_ptr<Handle>& handle, bool close, Done done);
    // The handle is gone (the kernel's release).
    void release(const std::shared_ptr<Handle>& handle);

    // The user removed the file: never sent from now on; what an upload under way sends is
    // deleted (Delete) once it ends. Open handles keep the copy until their last close.
    void removed(uint64_t ino);
    // The file now goes to `target` (a rename); the staged copy stays the inode's.
    void retarget(uint64_t ino, const Target& target);
    // The phone holds what `ino` became (a rename that copied the bytes there): nothing to send.
    void settled(uint64_t ino);

    // Sends every closed file that is not on the phone; `done` once all were tried.
    void retryFailed(std::function<void()> done);
    // Files of an earlier run found in the journal, sent now (in the background).
    std::size_t recover();
    bool anyRecords() const { return !records(settings_.folder).empty(); }

    // The records of the journal in `folder` (for `zinth unmount` and `zinth status`).
    static std::vector<nlohmann::json> records(const std::filesystem::path& folder);
    // Where a mount at `mountpoint` keeps its staged files.
    static std::filesystem::path folderFor(const std::filesystem::path& mountpoint);

  private:
    std::shared_ptr<File> newFile(uint64_t ino, Target target, bool changed);
    // The file becomes the inode's staged copy (what was staged for it before is removed).
    void adopt(const std::shared_ptr<File>& file);
    // The next four: the caller holds the file's mutex.
    std::shared_ptr<Handle> handleOn(const std::shared_ptr<File>& file, bool writer);
    void open(Handle& handle, File& file);
    int resize(File& file, std::unique_lock<std::mutex>& lock, off_t size);
    // A new generation of a file an upload reads: a copy (cut to `size` when given).
    int fork(File& file, std::optional<off_t> size);
    void removedFile(const std::shared_ptr<File>& file);
    // `durable`: on the disk itself before it returns (fsync).
    void writeRecord(File& file, bool durable = false);
    void dropRecord(File& file);
    // Sends the file now, on the calling pool thread; the errno.
    int upload(const std::shared_ptr<File>& file, std::stop_token stop);
    void queue(const std::shared_ptr<File>& file);
    void pump();
    void retryLater(const std::shared_ptr<File>& file);
    void retryTimer(std::stop_token stop);
    // Drops a file the phone holds and nobody writes.
    void settle(const std::shared_ptr<File>& file);

    Settings settings_;
    CallPool& pool_;
    MountState& state_;
    Send send_;
    Landed landed_;
    Delete delete_;
    Failure failure_;
    Log log_;

    mutable std::mutex mutex_;
    std::map<uint64_t, std::shared_ptr<File>> files_; // by inode (recovered files: by a key of their own)
    std::map<uint64_t, std::weak_ptr<File>> orphans_; // removed files that handles still hold
    uint64_t nextId_ = 0;
    uint64_t nextRecovered_ = 0;
    std::vector<std::shared_ptr<File>> waiting_; // background uploads not started yet
    std::size_t running_ = 0;
    // Background retries: when each file is due.
    std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<File>> retries_;
    std::condition_variable_any wake_;
    std::jthread timer_; // last: started once the rest is there
};

} // namespace zinth::fuse
