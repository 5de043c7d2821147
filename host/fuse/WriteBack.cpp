#include "host/fuse/WriteBack.hpp"

#include "host/common/HostError.hpp"

#include "platform/Crypto.hpp"
#include "platform/Files.hpp"

#include "platform/FileDescriptor.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace zinth::fuse {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class WriteBack::File {
  public:
    uint64_t key = 0; // the inode, or a key of its own for a file recovered from the journal
    uint64_t ino = 0; // 0: recovered, no inode of this mount
    uint64_t id = 0;  // names its files in the folder
    std::mutex mutex; // guards everything below
    std::condition_variable writesDone;
    State state = State::clean;
    Target target;
    uint64_t retargets = 0; // the target changed this many times
    int writers = 0;
    uint64_t generation = 0;
    fs::path path;                  // the newest generation
    std::optional<uint64_t> frozen; // the generation an upload reads
    int inflight = 0;               // writes under way to `path`
    bool closed = false;            // its changes were closed or synced at least once
    bool recorded = false;          // a record of it is in the journal
    bool queued = false;            // waits for a background upload
    bool unsentClose = false;       // a writer closed with changes while another held it
    int attempts = 0;
    std::string lastError;
    std::vector<Done> waiters; // flushes waiting for the upload under way
    bool discard = false;      // the phone holds it, or it was removed: its files go with it
    bool rewritten = false;    // a new generation the journal does not name yet
    std::mutex serial;         // one upload at a time; held by pool threads only
    std::mutex recording;      // one journal write at a time; local I/O only

    bool localOnly() const { return target.identifier.empty() && target.name.starts_with('.'); }
    bool uploading() const { return state == State::uploading || state == State::uploadingDirty; }
    bool needsSending() const { return state == State::dirty || state == State::failed; }

    ~File() {
        std::error_code ignored;
        if (discard) fs::remove(path, ignored);
        if (discard && !target.sentBefore.empty()) fs::remove(target.sentBefore, ignored);
    }
};

WriteBack::State WriteBack::next(State state, Event event) {
    switch (event) {
    case Event::removed:
        return State::removed;
    case Event::changed:
        switch (state) {
        case State::clean:
        case State::failed:
            return State::dirty;
        case State::uploading:
            return State::uploadingDirty;
        default:
            return state;
        }
    case Event::uploadStarted:
        return state == State::dirty || state == State::failed ? State::uploading : state;
    case Event::uploaded:
        switch (state) {
        case State::uploading:
        case State::dirty: // the bytes reached the phone another way (a rename copies them)
        case State::failed:
            return State::clean;
        case State::uploadingDirty:
            return State::dirty;
        default:
            return state;
        }
    case Event::uploadFailed:
        return state == State::uploading || state == State::uploadingDirty ? State::failed : state;
    }
    return state;
}

const char* WriteBack::name(State state) {
    switch (state) {
    case State::clean:
        return "clean";
    case State::dirty:
        return "dirty";
    case State::uploading:
        return "uploading";
    case State::uploadingDirty:
        return "uploading-dirty";
    case State::failed:
        return "failed";
    case State::removed:
        return "removed";
    }
    return "?";
}

WriteBack::Handle::~Handle() {
    if (fd_ >= 0) ::close(fd_);
}

WriteBack::WriteBack(Settings settings, CallPool& pool, MountState& state, Send send, Landed landed, Delete remove,
                     Failure failure, Log log)
    : settings_(std::move(settings)), pool_(pool), state_(state), send_(std::move(send)), landed_(std::move(landed)),
      delete_(std::move(remove)), failure_(std::move(failure)), log_(std::move(log)) {
    platform::files::createDirectories(settings_.folder);
    // Files of an earlier run: those the journal names wait for recover(); the rest were on the
    // phone already, or never meant to leave (dot-named files live for one mount).
    std::set<std::string> kept;
    for (const auto& record : records(settings_.folder)) {
        kept.insert(record.value("file", std::string()));
        kept.insert(record.value("sent_before", std::string()));
        nextId_ = std::max<uint64_t>(nextId_, record.value("id", uint64_t{0}) + 1);
    }
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(settings_.folder, ignored)) {
        const auto name = entry.path().filename().string();
        if (name.ends_with(".json") || kept.count(name)) continue;
        fs::remove(entry.path(), ignored);
    }
    timer_ = std::jthread([this](std::stop_token stop) { retryTimer(stop); });
}

WriteBack::~WriteBack() {
    shutdown();
}

void WriteBack::shutdown() {
    timer_.request_stop();
    wake_.notify_all();
    if (timer_.joinable() && timer_.get_id() != std::this_thread::get_id()) timer_.join();
}

fs::path WriteBack::folderFor(const fs::path& mountpoint) {
    return platform::files::stateDirectory() / "staging" /
           platform::crypto::hex(platform::crypto::sha256(mountpoint.lexically_normal().string())).substr(0, 16);
}

std::vector<nlohmann::json> WriteBack::records(const fs::path& folder) {
    std::vector<nlohmann::json> found;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) {
        const auto name = entry.path().filename().string();
        if (!name.ends_with(".json") || name.starts_with('.')) continue;
        auto text = platform::files::readFile(entry.path());
        if (!text) continue;
        auto record = nlohmann::json::parse(*text, nullptr, false);
        if (record.is_object() && record.contains("file") && record.contains("drive"))
            found.push_back(std::move(record));
    }
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.value("id", uint64_t{0}) < b.value("id", uint64_t{0}); });
    return found;
}

// ---- staging

std::shared_ptr<WriteBack::File> WriteBack::find(uint64_t ino) const {
    std::lock_guard lock(mutex_);
    auto it = files_.find(ino);
    return it == files_.end() ? nullptr : it->second;
}

bool WriteBack::any() const {
    std::lock_guard lock(mutex_);
    return !files_.empty() || !orphans_.empty();
}

std::shared_ptr<WriteBack::File> WriteBack::newFile(uint64_t ino, Target target, bool changed) {
    auto file = std::make_shared<File>();
    file->key = file->ino = ino;
    file->target = std::move(target);
    file->state = changed ? State::dirty : State::clean;
    std::lock_guard lock(mutex_);
    file->id = nextId_++;
    file->path = settings_.folder / (std::to_string(file->id) + ".0");
    return file;
}

namespace {

bool createEmpty(const fs::path& path) {
    return platform::FileDescriptor(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600))
        .closeReportingFailure();
}

} // namespace

void WriteBack::adopt(const std::shared_ptr<File>& file) {
    std::shared_ptr<File> replaced;
    {
        std::lock_guard lock(mutex_);
        auto& slot = files_[file->key];
        replaced = std::exchange(slot, file);
    }
    // A name created again over a staged file that nobody holds: the old copy is history.
    if (replaced) removedFile(replaced);
}

std::shared_ptr<WriteBack::Handle> WriteBack::create(uint64_t ino, Target target) {
    auto file = newFile(ino, std::move(target), true);
    if (!createEmpty(file->path)) return nullptr;
    std::shared_ptr<Handle> handle;
    {
        std::lock_guard lock(file->mutex);
        handle = handleOn(file, true);
    }
    if (!handle) {
        file->discard = true;
        return nullptr;
    }
    adopt(file);
    writeRecord(*file);
    return handle;
}

std::shared_ptr<WriteBack::Handle> WriteBack::join(uint64_t ino, bool writer, bool truncate) {
    auto file = find(ino);
    if (!file) return nullptr;
    std::shared_ptr<Handle> handle;
    {
        std::unique_lock lock(file->mutex);
        if (file->discard || file->state == State::removed) return nullptr;
        if (truncate) {
            if (resize(*file, lock, 0) != 0) return nullptr;
            file->state = next(file->state, Event::changed);
        }
        handle = handleOn(file, writer);
    }
    if (truncate) writeRecord(*file);
    return handle;
}

std::shared_ptr<WriteBack::Handle> WriteBack::stage(uint64_t ino, Target target, const fs::path& source) {
    if (auto joined = join(ino, true, source.empty())) return joined;
    auto file = newFile(ino, std::move(target), source.empty());
    std::error_code failed;
    if (source.empty() ? !createEmpty(file->path)
                       : !fs::copy_file(source, file->path, fs::copy_options::overwrite_existing, failed)) {
        log_("Copying for writing: " + (failed ? failed.message() : std::string(std::strerror(errno))));
        file->discard = true;
        return nullptr;
    }
    std::shared_ptr<Handle> handle;
    {
        std::lock_guard lock(file->mutex);
        handle = handleOn(file, true);
    }
    if (!handle) {
        file->discard = true;
        return nullptr;
    }
    bool lost = false;
    {
        std::lock_guard lock(mutex_);
        auto& slot = files_[ino];
        if (slot)
            lost = true;
        else
            slot = file;
    }
    if (lost) {
        // Another opener staged it meanwhile: its copy is the file.
        file->discard = true;
        return join(ino, true, source.empty());
    }
    if (source.empty()) writeRecord(*file);
    return handle;
}

void WriteBack::open(Handle& handle, File& file) {
    if (handle.fd_ >= 0) ::close(handle.fd_);
    handle.fd_ = ::open(file.path.c_str(), (handle.writer_ ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    handle.generation_ = file.generation;
}

std::shared_ptr<WriteBack::Handle> WriteBack::handleOn(const std::shared_ptr<File>& file, bool writer) {
    auto handle = std::shared_ptr<Handle>(new Handle(file, writer));
    open(*handle, *file);
    if (handle->fd_ < 0) return nullptr;
    if (writer) ++file->writers;
    return handle;
}

int WriteBack::resize(File& file, std::unique_lock<std::mutex>& lock, off_t size) {
    if (file.frozen && *file.frozen == file.generation) return fork(file, size);
    file.writesDone.wait(lock, [&] { return file.inflight == 0; });
    return ::truncate(file.path.c_str(), size) == 0 ? 0 : errno;
}

int WriteBack::fork(File& file, std::optional<off_t> size) {
    // An upload reads the newest generation: changes go to a new one. A truncation to nothing
    // needs no copy.
    const auto path = settings_.folder / (std::to_string(file.id) + "." + std::to_string(file.generation + 1));
    std::error_code failed;
    if (size && *size == 0) {
        if (!createEmpty(path)) return errno ? errno : EIO;
    } else if (!fs::copy_file(file.path, path, fs::copy_options::overwrite_existing, failed)) {
        return failed.value() ? failed.value() : EIO;
    }
    if (size && *size != 0 && ::truncate(path.c_str(), *size) != 0) return errno;
    // The generation the upload reads goes once the upload ends.
    file.path = path;
    ++file.generation;
    file.rewritten = true;
    return 0;
}

// ---- I/O through handles

ssize_t WriteBack::write(Handle& handle, const char* data, size_t size, off_t offset) {
    auto& file = *handle.file_;
    bool record;
    {
        std::lock_guard lock(file.mutex);
        if (file.frozen && *file.frozen == file.generation) {
            if (int error = fork(file, std::nullopt); error) return -error;
        }
        if (handle.generation_ != file.generation) open(handle, file);
        ++file.inflight;
    }
    size_t done = 0;
    int error = 0;
    while (done < size) {
        const auto wrote = ::pwrite(handle.fd_, data + done, size - done, offset + static_cast<off_t>(done));
        if (wrote < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        done += static_cast<size_t>(wrote);
    }
    {
        std::lock_guard lock(file.mutex);
        if (--file.inflight == 0) file.writesDone.notify_all();
        if (done > 0) {
            file.state = next(file.state, Event::changed);
            handle.changed_ = true;
        }
        record = file.rewritten || (done > 0 && !file.recorded);
    }
    if (record) writeRecord(file);
    if (error && done == 0) return -error;
    return static_cast<ssize_t>(done);
}

int WriteBack::truncate(Handle& handle, off_t size) {
    auto& file = *handle.file_;
    {
        std::unique_lock lock(file.mutex);
        if (int error = resize(file, lock, size); error) return error;
        if (handle.generation_ != file.generation) open(handle, file);
        file.state = next(file.state, Event::changed);
        handle.changed_ = true;
    }
    writeRecord(file);
    return 0;
}

int WriteBack::readDescriptor(Handle& handle) {
    auto& file = *handle.file_;
    std::lock_guard lock(file.mutex);
    if (handle.generation_ != file.generation) open(handle, file);
    return handle.fd_;
}

std::optional<WriteBack::Stat> WriteBack::stat(uint64_t ino) const {
    auto file = find(ino);
    if (!file) {
        // Removed, and still open somewhere: fstat() shows what the descriptors hold.
        std::lock_guard lock(mutex_);
        auto it = orphans_.find(ino);
        if (it != orphans_.end()) file = it->second.lock();
    }
    if (!file) return std::nullopt;
    fs::path path;
    {
        std::lock_guard lock(file->mutex);
        path = file->path;
    }
    struct stat local {};
    if (::stat(path.c_str(), &local) != 0) return std::nullopt;
    return Stat{local.st_size, std::chrono::system_clock::time_point(std::chrono::seconds(local.st_mtim.tv_sec) +
                                                                     std::chrono::nanoseconds(local.st_mtim.tv_nsec))};
}

bool WriteBack::setModified(uint64_t ino, std::chrono::system_clock::time_point time) {
    auto file = find(ino);
    if (!file) return false;
    const auto since = time.time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    const timespec times[2] = {
        {0, UTIME_OMIT},
        {static_cast<time_t>(seconds.count()),
         static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count())}};
    std::lock_guard lock(file->mutex);
    return ::utimensat(AT_FDCWD, file->path.c_str(), times, 0) == 0;
}

bool WriteBack::copy(uint64_t ino, const fs::path& to) const {
    auto file = find(ino);
    if (!file) return false;
    std::unique_lock lock(file->mutex);
    file->writesDone.wait(lock, [&] { return file->inflight == 0; });
    fs::copy_file(file->path, to, fs::copy_options::overwrite_existing);
    return true;
}

// ---- closing

void WriteBack::flush(const std::shared_ptr<Handle>& handle, bool close, Done done) {
    auto file = handle->file_;
    bool send = false, wait = false, durable = false;
    {
        std::lock_guard lock(file->mutex);
        // A close that changed nothing through its descriptor (a duplicate's, or a child's that
        // only inherited it) sends nothing; an fsync sends whatever is not on the phone.
        bool mine = std::exchange(handle->changed_, false) || !close;
        if (close && file->writers > 1) {
            // Another writer still holds it: its last close sends these changes too.
            file->unsentClose = file->unsentClose || mine;
            mine = false;
        } else if (close) {
            // The last close also tries again what failed before.
            mine = mine || std::exchange(file->unsentClose, false) || file->state == State::failed;
        }
        if (mine && file->state != State::removed) file->closed = true;
        if (file->state == State::removed || file->localOnly()) {
        } else if (mine && file->needsSending()) {
            send = true;
        } else if (mine && file->state == State::uploadingDirty) {
            send = true; // after the upload under way
        } else if (file->uploading() && !settings_.background) {
            file->waiters.push_back(std::move(done));
            wait = true;
        }
        durable = send && settings_.background;
    }
    if (wait) return;
    if (!send) return done(0);
    if (durable) {
        // A background close keeps what a local file system's close keeps: the bytes and their
        // record are here, and outlive this program. An fsync puts both on the disk itself.
        int error = 0;
        if (!close) {
            std::lock_guard lock(file->mutex);
            if (handle->generation_ != file->generation) open(*handle, *file);
            if (::fsync(handle->fd_) != 0) error = errno;
        }
        writeRecord(*file, !close);
        if (!close) queue(file);
        return done(error);
    }
    // The record says the bytes were closed: a mount killed during the upload sends them again
    // over the phone's copy, as the program that closed them meant.
    writeRecord(*file);
    pool_.submit(CallPool::Lane::content,
                 [this, file, done = std::move(done)](std::stop_token stop) { done(upload(file, stop)); });
}

void WriteBack::release(const std::shared_ptr<Handle>& handle) {
    auto file = handle->file_;
    bool send = false, drop = false;
    {
        std::lock_guard lock(file->mutex);
        if (!handle->writer_) return;
        if (--file->writers > 0) return;
        // The last writer is gone: what no close sent goes now (a file created and closed
        // without writing; everything, in the background mode).
        send = file->state == State::dirty && !file->localOnly();
        drop = file->state == State::clean;
        if (send) file->closed = true;
    }
    if (drop) return settle(file);
    if (!send) return;
    if (settings_.background) {
        writeRecord(*file);
        return queue(file);
    }
    state_.uploadPending(file->key, file->target.shownAs);
    pool_.submit(CallPool::Lane::content, [this, file](std::stop_token stop) { (void)upload(file, stop); });
}

// ---- uploading

int WriteBack::upload(const std::shared_ptr<File>& file, std::stop_token stop) {
    std::lock_guard serial(file->serial);
    Target target;
    fs::path path;
    uint64_t retargets;
    bool replace;
    {
        std::unique_lock lock(file->mutex);
        if (!file->needsSending() || file->localOnly()) return 0;
        file->writesDone.wait(lock, [&] { return file->inflight == 0; });
        file->state = next(file->state, Event::uploadStarted);
        file->frozen = file->generation;
        path = file->path;
        // Until the record names what this upload leaves on the phone (the name of a new file,
        // the version of a replaced one), the generation going up stays, so a mount killed after
        // it landed can tell the phone's file holds these bytes, not somebody else's change.
        if (file->target.sentBefore.empty()) file->target.sentBefore = path;
        target = file->target;
        retargets = file->retargets;
        // Bytes that were never closed (a program still writing when the mount stopped) go up
        // beside the phone's file, never over it.
        replace = file->closed;
        ++file->attempts;
    }
    const auto key = file->key;
    state_.uploadPending(key, target.shownAs);
    Sent sent;
    std::exception_ptr error;
    try {
        sent = send_(file->ino, target, path, replace, stop);
    } catch (...) {
        error = std::current_exception();
    }
    bool gone, moved, stale, again = false, orphaned = false;
    std::vector<Done> waiters;
    fs::path sentBefore;
    {
        std::lock_guard lock(file->mutex);
        file->frozen.reset();
        stale = file->path != path;
        gone = file->state == State::removed;
        moved = file->retargets != retargets;
        file->state = next(file->state, error ? Event::uploadFailed : Event::uploaded);
        if (!error) {
            if (!moved && !sent.conflict) {
                file->target.identifier = sent.identifier;
                file->target.baseVersion = sent.version;
                file->target.name = sent.name;
            }
            // Removed once the record names the phone's file (below), or with the file.
            if (file->target.sentBefore != file->path) sentBefore = file->target.sentBefore;
            file->target.sentBefore.clear();
            file->attempts = 0;
            file->lastError.clear();
            again = file->state == State::dirty;
            // Changed while it went up, and nobody holds it to close it again: it goes now.
            orphaned = again && file->writers == 0;
        }
        waiters.swap(file->waiters);
    }
    // A newer generation took over while this one went up; descriptors still on it keep it. It
    // stays while the record may name it as the one that went up.
    if (stale && path != sentBefore && path != target.sentBefore) {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
    int result = 0;
    if (error) {
        if (gone) {
            result = 0; // removed meanwhile: nothing is left to save
        } else {
            result = failure_(error, "Saving " + target.shownAs);
            const auto message = host::describe(error).message;
            {
                std::lock_guard lock(file->mutex);
                file->lastError = message;
            }
            writeRecord(*file);
            state_.uploadFailed(key, target.shownAs, message, settings_.background);
            if (settings_.notice)
                settings_.notice(target.shownAs, "failed",
                                 "Couldn't send " + fs::path(target.shownAs).filename().string(),
                                 message + " It is kept on this computer" +
                                     (settings_.background ? " and sent again when it can be"
                                                           : "; `zinth status --retry` sends it again") +
                                     ".");
            if (settings_.background) retryLater(file);
        }
    } else {
        if (gone || moved) {
            // Removed or renamed while it went up: what landed under the old name is not the
            // user's file any more.
            try {
                if (!sent.identifier.empty())
                    delete_(
                        Target{
                            target.drive, target.parent, sent.name, sent.identifier, sent.version, target.shownAs, {}},
                        stop);
            } catch (...) {
                (void)failure_(std::current_exception(), "Removing " + target.shownAs);
            }
        } else {
            if (landed_) landed_(file->ino, target, sent);
            if (sent.conflict) {
                const auto text = target.shownAs +
                                  " changed on the phone while it was written here; this copy went "
                                  "up as \"" +
                                  sent.name + "\".";
                log_("Both kept: " + text);
                state_.conflict(target.shownAs, sent.name);
                if (settings_.notice) settings_.notice(target.shownAs, "conflict", "Both copies kept", text);
            }
        }
        if (settings_.notice && !sent.conflict) settings_.notice(target.shownAs, "", "", "");
        if (!again) {
            if (!gone) state_.uploadGone(key);
            settle(file);
        } else {
            // Changed again meanwhile: the record now names what the phone holds, so a mount
            // killed before the next upload sends the change there instead of as a new file.
            writeRecord(*file);
            if (settings_.background) {
                queue(file);
            } else if (orphaned) {
                pool_.submit(CallPool::Lane::content, [this, file](std::stop_token stop) { (void)upload(file, stop); });
            }
        }
        if (!sentBefore.empty()) {
            std::error_code ignored;
            fs::remove(sentBefore, ignored);
        }
    }
    if (gone) state_.uploadGone(key);
    for (auto& waiter : waiters)
        waiter(result);
    return result;
}

void WriteBack::queue(const std::shared_ptr<File>& file) {
    std::string shownAs;
    {
        std::lock_guard lock(file->mutex);
        if (file->queued) return;
        file->queued = true;
        shownAs = file->target.shownAs;
    }
    // Listed from now on, so `zinth status --wait` never sees a queued upload as none.
    state_.uploadPending(file->key, shownAs);
    {
        std::lock_guard lock(mutex_);
        waiting_.push_back(file);
    }
    pump();
}

void WriteBack::pump() {
    while (true) {
        std::shared_ptr<File> file;
        {
            std::lock_guard lock(mutex_);
            if (waiting_.empty() || running_ >= settings_.parallel) return;
            file = waiting_.front();
            waiting_.erase(waiting_.begin());
            ++running_;
        }
        {
            std::lock_guard lock(file->mutex);
            file->queued = false;
        }
        pool_.submit(CallPool::Lane::content, [this, file](std::stop_token stop) {
            (void)upload(file, stop);
            {
                std::lock_guard lock(mutex_);
                --running_;
            }
            pump();
        });
    }
}

void WriteBack::retryLater(const std::shared_ptr<File>& file) {
    int attempts;
    {
        std::lock_guard lock(file->mutex);
        attempts = file->attempts;
    }
    const auto delay = std::chrono::seconds(1 << std::clamp(attempts - 1, 0, 6)); // up to about a minute
    {
        std::lock_guard lock(mutex_);
        retries_.emplace(Clock::now() + delay, file);
    }
    wake_.notify_all();
}

void WriteBack::retryTimer(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        if (retries_.empty()) {
            wake_.wait(lock, stop, [&] { return !retries_.empty(); });
            continue;
        }
        const auto due = retries_.begin()->first;
        if (Clock::now() < due) {
            wake_.wait_until(lock, stop, due, [&] { return retries_.empty() || retries_.begin()->first < due; });
            continue;
        }
        auto file = retries_.begin()->second;
        retries_.erase(retries_.begin());
        lock.unlock();
        queue(file);
        lock.lock();
    }
}

void WriteBack::retryFailed(std::function<void()> done) {
    std::vector<std::shared_ptr<File>> failed;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [key, file] : files_)
            failed.push_back(file);
    }
    std::erase_if(failed, [](const std::shared_ptr<File>& file) {
        std::lock_guard lock(file->mutex);
        // Files still open go up when they are closed.
        return !(file->writers == 0 && file->needsSending() && !file->localOnly());
    });
    if (failed.empty()) return done();
    auto left = std::make_shared<std::atomic<std::size_t>>(failed.size());
    auto finished = std::make_shared<std::function<void()>>(std::move(done));
    for (auto& file : failed) {
        pool_.submit(CallPool::Lane::content, [this, file, left, finished](std::stop_token stop) {
            (void)upload(file, stop);
            if (--*left == 0) (*finished)();
        });
    }
}

std::size_t WriteBack::recover() {
    std::vector<std::shared_ptr<File>> found;
    for (const auto& record : records(settings_.folder)) {
        auto file = std::make_shared<File>();
        file->id = record.value("id", uint64_t{0});
        file->path = settings_.folder / record.value("file", std::string());
        if (!fs::exists(file->path)) continue;
        file->target = {record.value("drive", std::string()),
                        record.value("parent", std::string()),
                        record.value("name", std::string()),
                        record.value("identifier", std::string()),
                        record.value("base_version", std::string()),
                        record.value("shown_as", std::string()),
                        {}};
        if (const auto before = record.value("sent_before", std::string()); !before.empty()) {
            if (fs::exists(settings_.folder / before)) file->target.sentBefore = settings_.folder / before;
        }
        file->closed = record.value("closed", false);
        file->attempts = record.value("attempts", 0);
        file->lastError = record.value("last_error", std::string());
        file->state = State::failed;
        file->recorded = true;
        {
            std::lock_guard lock(mutex_);
            file->key = (uint64_t{1} << 63) | nextRecovered_++;
            files_[file->key] = file;
        }
        state_.uploadFailed(file->key, file->target.shownAs,
                            file->lastError.empty() ? "Left from an earlier run of the mount." : file->lastError, true);
        found.push_back(std::move(file));
    }
    if (!found.empty())
        log_("Sending " + std::to_string(found.size()) + " file(s) that an earlier run of the mount had not sent.");
    for (auto& file : found)
        queue(file);
    return found.size();
}

// ---- names

void WriteBack::removed(uint64_t ino) {
    std::shared_ptr<File> file;
    {
        std::lock_guard lock(mutex_);
        auto it = files_.find(ino);
        if (it == files_.end()) return;
        file = std::move(it->second);
        files_.erase(it);
    }
    removedFile(file);
}

void WriteBack::removedFile(const std::shared_ptr<File>& file) {
    if (file->ino) {
        std::lock_guard lock(mutex_);
        std::erase_if(orphans_, [](const auto& entry) { return entry.second.expired(); });
        orphans_[file->ino] = file;
    }
    bool uploading;
    {
        std::lock_guard lock(file->mutex);
        uploading = file->uploading();
        file->state = next(file->state, Event::removed);
        file->discard = true;
    }
    dropRecord(*file);
    // An upload under way stays listed until it has ended and undone what it sent.
    if (!uploading) state_.uploadGone(file->key);
}

void WriteBack::retarget(uint64_t ino, const Target& target) {
    auto file = find(ino);
    if (!file) return;
    {
        std::lock_guard lock(file->mutex);
        const auto sentBefore = file->target.sentBefore;
        file->target = target;
        file->target.sentBefore = sentBefore; // still this file's to remove
        ++file->retargets;
    }
    writeRecord(*file);
}

void WriteBack::settled(uint64_t ino) {
    auto file = find(ino);
    if (!file) return;
    {
        std::lock_guard lock(file->mutex);
        if (!file->uploading()) file->state = next(file->state, Event::uploaded);
    }
    state_.uploadGone(file->key);
    settle(file);
}

void WriteBack::settle(const std::shared_ptr<File>& file) {
    bool dropped = false;
    {
        std::lock_guard coreLock(mutex_);
        std::lock_guard lock(file->mutex);
        if (file->writers == 0 && file->state == State::clean && !file->localOnly()) {
            auto it = files_.find(file->key);
            if (it != files_.end() && it->second == file) files_.erase(it);
            file->discard = true;
            dropped = true;
        }
    }
    if (dropped) dropRecord(*file);
}

// ---- the journal

void WriteBack::writeRecord(File& file, bool durable) {
    std::lock_guard recording(file.recording);
    nlohmann::json record;
    {
        std::lock_guard lock(file.mutex);
        if (file.discard || file.localOnly()) return;
        file.rewritten = false;
        file.recorded = true;
        record = {{"id", file.id},
                  {"file", file.path.filename().string()},
                  {"drive", file.target.drive},
                  {"parent", file.target.parent},
                  {"name", file.target.name},
                  {"identifier", file.target.identifier},
                  {"base_version", file.target.baseVersion},
                  {"shown_as", file.target.shownAs},
                  {"sent_before",
                   file.target.sentBefore == file.path ? std::string() : file.target.sentBefore.filename().string()},
                  {"state", name(file.state)},
                  {"closed", file.closed},
                  {"attempts", file.attempts},
                  {"last_error", file.lastError}};
    }
    // Whole or not at all, always; on the disk itself for an fsync. Otherwise a record outlives
    // a killed mount but maybe not a power cut, as a local file system's close does.
    const auto path = settings_.folder / (std::to_string(file.id) + ".json");
    try {
        if (durable) {
            platform::files::writeAtomically(path, record.dump());
        } else {
            const auto temporary = settings_.folder / ("." + std::to_string(file.id) + ".json.tmp");
            {
                platform::FileDescriptor out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
                const auto text = record.dump();
                if (!out || ::write(out.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
                    throw std::system_error(errno, std::generic_category(), "writing " + temporary.string());
                out.close("closing " + temporary.string());
            }
            fs::rename(temporary, path);
        }
    } catch (const std::exception& e) {
        log_("Couldn't write the record of " + file.target.shownAs + ": " + e.what());
    }
}

void WriteBack::dropRecord(File& file) {
    std::lock_guard recording(file.recording);
    {
        std::lock_guard lock(file.mutex);
        if (!file.recorded) return;
        file.recorded = false;
    }
    std::error_code ignored;
    fs::remove(settings_.folder / (std::to_string(file.id) + ".json"), ignored);
}

} // namespace zinth::fuse
