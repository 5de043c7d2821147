#include "host/fuse/FuseAdapter.hpp"

#include "platform/FileDescriptor.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace zinth::fuse {

namespace {

FuseAdapter& adapter(fuse_req_t req) {
    return *static_cast<FuseAdapter*>(fuse_req_userdata(req));
}

struct stat toStat(const NodeInfo& node) {
    struct stat st {};
    st.st_ino = node.ino;
    st.st_mode = (node.folder ? S_IFDIR : S_IFREG) | node.mode();
    st.st_nlink = node.folder ? 2 : 1;
    static const uid_t uid = ::getuid(); // a listing asks once an entry
    static const gid_t gid = ::getgid();
    st.st_uid = uid;
    st.st_gid = gid;
    st.st_size = node.folder ? 0 : node.size;
    // The size programs size their reads and writes by: as large as one request to the kernel
    // may carry, so a copy in or out is a few large requests instead of many small ones.
    st.st_blksize = 1024 * 1024;
    st.st_blocks = (st.st_size + 511) / 512;
    const auto since = node.modified.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    timespec time{};
    time.tv_sec = seconds.count();
    time.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
    st.st_mtim = st.st_ctim = st.st_atim = time;
    return st;
}

// Replies with an entry, counted as a lookup the kernel holds once it took it.
void replyEntry(fuse_req_t req, MountCore& core, const NodeInfo& node, double timeout);

fuse_entry_param toEntry(const NodeInfo& node, double timeout) {
    fuse_entry_param entry{};
    entry.ino = node.ino;
    entry.generation = 1;
    entry.attr = toStat(node);
    entry.attr_timeout = timeout;
    entry.entry_timeout = timeout;
    return entry;
}

void replyEntry(fuse_req_t req, MountCore& core, const NodeInfo& node, double timeout) {
    auto entry = toEntry(node, timeout);
    core.remember(node.ino);
    if (fuse_reply_entry(req, &entry) != 0) core.forget(node.ino, 1);
}

// An open file: the cached contents, pinned, or the local copy being written, and a descriptor
// on them.
struct OpenHandle {
    std::shared_ptr<ContentCache::Pin> pin;
    platform::FileDescriptor fd;               // on `pin`'s file
    std::shared_ptr<WriteBack::Handle> staged; // instead: the staged copy, through the core
    bool writer = false;
    bool local = false; // `fd` is a file of the trash, written directly
    // Opened with O_APPEND: writes go to the end of the staged copy, wherever the kernel's idea of
    // the size (a listing's, maybe a poll old) put them.
    bool append = false;
};

// A handle on what `file` holds; null when its file cannot be opened.
OpenHandle* handleFor(MountCore::OpenFile file, bool writer) {
    if (file.staged) return new OpenHandle{nullptr, {}, std::move(file.staged), writer};
    platform::FileDescriptor fd(::open(file.pin->path().c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return nullptr;
    return new OpenHandle{std::move(file.pin), std::move(fd), nullptr, writer};
}

OpenHandle& handleOf(const fuse_file_info* fi) {
    return *reinterpret_cast<OpenHandle*>(fi->fh);
}

// Gives a handle up (its writer too) when the kernel never took it.
void abandon(MountCore& core, OpenHandle* handle) {
    if (handle->staged) core.release(handle->staged);
    delete handle;
}

struct DirHandle {
    uint64_t ino = 0;
    std::vector<DirEntry> entries;
    bool justOpened = true; // `entries` was listed for this open; a rewind lists again
};

// A request waiting for contents (an open, or a read of bytes not here yet); see the header for
// who may touch the request when. Interrupting it abandons the wait.
struct PendingRequest {
    fuse_req_t req;
    fuse_file_info fi;
    std::stop_source stop;
};

void interrupted(fuse_req_t, void* data) {
    static_cast<PendingRequest*>(data)->stop.request_stop();
}

void refuse(fuse_req_t req, int error) {
    fuse_reply_err(req, error);
}

// ---- operations

void onInit(void*, fuse_conn_info* conn) {
    if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
    // Reads go from the cached file to the kernel without a copy through our memory.
    if (conn->capable & FUSE_CAP_SPLICE_WRITE) conn->want |= FUSE_CAP_SPLICE_WRITE;
    // O_TRUNC comes with the open, so a truncating open needs no download.
    if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
}

// ---- the trash: local files (Trash)

Trash* trashFor(fuse_req_t req, fuse_ino_t parent, const char* name) {
    auto* trash = adapter(req).trash();
    return trash && trash->holds(parent, name) ? trash : nullptr;
}
Trash* trashOf(fuse_req_t req, fuse_ino_t ino) {
    auto* trash = adapter(req).trash();
    return trash && Trash::owns(ino) ? trash : nullptr;
}
// The trash's own numbers: never the metadata cache's, so not counted there.
void replyTrashEntry(fuse_req_t req, const NodeInfo& node, int error, double timeout) {
    if (error) return void(fuse_reply_err(req, error));
    auto entry = toEntry(node, timeout);
    fuse_reply_entry(req, &entry);
}
void replyLocalOpen(fuse_req_t req, fuse_file_info* fi, int fd, bool writer) {
    auto* handle = new OpenHandle{nullptr, platform::FileDescriptor(fd), nullptr, writer, true};
    fi->fh = reinterpret_cast<uint64_t>(handle);
    fi->keep_cache = 0;
    fi->direct_io = 0;
    if (fuse_reply_open(req, fi) != 0) delete handle;
}

void onLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    auto& self = adapter(req);
    auto& core = self.core();
    const double timeout = self.timeout();
    if (auto* trash = trashFor(req, parent, name)) {
        NodeInfo node;
        const int error = trash->lookup(parent, name, node);
        // Missing names are not kept: the trash's own files come and go through this mount.
        if (error == ENOENT) {
            fuse_entry_param none{};
            return void(fuse_reply_entry(req, &none));
        }
        return replyTrashEntry(req, node, error, timeout);
    }
    if (const auto own = self.watchers() ? self.watchers()->lookup(req, parent, name) : std::nullopt) {
        // Kept for no time: the answer is for that thread alone.
        if (!*own) {
            fuse_entry_param none{};
            return void(fuse_reply_entry(req, &none));
        }
        return replyEntry(req, core, **own, 0);
    }
    core.lookup(parent, name, [req, timeout, &core](const NodeInfo& node, int error) {
        if (error == ENOENT) {
            // A name missing from a fresh listing stays missing as long as the listing is fresh.
            fuse_entry_param none{};
            none.entry_timeout = timeout;
            fuse_reply_entry(req, &none);
        } else if (error) {
            fuse_reply_err(req, error);
        } else {
            replyEntry(req, core, node, timeout);
        }
    });
}

void onForget(fuse_req_t req, fuse_ino_t ino, uint64_t count) {
    adapter(req).core().forget(ino, count);
    fuse_reply_none(req);
}
void onForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    auto& core = adapter(req).core();
    for (size_t i = 0; i < count; ++i)
        core.forget(forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
}

void onGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    auto& self = adapter(req);
    const double timeout = self.timeout();
    if (auto* trash = trashOf(req, ino)) {
        NodeInfo node;
        const int error = trash->getattr(ino, node);
        if (error) return void(fuse_reply_err(req, error));
        auto st = toStat(node);
        return void(fuse_reply_attr(req, &st, timeout));
    }
    if (self.watchers() && self.watchers()->showsWritable(req, ino)) {
        return self.core().getattr(ino, [req](NodeInfo node, int error) {
            if (error) return void(fuse_reply_err(req, error));
            node.writable = true;
            auto st = toStat(node);
            fuse_reply_attr(req, &st, 0);
        });
    }
    self.core().getattr(ino, [req, timeout](const NodeInfo& node, int error) {
        if (error) return void(fuse_reply_err(req, error));
        auto st = toStat(node);
        fuse_reply_attr(req, &st, timeout);
    });
}

// Only the folder watchers' own names (FolderWatchers): nothing is made, removed or sent.
void replyMade(fuse_req_t req, fuse_ino_t parent, const char* name, int otherwise) {
    auto& self = adapter(req);
    const auto node = self.watchers() ? self.watchers()->made(req, parent, name) : std::nullopt;
    if (!node) return refuse(req, otherwise);
    replyEntry(req, self.core(), *node, self.timeout());
}

void replyAttr(fuse_req_t req, const NodeInfo& node, int error, double timeout) {
    if (error) return void(fuse_reply_err(req, error));
    auto st = toStat(node);
    fuse_reply_attr(req, &st, timeout);
}

// Sizes change the contents; a file's modification time is kept by the mount (the phone keeps
// none); modes, owners and access times are accepted and dropped.
void onSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int valid, fuse_file_info* fi) {
    auto& self = adapter(req);
    auto& core = self.core();
    const double timeout = self.timeout();
    auto reply = [req, timeout](const NodeInfo& node, int error) { replyAttr(req, node, error, timeout); };
    if (auto* trash = trashOf(req, ino)) {
        if (valid & FUSE_SET_ATTR_SIZE) {
            const bool open = fi && fi->fh && handleOf(fi).local;
            const int error = open ? (::ftruncate(handleOf(fi).fd.get(), attr->st_size) == 0 ? 0 : errno)
                                   : trash->truncate(ino, attr->st_size);
            if (error) return refuse(req, error);
        }
        NodeInfo node;
        const int error = trash->getattr(ino, node);
        return reply(node, error);
    }
    std::optional<std::chrono::system_clock::time_point> modified;
    if (valid & FUSE_SET_ATTR_MTIME_NOW) {
        modified = std::chrono::system_clock::now();
    } else if (valid & FUSE_SET_ATTR_MTIME) {
        modified =
            std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(attr->st_mtim.tv_sec) + std::chrono::nanoseconds(attr->st_mtim.tv_nsec)));
    }
    auto times = [&core, ino, modified, reply](const NodeInfo& node, int error) {
        if (error) return reply(node, error);
        if (modified) return core.setModified(ino, *modified, reply);
        core.getattr(ino, reply);
    };
    if (!(valid & FUSE_SET_ATTR_SIZE)) return times({}, 0);
    if (fi && fi->fh && handleOf(fi).writer) {
        if (const int error = core.truncate(*handleOf(fi).staged, attr->st_size); error) return refuse(req, error);
        return times({}, 0);
    }
    core.truncate(ino, attr->st_size, times);
}
void onReadlink(fuse_req_t req, fuse_ino_t) {
    refuse(req, EINVAL);
}
void onMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, dev_t) {
    replyMade(req, parent, name, EPERM);
}
void onMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
    auto& self = adapter(req);
    auto& core = self.core();
    if (auto* trash = trashFor(req, parent, name)) {
        NodeInfo node;
        const int error = trash->mkdir(parent, name, node);
        return replyTrashEntry(req, node, error, self.timeout());
    }
    if (self.watchers() && self.watchers()->made(req, parent, name)) return replyMade(req, parent, name, EEXIST);
    const double timeout = self.timeout();
    core.mkdir(parent, name, [req, timeout, &core](const NodeInfo& node, int error) {
        if (error) return void(fuse_reply_err(req, error));
        replyEntry(req, core, node, timeout);
    });
}
void onUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    auto* watchers = adapter(req).watchers();
    if (watchers && watchers->removed(req, parent, name)) return void(fuse_reply_err(req, 0));
    if (auto* trash = trashFor(req, parent, name)) return void(fuse_reply_err(req, trash->unlink(parent, name)));
    adapter(req).core().unlink(parent, name, [req](int error) { fuse_reply_err(req, error); });
}
void onRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    auto* watchers = adapter(req).watchers();
    if (watchers && watchers->removed(req, parent, name)) return void(fuse_reply_err(req, 0));
    if (auto* trash = trashFor(req, parent, name)) return void(fuse_reply_err(req, trash->rmdir(parent, name)));
    adapter(req).core().rmdir(parent, name, [req](int error) { fuse_reply_err(req, error); });
}
void onSymlink(fuse_req_t req, const char*, fuse_ino_t, const char*) {
    refuse(req, EPERM);
}
// Into the trash: the bytes are kept there, then the phone deletes the file. Out of it: the phone
// creates the file (under a free name), then the trash lets its copy go. Either way the kernel
// binds the moved inode to the new name, so it is told to forget that name once answered.
void moveThroughTrash(fuse_req_t req, Trash& trash, fuse_ino_t parent, const std::string& name, fuse_ino_t newParent,
                      const std::string& newName, unsigned flags, bool in) {
    auto& core = adapter(req).core();
    if (flags & RENAME_EXCHANGE) return refuse(req, EINVAL);
    if (in) {
        const auto target = trash.pathIn(newParent, newName);
        if (!target || newParent == MetadataCache::rootIno) return refuse(req, EPERM);
        if ((flags & RENAME_NOREPLACE) && ::access(target->c_str(), F_OK) == 0) return refuse(req, EEXIST);
        auto kept = std::make_shared<bool>(false);
        auto keep = [target = *target, kept](const std::filesystem::path& bytes) {
            std::error_code error;
            std::filesystem::rename(bytes, target, error);
            if (error)
                std::filesystem::copy_file(bytes, target, std::filesystem::copy_options::overwrite_existing, error);
            *kept = !error;
            return error ? (error.value() ? error.value() : EIO) : 0;
        };
        return core.takeOut(parent, name, trash.limit(), keep,
                            [req, &core, target = *target, kept, newParent, newName](int error) {
                                std::error_code ignored;
                                if (error && *kept) std::filesystem::remove(target, ignored);
                                if (!error) core.forget(newParent, newName);
                                fuse_reply_err(req, error);
                            });
    }
    const auto source = trash.pathIn(parent, name);
    if (!source) return refuse(req, ENOENT);
    core.bringIn(newParent, newName, *source, [req, &core, source = *source, newParent, newName](int error) {
        if (!error) {
            std::error_code ignored;
            std::filesystem::remove(source, ignored);
            core.forget(newParent, newName);
        }
        fuse_reply_err(req, error);
    });
}

void onRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
              unsigned flags) {
    auto* from = trashFor(req, parent, name);
    auto* to = trashFor(req, newParent, newName);
    if (from && to) return void(fuse_reply_err(req, from->rename(parent, name, newParent, newName, flags)));
    if (from || to) return moveThroughTrash(req, from ? *from : *to, parent, name, newParent, newName, flags, to);
    adapter(req).core().rename(parent, name, newParent, newName, flags,
                               [req](int error) { fuse_reply_err(req, error); });
}
void onLink(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) {
    refuse(req, EPERM);
}
void onCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, fuse_file_info* fi) {
    auto& self = adapter(req);
    const double timeout = self.timeout();
    if (auto* trash = trashFor(req, parent, name)) {
        NodeInfo node;
        int fd = -1;
        if (const int error = trash->create(parent, name, fi->flags, node, fd)) return refuse(req, error);
        auto* handle = new OpenHandle{nullptr, platform::FileDescriptor(fd), nullptr, true, true};
        fi->fh = reinterpret_cast<uint64_t>(handle);
        fi->keep_cache = 0;
        fi->direct_io = 0;
        auto entry = toEntry(node, timeout);
        if (fuse_reply_create(req, &entry, fi) != 0) delete handle;
        return;
    }
    const fuse_file_info copy = *fi;
    auto& core = self.core();
    core.create(parent, name, [req, timeout, copy, &core](const NodeInfo& node, MountCore::OpenFile file, int error) {
        if (error) return void(fuse_reply_err(req, error));
        auto* handle = handleFor(std::move(file), true);
        if (!handle) {
            return void(fuse_reply_err(req, EIO));
        }
        fuse_file_info fi = copy;
        fi.fh = reinterpret_cast<uint64_t>(handle);
        fi.keep_cache = 0;
        fi.direct_io = 0;
        auto entry = toEntry(node, timeout);
        core.remember(node.ino);
        if (fuse_reply_create(req, &entry, &fi) != 0) {
            core.forget(node.ino, 1);
            abandon(core, handle);
        }
    });
}
void onWrite(fuse_req_t req, fuse_ino_t, const char* data, size_t size, off_t offset, fuse_file_info* fi) {
    auto& handle = handleOf(fi);
    if (!handle.writer) return refuse(req, EBADF);
    if (handle.local) {
        const auto wrote = ::pwrite(handle.fd.get(), data, size, offset);
        if (wrote < 0) return refuse(req, errno);
        return void(fuse_reply_write(req, static_cast<size_t>(wrote)));
    }
    if (handle.append) {
        struct stat staged {};
        if (::fstat(adapter(req).core().readDescriptor(*handle.staged), &staged) != 0) return refuse(req, errno);
        offset = staged.st_size;
    }
    const auto wrote = adapter(req).core().write(*handle.staged, data, size, offset);
    if (wrote < 0) return refuse(req, static_cast<int>(-wrote));
    fuse_reply_write(req, static_cast<size_t>(wrote));
}
void onFallocate(fuse_req_t req, fuse_ino_t, int, off_t, off_t, fuse_file_info*) {
    refuse(req, EOPNOTSUPP);
}
// No extended attributes, answered here rather than left unimplemented: the kernel would then
// tell ACL queries "no data", and `ls -l` would ask about every file instead of giving up after
// the first "not supported".
void onSetxattr(fuse_req_t req, fuse_ino_t, const char*, const char*, size_t, int) {
    refuse(req, ENOTSUP);
}
void onGetxattr(fuse_req_t req, fuse_ino_t, const char*, size_t) {
    refuse(req, ENOTSUP);
}
void onListxattr(fuse_req_t req, fuse_ino_t, size_t) {
    refuse(req, ENOTSUP);
}
void onRemovexattr(fuse_req_t req, fuse_ino_t, const char*) {
    refuse(req, ENOTSUP);
}

void onOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    const bool writer = (fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC);
    if (auto* trash = trashOf(req, ino)) {
        int fd = -1;
        if (const int error = trash->open(ino, fi->flags, fd)) return refuse(req, error);
        return replyLocalOpen(req, fi, fd, writer);
    }
    auto* pending = new PendingRequest{req, *fi, {}};
    fuse_req_interrupt_func(req, interrupted, pending);
    auto& core = adapter(req).core();
    auto answer = [pending, writer, &core](MountCore::OpenFile file, int error) {
        const fuse_req_t req = pending->req;
        fuse_file_info fi = pending->fi;
        fuse_req_interrupt_func(req, nullptr, nullptr);
        delete pending;
        if (error) return void(fuse_reply_err(req, error));
        const bool keep = file.keepCache;
        const bool staged = file.staged != nullptr;
        auto* handle = handleFor(std::move(file), writer);
        if (!handle) return void(fuse_reply_err(req, EIO));
        handle->append = (fi.flags & O_APPEND) != 0;
        fi.fh = reinterpret_cast<uint64_t>(handle);
        fi.keep_cache = keep && !staged;
        fi.direct_io = 0;
        // The caller may have gone meanwhile (the open was aborted): then no release follows.
        if (fuse_reply_open(req, &fi) != 0) abandon(core, handle);
    };
    if (writer)
        return core.openForWriting(ino, (fi->flags & O_TRUNC) != 0, pending->stop.get_token(), std::move(answer));
    core.open(ino, pending->stop.get_token(), std::move(answer));
}

void replyData(fuse_req_t req, int fd, size_t size, off_t offset) {
    fuse_bufvec buffer = FUSE_BUFVEC_INIT(size);
    buffer.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    buffer.buf[0].fd = fd;
    buffer.buf[0].pos = offset;
    fuse_reply_data(req, &buffer, FUSE_BUF_SPLICE_MOVE);
}

void onRead(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
    auto* handle = reinterpret_cast<OpenHandle*>(fi->fh);
    if (handle->staged) return replyData(req, adapter(req).core().readDescriptor(*handle->staged), size, offset);
    // A file of the trash is whole here; cached contents may still be arriving.
    if (!handle->pin || handle->pin->holds(offset, size)) return replyData(req, handle->fd.get(), size, offset);
    auto* pending = new PendingRequest{req, *fi, {}};
    fuse_req_interrupt_func(req, interrupted, pending);
    adapter(req).core().read(handle->pin, offset, size, pending->stop.get_token(),
                             [pending, fd = handle->fd.get(), size, offset](int error) {
                                 const fuse_req_t req = pending->req;
                                 fuse_req_interrupt_func(req, nullptr, nullptr);
                                 delete pending;
                                 if (error) return void(fuse_reply_err(req, error));
                                 replyData(req, fd, size, offset);
                             });
}

// close() answers what flush does, so the last writer's close waits for the upload and tells
// the caller when it failed.
void onFlush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    auto& handle = handleOf(fi);
    if (!handle.writer || handle.local) return void(fuse_reply_err(req, 0));
    adapter(req).core().flush(handle.staged, true, [req](int error) { fuse_reply_err(req, error); });
}
void onFsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi) {
    auto& handle = handleOf(fi);
    if (handle.local) return void(fuse_reply_err(req, ::fsync(handle.fd.get()) == 0 ? 0 : errno));
    if (!handle.writer) return void(fuse_reply_err(req, 0));
    adapter(req).core().flush(handle.staged, false, [req](int error) { fuse_reply_err(req, error); });
}

void onRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    abandon(adapter(req).core(), reinterpret_cast<OpenHandle*>(fi->fh));
    fuse_reply_err(req, 0);
}

void onOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    const fuse_file_info copy = *fi;
    if (auto* trash = trashOf(req, ino)) {
        std::vector<DirEntry> entries;
        if (const int error = trash->list(ino, entries)) return refuse(req, error);
        auto* handle = new DirHandle{ino, std::move(entries)};
        fi->fh = reinterpret_cast<uint64_t>(handle);
        fi->cache_readdir = 0;
        if (fuse_reply_open(req, fi) != 0) delete handle;
        return;
    }
    adapter(req).core().list(ino, [req, ino, copy](std::vector<DirEntry> entries, int error) {
        if (error) return void(fuse_reply_err(req, error));
        auto* handle = new DirHandle{ino, std::move(entries)};
        fuse_file_info fi = copy;
        fi.fh = reinterpret_cast<uint64_t>(handle);
        fi.cache_readdir = 0;
        if (fuse_reply_open(req, &fi) != 0) delete handle;
    });
}

void readdir(fuse_req_t req, size_t size, off_t offset, fuse_file_info* fi, bool plus) {
    auto* handle = reinterpret_cast<DirHandle*>(fi->fh);
    const double timeout = adapter(req).timeout();
    if (offset == 0 && !std::exchange(handle->justOpened, false)) {
        if (auto* trash = trashOf(req, handle->ino)) {
            std::vector<DirEntry> entries;
            if (trash->list(handle->ino, entries) == 0) handle->entries = std::move(entries);
        } else if (auto entries = adapter(req).core().entries(handle->ino)) {
            handle->entries = std::move(*entries);
        }
    }
    // Kept from call to call, and never cleared: the kernel asks for far more than a folder
    // usually fills, and clearing it all cost more than the entries. At most 64 KiB a reply: the
    // kernel asks again from where it ended, and a big folder's listing does not leave a
    // megabyte behind in each thread that gave one.
    size = std::min<size_t>(size, 64 * 1024);
    thread_local std::unique_ptr<char[]> kept;
    thread_local size_t keptSize = 0;
    if (keptSize < size) {
        kept = std::make_unique_for_overwrite<char[]>(size);
        keptSize = size;
    }
    char* const buffer = kept.get();
    size_t used = 0;
    auto& core = adapter(req).core();
    std::vector<uint64_t> given; // entries of readdirplus: the kernel counts them as lookups
    // Offsets: 1 after ".", 2 after "..", 3 + i after entry i.
    const auto total = static_cast<off_t>(handle->entries.size()) + 2;
    for (off_t position = offset; position < total; ++position) {
        NodeInfo self;
        self.ino = handle->ino;
        const bool dot = position < 2;
        const char* const name = position == 0   ? "."
                                 : position == 1 ? ".."
                                                 : handle->entries[position - 2].name.c_str();
        const NodeInfo& node = dot ? self : handle->entries[position - 2].node;
        size_t wanted;
        if (plus) {
            fuse_entry_param entry{};
            if (dot) {
                entry.attr.st_ino = node.ino;
                entry.attr.st_mode = S_IFDIR;
            } else {
                entry = toEntry(node, timeout);
            }
            wanted = fuse_add_direntry_plus(req, buffer + used, size - used, name, &entry, position + 1);
        } else {
            auto st = toStat(node);
            if (dot) st.st_mode = S_IFDIR;
            wanted = fuse_add_direntry(req, buffer + used, size - used, name, &st, position + 1);
        }
        if (wanted > size - used) break;
        used += wanted;
        if (plus && !dot) given.push_back(node.ino);
    }
    core.remember(given);
    if (fuse_reply_buf(req, buffer, used) != 0) {
        for (const auto ino : given)
            core.forget(ino, 1);
    }
}

void onReaddir(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
    readdir(req, size, offset, fi, false);
}
void onReaddirplus(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
    readdir(req, size, offset, fi, true);
}

void onReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    delete reinterpret_cast<DirHandle*>(fi->fh);
    fuse_reply_err(req, 0);
}

// The relay tells nothing of a phone's storage, and the computer's disk says nothing of it either:
// "unknown" in the form network mounts use, a large size all of it free, so that no copy is
// refused for want of room (the phone refuses what does not fit). Inodes: those known, and as
// many again free as programs could want.
void onStatfs(fuse_req_t req, fuse_ino_t) {
    auto& core = adapter(req).core();
    struct statvfs info {};
    info.f_bsize = info.f_frsize = 4096;
    info.f_blocks = info.f_bfree = info.f_bavail = (1ull << 50) / info.f_frsize; // 1 PiB
    info.f_ffree = info.f_favail = 1ull << 30;
    info.f_files = info.f_ffree + core.metadata().size();
    info.f_namemax = NAME_MAX;
    fuse_reply_statfs(req, &info);
}

fuse_lowlevel_ops makeOperations() {
    fuse_lowlevel_ops ops{};
    ops.init = onInit;
    ops.lookup = onLookup;
    ops.forget = onForget;
    ops.forget_multi = onForgetMulti;
    ops.getattr = onGetattr;
    ops.setattr = onSetattr;
    ops.readlink = onReadlink;
    ops.mknod = onMknod;
    ops.mkdir = onMkdir;
    ops.unlink = onUnlink;
    ops.rmdir = onRmdir;
    ops.symlink = onSymlink;
    ops.rename = onRename;
    ops.link = onLink;
    ops.open = onOpen;
    ops.read = onRead;
    ops.write = onWrite;
    ops.flush = onFlush;
    ops.release = onRelease;
    ops.fsync = onFsync;
    ops.opendir = onOpendir;
    ops.readdir = onReaddir;
    ops.readdirplus = onReaddirplus;
    ops.releasedir = onReleasedir;
    ops.statfs = onStatfs;
    ops.setxattr = onSetxattr;
    ops.getxattr = onGetxattr;
    ops.listxattr = onListxattr;
    ops.removexattr = onRemovexattr;
    ops.create = onCreate;
    ops.fallocate = onFallocate;
    return ops;
}

} // namespace

FuseAdapter::FuseAdapter(MountCore& core, double timeout) : core_(core), timeout_(timeout) {}

const fuse_lowlevel_ops& FuseAdapter::operations() {
    static const fuse_lowlevel_ops ops = makeOperations();
    return ops;
}

} // namespace zinth::fuse
