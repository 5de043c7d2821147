// Transfer addresses: GET streams a phone file from disk (or the range a Range header asks for), PUT streams the body
// into a hidden file beside the target and renames it into place once complete, so a cut-off upload never leaves a
// damaged file. Neither holds a whole file in memory; both give up when the simulator stops.

#include "sim/ByteRange.hpp"
#include "sim/Crypto.hpp"
#include "sim/SimulatorImpl.hpp"

#include "platform/FileDescriptor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fs = std::filesystem;

namespace arvexsim {

namespace {

// The most that one call of the download provider reads and sends: a 150000-byte file goes out as
// 65536, 65536 and 18928 bytes when no hold cuts a piece short.
constexpr std::size_t chunkSize = 64 * 1024;

// Lower-cases the extension first, so IMG.JPG is served as image/jpeg; a name with no extension or
// another one falls through to application/octet-stream.
std::string contentTypeOf(const fs::path& path) {
    auto extension = path.extension().string();
    // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes,
    // hence the cast through unsigned char.
    for (auto& c : extension)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension == ".jpg" || extension == ".jpeg") return "image/jpeg";
    if (extension == ".png") return "image/png";
    if (extension == ".txt") return "text/plain";
    if (extension == ".json") return "application/json";
    return "application/octet-stream";
}

// One write may take only part of the data, so the loop advances until nothing is left; an
// interrupted call is repeated. On false, some bytes may already be in the file, and the caller
// reads errno.
bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        auto n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Turns an errno value into the ToolError the client sees: 403, 507 or, for the rest, 500 with the
// system's text. Callers rely on it not returning: the code after a failed open would go on with a
// bad descriptor.
[[noreturn]] void ioFailure(const std::string& what, int error) {
    if (error == EACCES || error == EPERM)
        throw ToolError(403, "permission_denied", "The phone doesn’t allow " + what + ".");
    if (error == ENOSPC || error == EDQUOT)
        throw ToolError(507, "no_space", "The phone has no room left for " + what + ".");
    throw ToolError(500, "io_error", "The phone couldn’t " + what + ": " + std::strerror(error) + ".");
}

} // namespace

// Checks in a fixed order: an unknown or expired address gives 404, the wrong direction 405, and
// only then is the bearer checked, if this address asks for one. The entry is copied under the
// lock, so callers can use the result after the lock is released.
Simulator::Impl::Transfer Simulator::Impl::transferOf(const httplib::Request& request, bool write) {
    std::string id = request.matches[1];
    std::optional<Transfer> transfer;
    {
        std::lock_guard lock(mutex);
        if (auto it = transfers.find(id); it != transfers.end() && it->second.expires >= clock()) transfer = it->second;
    }
    if (!transfer) throw ToolError(404, "not_found", "That transfer address is unknown or has expired.");
    if (transfer->write != write)
        throw ToolError(405, "wrong_method",
                        write ? "That address is for reading a file." : "That address is for writing a file.");
    if (transfer->bearer) authenticate(request);
    return *transfer;
}

void Simulator::Impl::handleTransferGet(const httplib::Request& request, httplib::Response& response) {
    record(request);
    std::string path;
    {
        // Looked up ahead of the real checks because a fault may depend on the path. An unknown
        // address leaves the path empty and gets its 404 later, from transferOf.
        std::lock_guard lock(mutex);
        if (auto it = transfers.find(request.matches[1]); it != transfers.end()) path = it->second.path;
    }
    if (applyFault("transfer", request, path, response)) return;
    try {
        auto transfer = transferOf(request, false);
        auto local = resolve(treeOf(transfer), transfer.path);
        // Shared because the provider below keeps a copy: the library calls it after this handler
        // has returned, and the descriptor must live until then.
        auto file =
            std::make_shared<platform::FileDescriptor>(::open(local.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (file->get() < 0) {
            if (errno == ENOENT || errno == ENOTDIR)
                throw ToolError(404, "not_found", "The file " + transfer.path + " is gone.");
            ioFailure("read " + transfer.path, errno);
        }
        struct stat info {};
        // Asks the open descriptor, not the path, so size and type belong to the file being read.
        // An upload renamed over the path meanwhile does not change what this download sends.
        if (::fstat(file->get(), &info) != 0) ioFailure("read " + transfer.path, errno);
        if (!S_ISREG(info.st_mode)) throw ToolError(409, "not_a_file", transfer.path + " isn’t a regular file.");

        const auto size = static_cast<std::uint64_t>(info.st_size);
        bool ranges = true;
        {
            std::lock_guard lock(mutex);
            auto phone = phones.find(transfer.phone);
            // The phone's own transfer settings win; a phone that is unknown or has none uses the
            // default.
            ranges =
                (phone != phones.end() && phone->second.transfers ? *phone->second.transfers : defaultTransfers).ranges;
        }
        ByteRange range;
        if (ranges && request.has_header("Range")) range = ByteRange::parse(request.get_header_value("Range"), size);
        if (range.kind == ByteRange::Kind::unsatisfiable) {
            response.status = 416;
            // A 416 answer carries the real size in place of a range, so the client can ask again
            // within it.
            response.set_header("Content-Range", "bytes */" + std::to_string(size));
            return response.set_content("", contentTypeOf(local));
        }
        // Past the hold, bytes wait for it to be lifted (tests of reads that answer early).
        auto provide = [this, file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            if (stopping) return false;
            char buffer[chunkSize];
            // Waits until the byte at this offset may go out. The length is then cut at the hold:
            // with a hold at 100000 and an offset of 65536, at most 34464 bytes follow, and the
            // next call waits here.
            if (!passHold(offset + 1)) return false;
            {
                std::lock_guard lock(stopMutex);
                if (transferHold && *transferHold > offset)
                    length = std::min<std::size_t>(length, *transferHold - offset);
            }
            auto n = ::pread(file->get(), buffer, std::min(length, chunkSize), static_cast<off_t>(offset));
            // A file that shrank while being sent ends the answer early.
            return n > 0 && sink.write(buffer, static_cast<std::size_t>(n));
        };
        // An empty file has no byte to provide: pread would return 0, which the provider reports
        // as a failure.
        if (size == 0) return response.set_content("", contentTypeOf(local));
        if (!request.has_header("Range")) return response.set_content_provider(size, contentTypeOf(local), provide);
        // Any Range header is answered here, not by the HTTP library, which would apply it even
        // when this relay ignores ranges, and does not clamp a range that runs past the end.
        const std::uint64_t first = range.kind == ByteRange::Kind::partial ? range.first : 0;
        // The end is exclusive while a range's last byte is inclusive: first 100 and last 199 of a
        // 1000-byte file give an end of 200 and the header "bytes 100-199/1000".
        const std::uint64_t end = range.kind == ByteRange::Kind::partial ? range.last + 1 : size;
        if (range.kind == ByteRange::Kind::partial) {
            response.status = 206;
            response.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(end - 1) +
                                                     "/" + std::to_string(size));
        } else {
            response.status = 200;
        }
        // Progress must outlast this handler and carry over from one provider call to the next, so
        // it lives on the heap, shared with the callback.
        auto position = std::make_shared<std::uint64_t>(first);
        response.set_chunked_content_provider(
            contentTypeOf(local), [provide, position, end](std::size_t, httplib::DataSink& sink) {
                // A chunked answer has no length announced up front; done() is what tells the
                // client that it is complete.
                if (*position >= end) {
                    sink.done();
                    return true;
                }
                // `provide` writes at most one chunk; count what went out through a wrapper sink.
                httplib::DataSink counted;
                std::size_t wrote = 0;
                counted.write = [&](const char* data, std::size_t length) {
                    wrote += length;
                    return sink.write(data, length);
                };
                counted.is_writable = sink.is_writable;
                if (!provide(static_cast<std::size_t>(*position), static_cast<std::size_t>(end - *position), counted))
                    return false;
                *position += wrote;
                return true;
            });
    } catch (const ToolError& error) {
        sendError(response, error);
    }
}

void Simulator::Impl::handleTransferPut(const httplib::Request& request, httplib::Response& response,
                                        const httplib::ContentReader& reader) {
    record(request);
    std::string path;
    {
        std::lock_guard lock(mutex);
        if (auto it = transfers.find(request.matches[1]); it != transfers.end()) path = it->second.path;
    }
    // An answer given without reading the upload would leave its bytes on the kept-alive
    // connection, to be read as the client's next request: read them first.
    bool bodyRead = false;
    // Reads the body at most once; later calls do nothing, so each early exit can call it freely.
    const auto discardBody = [&] {
        if (!bodyRead) reader([](const char*, std::size_t) { return true; });
        bodyRead = true;
    };
    if (applyFault("transfer", request, path, response)) {
        discardBody(); // a dropped connection has nothing left to read
        return;
    }
    // Declared outside the try so the catch can remove it. Not empty means that a temporary file
    // of ours is on disk.
    fs::path partial;
    try {
        auto transfer = transferOf(request, true);
        auto tree = treeOf(transfer);
        auto local = resolve(tree, transfer.path);
        std::error_code error;
        // The error_code form does not throw; a path that can't be examined counts as not being a
        // folder.
        if (fs::is_directory(local, error))
            throw ToolError(409, "is_a_folder", transfer.path + " is a folder, not a file.");
        if (!fs::is_directory(local.parent_path(), error))
            throw ToolError(404, "not_found", "The folder for " + transfer.path + " doesn’t exist.");

        // In the target's own folder, because rename replaces a file in one step only within one
        // file system.
        partial = local.parent_path() / (std::string(uploadPrefix) + crypto::randomID(8));
        platform::FileDescriptor file(
            ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (file.get() < 0) {
            // Nothing was created, so the catch must not unlink this name: with O_EXCL the open
            // also fails when another file already has it.
            partial.clear();
            ioFailure("write " + transfer.path, errno);
        }
        int writeError = 0;
        std::int64_t received = 0;
        // Set before reading starts, so a read that stops halfway is not followed by a second one
        // from discardBody.
        bodyRead = true;
        bool complete = reader([&](const char* data, std::size_t size) {
            if (stopping) return false;
            if (!writeAll(file.get(), data, size)) {
                // Saved at once: the library's own calls may change errno before the reader
                // returns.
                writeError = errno;
                return false;
            }
            received += static_cast<std::int64_t>(size);
            return true;
        });
        // Tested before completeness, because a failed write also makes the reader return false: a
        // full disk must be reported as 507, not as a cut-off upload.
        if (writeError) ioFailure("write " + transfer.path, writeError);
        if (!complete) throw ToolError(400, "incomplete_upload", "The upload of " + transfer.path + " was cut off.");
        // Some write errors show only on close, so this comes before the rename, while the old
        // file is still in place.
        if (!file.closeReportingFailure()) ioFailure("write " + transfer.path, errno);
        if (::rename(partial.c_str(), local.c_str()) != 0) ioFailure("write " + transfer.path, errno);
        // The temporary name is gone after the rename; cleared so that an error from here on has
        // nothing to unlink.
        partial.clear();
        written(tree, transfer.path, local);
        sendJSON(response, 200, {{"size", received}});
    } catch (const ToolError& error) {
        // Removes the half-written file first, then reads whatever body is still unread, and only
        // then answers.
        if (!partial.empty()) ::unlink(partial.c_str());
        discardBody();
        sendError(response, error);
    }
}

} // namespace arvexsim
