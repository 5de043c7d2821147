// The file tools. Each names a tree ("node" [+ "storage"], or "share") and a phone path, which
// ConfinedFolder turns into a local path inside the tree's folder. Replies carry entries whose
// "path" keeps the form the caller used, so a client can map them back by prefix.

#include "sim/Arguments.hpp"
#include "sim/Crypto.hpp"
#include "sim/SimulatorImpl.hpp"

#include "platform/FileDescriptor.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>

namespace fs = std::filesystem;

namespace arvexsim {

namespace {

constexpr auto transferLifetime = std::chrono::minutes(15);
constexpr std::int64_t defaultListLimit = 1000;

std::string stringArgument(const nlohmann::json& arguments, const std::string& key, const char* fallback) {
    return arguments::text(arguments, key, fallback);
}
bool boolArgument(const nlohmann::json& arguments, const std::string& key) {
    return arguments::flag(arguments, key);
}
std::int64_t countArgument(const nlohmann::json& arguments, const std::string& key, std::int64_t fallback) {
    return arguments::count(arguments, key, fallback);
}

// The caller's path with doubled and trailing separators removed; the empty path is the root.
std::string displayPath(const std::string& path) {
    auto parts = ConfinedFolder::components(path);
    if (parts.empty()) return "/";
    // A relative path stays relative: "a//b/" gives "a/b" and "/a//b/" gives "/a/b".
    std::string out = path.front() == '/' ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i)
        out += (i ? "/" : "") + parts[i];
    return out;
}

std::string childPath(const std::string& parent, const std::string& name) {
    return parent == "/" ? "/" + name : parent + "/" + name;
}

std::string isoTime(const struct timespec& time) {
    std::tm utc{};
    gmtime_r(&time.tv_sec, &utc);
    char text[40];
    auto n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%03ldZ", time.tv_nsec / 1000000);
    return text;
}

nlohmann::json entryOf(const std::string& name, const std::string& path, const struct stat& info) {
    // Member by member: a braced list builds and inspects a temporary array for every pair, which
    // a long listing pays thousands of times.
    nlohmann::json entry(nlohmann::json::value_t::object);
    auto& members = entry.get_ref<nlohmann::json::object_t&>();
    members.emplace("name", name);
    members.emplace("path", path);
    members.emplace("is_dir", S_ISDIR(info.st_mode));
    if (!S_ISDIR(info.st_mode)) members.emplace("size", static_cast<std::int64_t>(info.st_size));
    members.emplace("modified_at", isoTime(info.st_mtim));
    return entry;
}

// Turns an errno into the caller's error and never returns. Callers deal with ENOENT first where
// it means "not found"; here it would come out as a 500.
[[noreturn]] void ioFailure(const std::string& what, int error) {
    if (error == EACCES || error == EPERM)
        throw ToolError(403, "permission_denied", "The phone doesn’t allow " + what + ".");
    throw ToolError(500, "io_error", "The phone couldn’t " + what + ": " + std::strerror(error) + ".");
}

std::string notFoundMessage(const std::string& path) {
    return "There’s no file or folder at " + path + ".";
}

// ".../.camera/request" on a phone's disk.
bool isCameraRequest(const Simulator::Impl::Tree& tree, const std::string& path) {
    // The last two components decide, at any depth, and the storage area and shares don't count:
    // "/DCIM/.camera/request" on a phone's disk is a request, "/request" is not.
    auto parts = ConfinedFolder::components(path);
    return !tree.phone.empty() && !tree.storage && parts.size() >= 2 && parts.back() == "request" &&
           parts[parts.size() - 2] == ".camera";
}

// A root covers itself and what lies below it, by whole components: "/DCIM" allows "/DCIM/a" but
// not "/DCIM2". Slashes at the end of a root are dropped first, while "/" allows everything.
bool isAllowed(const std::string& phonePath, const std::vector<std::string>& roots) {
    return std::any_of(roots.begin(), roots.end(), [&](std::string root) {
        while (root.size() > 1 && root.back() == '/')
            root.pop_back();
        return root == "/" || phonePath == root || phonePath.starts_with(root + "/");
    });
}

} // namespace

// --- trees and paths

Simulator::Impl::Tree Simulator::Impl::treeOf(const nlohmann::json& arguments) {
    // Reads the current state on each call, so a phone that went offline is refused from the next
    // call on. A "share" argument wins over "node".
    std::lock_guard lock(mutex);
    if (arguments.contains("share")) {
        auto network = stringArgument(arguments, "share", nullptr);
        auto it = shares.find(network);
        if (it == shares.end())
            throw ToolError(404, "unknown_share", "There’s no shared folder named " + network + ".");
        return Tree{ConfinedFolder(it->second), {}, network, false, {}, defaultTransfers};
    }
    auto node = stringArgument(arguments, "node", nullptr);
    auto it = phones.find(node);
    if (it == phones.end()) throw ToolError(404, "unknown_node", "There’s no phone named " + node + " on Arvex.");
    const Phone& phone = it->second;
    if (phone.offline) throw ToolError(503, "node_offline", "The phone " + node + " is offline.");
    auto transfers = phone.transfers.value_or(defaultTransfers);
    if (boolArgument(arguments, "storage")) {
        if (!phone.storage) throw ToolError(404, "no_storage", "The phone " + node + " has no storage area.");
        // The allowed roots apply to the disk alone; a storage area gets an empty list, which
        // resolve() takes as no limit.
        return Tree{ConfinedFolder(*phone.storage), node, {}, true, {}, transfers};
    }
    return Tree{ConfinedFolder(phone.disk), node, {}, false, phone.allowRoots, transfers};
}

Simulator::Impl::Tree Simulator::Impl::treeOf(const Transfer& transfer) {
    // Rebuilds the arguments that name the transfer's tree, so it passes the same checks as a tool
    // call: a phone that has since gone offline, or a share that was removed, is refused here too.
    nlohmann::json arguments;
    if (!transfer.network.empty()) {
        arguments["share"] = transfer.network;
    } else {
        arguments["node"] = transfer.phone;
        if (transfer.storage) arguments["storage"] = true;
    }
    return treeOf(arguments);
}

fs::path Simulator::Impl::resolve(const Tree& tree, const std::string& path, bool followLast) {
    auto refuse = [&](const std::string& shown) {
        std::string list;
        for (const auto& root : tree.allowRoots)
            list += (list.empty() ? "" : " ") + root;
        throw ToolError(403, "forbidden",
                        "Access to " + shown + " isn’t allowed on this phone: allow-roots ([" + list + "])");
    };
    // The path is checked as asked, before the folder is consulted, and again as the place it
    // resolves to. Both refusals show the asked path, so the message doesn't give away where a
    // link leads.
    auto logical = ConfinedFolder::absolute(ConfinedFolder::components(path));
    if (!tree.allowRoots.empty() && !isAllowed(logical, tree.allowRoots)) refuse(logical);
    auto local = tree.folder.resolve(path, followLast);
    // A link inside an allowed root may still lead to a place the phone keeps closed.
    if (!tree.allowRoots.empty() && !isAllowed(tree.folder.phonePathOf(local), tree.allowRoots)) refuse(logical);
    return local;
}

// --- tools

// Pages split the listing in name order (depth first when recursive): an entry's key is its
// path below the listed folder with "\0" between components, so plain string order is the
// walk's order and a page resumes after the key its position stands for, whatever was added or
// removed meanwhile. Only the page's entries are looked at closely; the rest are counted.
nlohmann::json Simulator::Impl::fsList(const ToolCall& call) {
    // Works in four steps: find where the page starts, walk the tree to pick the page's entries
    // and count the rest, look up the picked entries, and store a mark for the next page. The
    // mutex is held for short stretches, not during the walk.
    const auto& arguments = call.arguments;
    auto tree = treeOf(arguments);
    auto path = stringArgument(arguments, "path", "/");
    auto limit = countArgument(arguments, "limit", defaultListLimit);
    // With room for at least one entry, page.back() further down exists whenever entries remain
    // after the page.
    if (limit < 1) throw ToolError(400, "invalid_arguments", "The argument \"limit\" must be 1 or more.");
    const bool positioned = arguments.contains("offset");
    auto offset = countArgument(arguments, "offset", 0);
    bool recursive = boolArgument(arguments, "recursive");
    auto local = resolve(tree, path);

    struct stat info {};
    if (::stat(local.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) throw ToolError(404, "not_found", notFoundMessage(path));
        ioFailure("read " + path, errno);
    }
    if (!S_ISDIR(info.st_mode)) throw ToolError(409, "not_a_folder", path + " is a file, not a folder.");
    // A phone's camera notices a request whose folder is looked at, however it was written.
    if (auto parts = ConfinedFolder::components(path); !tree.phone.empty() && !tree.storage && !parts.empty() &&
                                                       parts.back() == ".camera" &&
                                                       fs::is_regular_file(local / "request"))
        noticeCameraRequest(tree.phone, local / "request");

    const std::string shownRoot = displayPath(path);
    // A mark is good for one listing: the tree, the path as shown and whether it is recursive. The
    // limit isn't part of it, so the page size can change between calls.
    const std::string listingID =
        (tree.network.empty() ? "node " + tree.phone + (tree.storage ? " storage" : "") : "share " + tree.network) +
        "\n" + shownRoot + (recursive ? "\nrecursive" : "");
    std::optional<std::string> after;
    std::int64_t first = 0;
    bool shuffle;
    PagePositions form;
    {
        std::lock_guard lock(mutex);
        shuffle = shuffleListings;
        form = pagePositions;
        if (positioned && offset > 0 && !ignorePagePositions) {
            // A token must be known and come from this same listing. An index that isn't known is
            // taken as a plain count of entries to skip.
            if (form == PagePositions::token) {
                auto mark = tokenMarks.find(offset);
                if (mark == tokenMarks.end() || mark->second.listing != listingID)
                    throw ToolError(400, "invalid_arguments",
                                    "The argument \"offset\" must be a \"next\" that this listing gave.");
                after = mark->second.after;
            } else if (auto mark = indexMarks.find({listingID, offset}); mark != indexMarks.end()) {
                after = mark->second;
            } else {
                first = offset;
            }
        }
    }

    struct Found {
        std::string key; // components joined by "\0"
        std::string name;
        std::string shown; // the path as the caller sees it
        bool link = false;
    };
    // Links are listed as what they point to but never descended into (no loops), and links
    // that lead out of the tree are left out.
    auto listed = [&](const fs::path& folder, const std::string& name, unsigned char type) {
        // Plain entries cost no system call here. A link needs a target that exists, so dangling
        // ones are left out as well.
        if (type != DT_LNK) return true;
        const auto child = folder / name;
        struct stat target {};
        return tree.folder.contains(child) && ::stat(child.c_str(), &target) == 0;
    };
    // Entries below `folder` that lie before the page or after it: counted, not looked at. Every
    // page counts the whole tree, from the folders' kept children: one stat() a folder.
    auto countBelow = [&](auto& self, const fs::path& folder) -> std::int64_t {
        // Takes itself as a parameter because a lambda can't call itself by name. The same
        // listed() test as in the walk keeps the total in line with what the pages show.
        std::int64_t count = 0;
        const auto children = folders.children(folder);
        for (const auto& [name, type] : *children) {
            if (!listed(folder, name, type)) continue;
            ++count;
            if (type == DT_DIR) count += self(self, folder / name);
        }
        return count;
    };
    std::vector<Found> page;
    std::int64_t total = 0;  // entries in walk order so far
    std::int64_t before = 0; // of them, those at or before the resume point
    bool passed = !after;    // past the resume point (or there is none)
    // Visits a folder's entries in name order, a folder before its contents. The comparisons with
    // resumeName depend on children() giving the names sorted as plain strings.
    auto walk = [&](auto& self, const fs::path& folder, const std::string& key, const std::string& shown) -> void {
        // Until passed, the resume point lies in this folder or below: names compare as its keys do.
        std::string_view resumeName;
        bool resumeBelow = false;
        if (!passed) {
            // Cuts out the part of the resume key that matters in this folder. For "a\0b\0c" the
            // listed folder compares with "a" and folder "a" with "b", both with more below;
            // folder "a\0b" compares with "c", the entry itself.
            resumeName = std::string_view(*after).substr(key.empty() ? 0 : key.size() + 1);
            const auto end = resumeName.find('\0');
            resumeBelow = end != std::string_view::npos;
            resumeName = resumeName.substr(0, end);
        }
        auto keyOf = [&](const std::string& name) { return key.empty() ? name : key + '\0' + name; };
        const auto children = folders.children(folder);
        for (const auto& [name, type] : *children) {
            if (!listed(folder, name, type)) continue;
            const bool descend = recursive && type == DT_DIR;
            // Called just where an entry may be skipped, as counting a folder walks all of it.
            auto count = [&] { return 1 + (descend ? countBelow(countBelow, folder / name) : 0); };
            if (!passed) {
                if (name == resumeName) {
                    // This entry lies before the page, so it is counted but not added. If it is
                    // the resume point itself, its contents come next; if the point lies deeper,
                    // the search goes on inside. Should that deeper entry be gone, the first
                    // greater name found afterwards ends the search.
                    ++total;
                    ++before;
                    passed = !resumeBelow;
                    if (descend) self(self, folder / name, keyOf(name), childPath(shown, name));
                    continue;
                }
                if (name < resumeName) {
                    // A smaller name sorts before the resume point together with everything below
                    // it, so the whole subtree is passed over at once.
                    const auto skipped = count();
                    total += skipped;
                    before += skipped;
                    continue;
                }
                passed = true; // the resume point is gone: this is the first entry after it
            }
            if (static_cast<std::int64_t>(page.size()) >= limit) {
                total += count();
                continue;
            }
            // With first 5 and total 2, a folder with two entries below it counts as 3 and is
            // skipped whole; with three below, the page starts inside it and it has to be opened.
            if (total < first) {
                // A position the listing never gave, counted from the start: skip what ends before it.
                if (const auto skipped = count(); total + skipped <= first) {
                    total += skipped;
                    continue;
                }
            }
            auto childKey = keyOf(name);
            auto childShown = childPath(shown, name);
            // Here total is this entry's index from 0. A folder before first may be opened but
            // isn't added itself.
            if (total >= first) page.push_back({childKey, name, childShown, type == DT_LNK});
            ++total;
            if (descend) self(self, folder / name, childKey, childShown);
        }
    };
    walk(walk, local, "", shownRoot);
    // The mark gives a key, so the number is worked out anew: if two of the ten entries up to it
    // were deleted, first becomes 8 and a page of ten ends at 18.
    if (after) first = before;
    first = std::min(first, total);
    const auto last = first + static_cast<std::int64_t>(page.size());

    std::vector<nlohmann::json> entries;
    entries.reserve(page.size());
    // A page comes folder by folder: each entry is looked up in its open folder, not from the root.
    std::optional<std::string_view> openKey;
    platform::FileDescriptor openFolder;
    for (const auto& entry : page) {
        const std::string_view key = entry.key;
        const auto cut = key.rfind('\0');
        const auto folderKey = cut == std::string_view::npos ? std::string_view() : key.substr(0, cut);
        // openKey starts without a value, so the first entry opens its folder even when that is
        // the listed folder with its empty key.
        if (folderKey != openKey) {
            std::string folder = local.native() + '/' + std::string(folderKey);
            // Separators below the listed folder become slashes: key "a\0b\0c" is name "c" in
            // folder "a/b".
            std::replace(folder.begin() + static_cast<std::ptrdiff_t>(local.native().size()), folder.end(), '\0', '/');
            openFolder = platform::FileDescriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            openKey = folderKey;
        }
        // listed() has checked that a link leads inside the tree, so its target's details are
        // shown. Anything else is read without following, in case it became a link since the walk.
        struct stat shownInfo {};
        // Gone since the walk: left out of this page.
        if (::fstatat(openFolder.get(), entry.name.c_str(), &shownInfo, entry.link ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        entries.push_back(entryOf(entry.name, entry.shown, shownInfo));
    }
    // Mixes the reply alone; the mark below comes from page, which keeps its order.
    if (shuffle) std::shuffle(entries.begin(), entries.end(), std::mt19937(std::random_device{}()));

    nlohmann::json reply = {{"entries", std::move(entries)}, {"truncated", last < total}, {"total", total}};
    if (last < total) {
        // The last picked entry, even if it vanished before its details were read: the walk can
        // resume after a key that no longer exists.
        const auto& key = page.back().key;
        std::lock_guard lock(mutex);
        constexpr std::size_t kept = 4096;
        if (form == PagePositions::token) {
            const auto token = nextPageToken;
            nextPageToken += 7919;
            tokenMarks[token] = {listingID, key};
            if (tokenMarks.size() > kept) tokenMarks.erase(tokenMarks.begin());
            reply["next"] = token;
        } else {
            // The order list gets a mark once, when it is new. Listing the same page again updates
            // its key but not its age, and beyond 4096 marks the oldest is dropped.
            if (indexMarks.insert_or_assign({listingID, last}, key).second)
                indexMarkOrder.emplace_back(listingID, last);
            if (indexMarkOrder.size() > kept) {
                indexMarks.erase(indexMarkOrder.front());
                indexMarkOrder.pop_front();
            }
            reply["next"] = last;
        }
    }
    std::function<void(const nlohmann::json&)> hook;
    {
        std::lock_guard lock(mutex);
        // Copied out and called without the lock, so the hook can call back into the simulator.
        // What it changes can show from the next page on, as this one is finished.
        hook = afterListingPage;
    }
    if (hook) hook(arguments);
    return reply;
}

nlohmann::json Simulator::Impl::fsStat(const ToolCall& call) {
    const auto& arguments = call.arguments;
    auto tree = treeOf(arguments);
    auto path = stringArgument(arguments, "path", nullptr);
    bool allowMissing = boolArgument(arguments, "allow_missing");
    auto local = resolve(tree, path);

    struct stat info {};
    if (::stat(local.c_str(), &info) != 0) {
        // allow_missing covers a path that isn't there, not one that can't be read.
        if (errno != ENOENT && errno != ENOTDIR) ioFailure("read " + path, errno);
        if (allowMissing) return nlohmann::json::object();
        throw ToolError(404, "not_found", notFoundMessage(path));
    }
    auto parts = ConfinedFolder::components(path);
    return {{"entry", entryOf(parts.empty() ? "/" : parts.back(), displayPath(path), info)}};
}

nlohmann::json Simulator::Impl::fsRead(const ToolCall& call) {
    const auto& arguments = call.arguments;
    auto tree = treeOf(arguments);
    auto path = stringArgument(arguments, "path", nullptr);
    auto local = resolve(tree, path);

    struct stat info {};
    if (::stat(local.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) throw ToolError(404, "not_found", notFoundMessage(path));
        ioFailure("read " + path, errno);
    }
    if (S_ISDIR(info.st_mode)) throw ToolError(409, "is_a_folder", path + " is a folder, not a file.");
    if (!S_ISREG(info.st_mode)) throw ToolError(409, "not_a_file", path + " isn’t a regular file.");
    // No content goes into the reply, just a transfer for it. The size is given both inside the
    // transfer and beside it, and is that of this moment.
    auto reply = transferReply(tree, path, false);
    reply["transfer"]["size"] = static_cast<std::int64_t>(info.st_size);
    reply["size"] = static_cast<std::int64_t>(info.st_size);
    return reply;
}

nlohmann::json Simulator::Impl::fsWrite(const ToolCall& call) {
    const auto& arguments = call.arguments;
    auto tree = treeOf(arguments);
    auto path = stringArgument(arguments, "path", nullptr);
    if (ConfinedFolder::components(path).empty())
        throw ToolError(409, "is_a_folder", "The root is a folder, not a file.");
    auto local = resolve(tree, path);

    std::error_code error;
    if (fs::is_directory(local, error)) throw ToolError(409, "is_a_folder", path + " is a folder, not a file.");
    // The phone's app keeps its camera folder ready beside the drive's folders.
    if (isCameraRequest(tree, path) && fs::is_directory(local.parent_path().parent_path(), error))
        fs::create_directory(local.parent_path(), error);
    // Missing folders aren't created for the caller; the camera folder above is the one exception.
    if (!fs::is_directory(local.parent_path(), error))
        throw ToolError(404, "not_found", "The folder for " + path + " doesn’t exist.");
    // With "chunk" the content comes in the call itself; without it the reply holds a transfer to
    // write through.
    if (arguments.contains("chunk")) return writeChunk(tree, path, local, arguments);
    return transferReply(tree, path, true);
}

// Inline content: each chunk is appended to a hidden file beside the target, and the chunk
// marked "done" moves it into place, so readers never see half a file.
nlohmann::json Simulator::Impl::writeChunk(const Tree& tree, const std::string& path, const fs::path& local,
                                           const nlohmann::json& arguments) {
    auto chunk = stringArgument(arguments, "chunk", nullptr);
    auto encoding = stringArgument(arguments, "encoding", "utf8");
    bool done = boolArgument(arguments, "done");
    std::string bytes;
    if (encoding == "utf8") {
        bytes = std::move(chunk);
    } else if (encoding == "base64") {
        std::string urlSafe;
        // The decoder takes the URL form, so both alphabets are accepted and padding is cut:
        // "ab+/" becomes "ab-_".
        for (char c : chunk) {
            if (c == '=') break;
            urlSafe += c == '+' ? '-' : c == '/' ? '_' : c;
        }
        if (!crypto::decodeBase64URL(urlSafe, bytes)) arguments::bad("chunk", "base64 text");
    } else {
        arguments::bad("encoding", "\"utf8\" or \"base64\"");
    }

    // Chunks find their file by tree and absolute path, so "a//b" and "/a/b" continue the same
    // upload. The "s" and "d" keep a storage area apart from the disk.
    auto key = tree.phone + "\n" + tree.network + "\n" + (tree.storage ? "s" : "d") + "\n" +
               ConfinedFolder::absolute(ConfinedFolder::components(path));
    fs::path partial;
    {
        std::lock_guard lock(mutex);
        auto& pending = pendingWrites[key];
        // The hidden file sits in the target's folder so that the rename at the end can stay
        // within one file system.
        if (pending.empty()) pending = local.parent_path() / (std::string(uploadPrefix) + crypto::randomID(8));
        partial = pending;
        // Forgotten before the last bytes are written: a chunk that comes in meanwhile starts a
        // new file instead of growing the one being moved.
        if (done) pendingWrites.erase(key);
    }
    auto forget = [&] {
        std::lock_guard lock(mutex);
        // A new upload may have taken the key by now, so it is removed only while it still names
        // this file.
        if (auto it = pendingWrites.find(key); it != pendingWrites.end() && it->second == partial)
            pendingWrites.erase(it);
        ::unlink(partial.c_str());
    };
    // Each chunk opens the file anew and adds at the end, so the order of the calls is the order
    // of the content.
    platform::FileDescriptor fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
        // Saved because forget() makes calls that can change errno.
        int error = errno;
        forget();
        ioFailure("write " + path, error);
    }
    auto count = ::write(fd.get(), bytes.data(), bytes.size());
    int error = errno;
    // A failed close counts as a failed write, since some errors show up just then. If the write
    // failed first, its error is kept.
    if (!fd.closeReportingFailure() && count >= 0) count = -1, error = errno;
    if (count != static_cast<ssize_t>(bytes.size())) {
        forget();
        ioFailure("write " + path, count < 0 ? error : ENOSPC);
    }
    if (!done) return {{"done", false}};
    if (::rename(partial.c_str(), local.c_str()) != 0) {
        int renameError = errno;
        ::unlink(partial.c_str());
        ioFailure("write " + path, renameError);
    }
    // Comes after the rename, so the camera reads a whole request.
    written(tree, path, local);
    struct stat info {};
    if (::stat(local.c_str(), &info) != 0) ioFailure("write " + path, errno);
    auto parts = ConfinedFolder::components(path);
    return {{"done", true}, {"entry", entryOf(parts.back(), displayPath(path), info)}};
}

void Simulator::Impl::written(const Tree& tree, const std::string& path, const fs::path& local) {
    if (isCameraRequest(tree, path)) noticeCameraRequest(tree.phone, local);
}

nlohmann::json Simulator::Impl::fsMkdir(const ToolCall& call) {
    const auto& arguments = call.arguments;
    auto tree = treeOf(arguments);
    auto path = stringArgument(arguments, "path", nullptr);
    auto local = resolve(tree, path);

    struct stat info {};
    // An existing folder is no error and is reported like a new one.
    if (::stat(local.c_str(), &info) == 0 && !S_ISDIR(info.st_mode))
        throw ToolError(409, "exists", "A file named " + path + " is already there.");
    std::error_code error;
    fs::create_directories(local, error);
    // file_exists isn't final: the stat below tells a folder that is there from a file in the way.
    if (error && error != std::errc::file_exists) {
        if (error == std::errc::not_a_directory)
            throw ToolError(409, "not_a_folder", "A file is in the way of " + path + ".");
        ioFailure("create " + path, error.value());
    }
    if (::stat(local.c_str(), &info) != 0) ioFailure("create " + path, errno);
    if (!S_ISDIR(info.st_mode)) throw ToolError(409, "exists", "A file named " + path + " is already there.");
    auto parts = ConfinedFolder::components(path);
    return {{"entry", entryOf(parts.empty() ? "/" : parts.back(), displayPath(path), info)}};
}

nlohmann::json Simulator::Impl::fsDelete(const ToolCall& call) {
    const auto& arguments = call.arguments;
    auto tree = treeOf(arguments);
    auto path = stringArgument(arguments, "path", nullptr);
    bool recursive = boolArgument(arguments, "recursive");
    if (ConfinedFolder::components(path).empty())
        throw ToolError(403, "forbidden", "The phone’s root folder can’t be deleted.");
    // The link itself goes, never what it points to.
    auto local = resolve(tree, path, false);

    struct stat info {};
    // Uses lstat, so a link to a folder counts as a link and is unlinked rather than emptied.
    if (::lstat(local.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) throw ToolError(404, "not_found", notFoundMessage(path));
        ioFailure("delete " + path, errno);
    }
    if (S_ISDIR(info.st_mode)) {
        if (recursive) {
            std::error_code error;
            fs::remove_all(local, error); // removes links inside, never follows them
            if (error) ioFailure("delete " + path, error.value());
        } else if (::rmdir(local.c_str()) != 0) {
            if (errno == ENOTEMPTY || errno == EEXIST)
                throw ToolError(409, "not_empty", "The folder " + path + " isn’t empty.");
            ioFailure("delete " + path, errno);
        }
    } else if (::unlink(local.c_str()) != 0) {
        ioFailure("delete " + path, errno);
    }
    return {{"deleted", true}};
}

nlohmann::json Simulator::Impl::transferReply(const Tree& tree, const std::string& path, bool write) {
    auto id = crypto::randomID(16);
    {
        std::lock_guard lock(mutex);
        auto now = clock();
        // Expired transfers are cleared whenever a new one is made, so they don't pile up.
        std::erase_if(transfers, [&](const auto& entry) { return entry.second.expires < now; });
        // Keeps the names and the phone path, not a local path, so treeOf(Transfer) can look the
        // tree up again. One made at 12:00 expires at 12:15.
        transfers[id] = Transfer{write, tree.transfers.bearer, tree.phone, tree.network, tree.storage,
                                 path,  now + transferLifetime};
    }
    std::string uri;
    switch (tree.transfers.uri) {
    case TransferURI::absolute:
        // Joined without adding a slash, so the base URL has to end in one.
        uri = server.baseURL() + "transfer/" + id;
        break;
    case TransferURI::absolutePath:
        uri = "/transfer/" + id;
        break;
    case TransferURI::relativePath:
        uri = "transfer/" + id;
        break;
    }
    auto parts = ConfinedFolder::components(path);
    nlohmann::json transfer = {{"uri", uri}, {"name", parts.empty() ? "" : parts.back()}};
    if (tree.transfers.bearer) transfer["auth"] = "bearer";
    return {{"transfer", transfer}};
}

} // namespace arvexsim
