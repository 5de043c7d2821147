// The file tools. Bytes never travel inside a tool call: fs_read / fs_write hand out a transfer
// address and the bytes move by a plain GET or PUT, straight to or from a file on disk.
//
// Subtleties:
// - A disk tree's tools time out after 20 s without an answer; storage and share trees keep
//   the default, as the relay may have to wake a slower backend for them.
// - The bearer token goes only where the relay lives: a transfer address that wants it on
//   another host (outside the relay's origin and cookie domain), or over plain http when the
//   relay itself is https, is refused, not used without it; a relay that hands out such an
//   address is broken or tampered with, and a plain failure says so better than a 401 would.
// - A download that fails in any way leaves no temporary file behind: only a caller who got
//   the file's path owns it.
// - An unauthorised answer to a PUT that carried no token is the address refusing, not the
//   session ending: signing in again would not help.

#include "ArvexKit/FileEntry.hpp"
#include "ArvexKit/FileListing.hpp"
#include "ArvexKit/FileLocation.hpp"
#include "ArvexKit/FileTransfer.hpp"
#include "ArvexKit/FileTree.hpp"
#include "ArvexKit/Router.hpp"
#include "ArvexKit/StatReply.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace arvex {

namespace {

constexpr double diskToolTimeout = 20;

std::optional<double> toolTimeout(const FileTree& tree) {
    if (tree.kind() == FileTree::Kind::disk) return diskToolTimeout;
    return std::nullopt;
}

JSONObject argumentsAt(const FileLocation& location) {
    JSONObject arguments = location.tree.arguments();
    arguments.insert_or_assign("path", location.path);
    return arguments;
}

bool succeeded(const platform::HttpResponse& response) {
    return response.isHTTP && response.statusCode >= 200 && response.statusCode <= 299;
}

int64_t statusOf(const platform::HttpResponse& response) {
    return response.isHTTP ? static_cast<int64_t>(response.statusCode) : 0;
}

// "bytes FIRST-LAST/TOTAL" of a 206 answer; the total may be "*" (unknown).
struct ContentRange {
    uint64_t first = 0;
    std::optional<uint64_t> total;

    static std::optional<ContentRange> parse(const std::string& text) {
        unsigned long long first = 0, last = 0;
        char rest[24] = {};
        if (std::sscanf(text.c_str(), "bytes %llu-%llu/%23s", &first, &last, rest) != 3 || last < first)
            return std::nullopt;
        ContentRange range{first, std::nullopt};
        if (std::string_view(rest) != "*") {
            char* end = nullptr;
            range.total = std::strtoull(rest, &end, 10);
            if (end == rest || *end != '\0') return std::nullopt;
        }
        return range;
    }
};

// Removes a downloaded file unless it was handed on.
class TemporaryFile {
  public:
    explicit TemporaryFile(std::filesystem::path file) : file_(std::move(file)) {}
    ~TemporaryFile() {
        if (!file_.empty()) {
            std::error_code ignored;
            std::filesystem::remove(file_, ignored);
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    std::filesystem::path release() { return std::exchange(file_, {}); }

  private:
    std::filesystem::path file_;
};

} // namespace

FileListing Router::list(const FileTree& tree, const std::string& path, bool recursive, std::optional<int64_t> from) {
    JSONObject arguments = tree.arguments();
    arguments.insert_or_assign("path", path);
    arguments.insert_or_assign("limit", recursive ? recursiveListPage : listPage);
    if (recursive) arguments.insert_or_assign("recursive", true);
    if (from) arguments.insert_or_assign("offset", *from);
    auto body = rawCall("fs_list", arguments, toolTimeout(tree));
    return decodeReply<FileListing>(body, "fs_list").fillingPaths(path);
}

std::optional<FileEntry> Router::stat(const FileLocation& location) {
    JSONObject arguments = argumentsAt(location);
    arguments.insert_or_assign("allow_missing", true);
    auto body = rawCall("fs_stat", arguments, toolTimeout(location.tree));
    return decodeReply<StatReply>(body, "fs_stat").entry;
}

std::filesystem::path Router::fetch(const FileLocation& location) {
    auto address = transfer("fs_read", location);
    return download(address.url, address.bearer);
}

void Router::upload(const std::filesystem::path& file, const FileLocation& location) {
    auto address = transfer("fs_write", location);
    putFile(file, address.url, address.bearer);
}

void Router::makeFolder(const FileLocation& location) {
    rawCall("fs_mkdir", argumentsAt(location), toolTimeout(location.tree));
}

void Router::delete_(const FileLocation& location, bool folder) {
    JSONObject arguments = argumentsAt(location);
    arguments.insert_or_assign("recursive", folder);
    try {
        rawCall("fs_delete", arguments, toolTimeout(location.tree));
    } catch (const RouterError& error) {
        if (error.code != "not_found") throw;
    }
}

std::optional<std::string> Router::allowedRoot(const std::string& node) {
    try {
        rawCall("fs_list", {{"node", node}, {"path", "/"}, {"limit", 1}}, diskToolTimeout);
        return std::nullopt;
    } catch (const RouterError& error) {
        if (auto root = rootFromRefusal(error.message)) return root;
        throw;
    }
}

Router::TransferAddress Router::transfer(const std::string& tool, const FileLocation& location) {
    JSONObject arguments = argumentsAt(location);
    arguments.insert_or_assign("transfer", "url");
    auto body = rawCall(tool, arguments, toolTimeout(location.tree));
    return decodeReply<FileTransfer>(body, tool).address(baseURL(), cookieDomain());
}

platform::HttpRequest Router::transferRequest(const std::string& url, bool bearer, const char* method) {
    FileTransfer::check(baseURL(), cookieDomain(), {url, bearer});
    platform::HttpRequest request(url);
    request.method = method;
    request.timeoutInterval = idleTimeout(defaultTimeout);
    if (bearer) request.setValue("Bearer " + currentToken(), "Authorization");
    return request;
}

std::filesystem::path Router::download(const std::string& url, bool bearer) {
    auto request = transferRequest(url, bearer, "GET");
    auto result = withTransportErrors([&] { return session().download(request); });
    TemporaryFile file(std::move(result.file));
    if (!succeeded(result.response)) {
        throw RouterError(RouterError::Kind::refused, "", "The file couldn’t be fetched.", std::nullopt,
                          statusOf(result.response));
    }
    return file.release();
}

std::optional<uint64_t> Router::read(const FileLocation& location, uint64_t offset, std::optional<uint64_t> length,
                                     const TakeBytes& take) {
    auto address = transfer("fs_read", location);
    return downloadRange(address.url, address.bearer, offset, length, take);
}

std::optional<uint64_t> Router::downloadRange(const std::string& url, bool bearer, uint64_t offset,
                                              std::optional<uint64_t> length, const TakeBytes& take) {
    FileTransfer::check(baseURL(), cookieDomain(), {url, bearer});
    if (length && *length == 0) return std::nullopt;
    auto request = transferRequest(url, bearer, "GET");
    if (offset > 0 || length) {
        std::string range = "bytes=" + std::to_string(offset) + "-";
        if (length) range += std::to_string(offset + *length - 1);
        request.setValue(range, "Range");
    }
    // Worked out from the first bytes' answer, which is the same object every time.
    std::optional<uint64_t> total;
    uint64_t position = 0;
    bool started = false;
    auto receive = [&](const platform::HttpResponse& head, const char* data, std::size_t size) {
        if (!started) {
            started = true;
            if (head.statusCode == 206) {
                const auto parsed = ContentRange::parse(head.header("Content-Range").value_or(""));
                if (!parsed) {
                    throw RouterError(RouterError::Kind::malformed, "",
                                      "The file’s transfer sent part of the file without saying which part.");
                }
                position = parsed->first;
                total = parsed->total;
            } else if (auto announced = head.header("Content-Length")) {
                total = std::strtoull(announced->c_str(), nullptr, 10);
            }
        }
        take(position, data, size);
        position += size;
        return true;
    };
    auto response = withTransportErrors([&] { return session().stream(request, receive); });
    if (!succeeded(response)) {
        throw RouterError(RouterError::Kind::refused, "", "The file couldn’t be fetched.", std::nullopt,
                          statusOf(response));
    }
    return total;
}

void Router::putFile(const std::filesystem::path& file, const std::string& url, bool bearer) {
    auto request = transferRequest(url, bearer, "PUT");
    request.maxResponseSize = maxReplySize;

    auto result = withTransportErrors([&] { return session().upload(request, file); });
    if (succeeded(result.response)) return;

    RouterError error = errorFromReply(result.body, statusOf(result.response), "fs_write");
    if (!bearer && error.kind == RouterError::Kind::signedOut) {
        error.kind = RouterError::Kind::refused;
        error.callID.reset();
    }
    throw error;
}

std::optional<std::string> Router::rootFromRefusal(const std::string& message) {
    static constexpr std::string_view opening = "allow-roots ([";
    const auto start = message.find(opening);
    if (start == std::string::npos) return std::nullopt;
    const auto from = start + opening.size();
    const auto end = message.find("])", from);
    if (end == std::string::npos) return std::nullopt;

    std::string roots = message.substr(from, end - from);
    if (const auto space = roots.find(" /"); space != std::string::npos) roots.resize(space);
    if (!roots.starts_with('/')) return std::nullopt;
    return roots;
}

} // namespace arvex
