// The file commands: one request at a time through the drive extension of the drive's domain,
// as the framework would make them: ls, stat, get, put, mkdir, rm, thumbnail, changes.
//
// Addresses are checked before any request (DriveAddress). Local files are never replaced
// unless --force says so, and what arrives is written under a temporary name first, so an
// interrupted `get` leaves nothing half-written behind.

#include "host/cli/CommandError.hpp"
#include "host/cli/Context.hpp"
#include "host/cli/DriveAddress.hpp"
#include "host/cli/ItemView.hpp"
#include "host/cli/LocalDestination.hpp"
#include "host/cli/TerminalText.hpp"

#include "host/common/AnchorStore.hpp"
#include "host/common/TemplateItem.hpp"
#include "host/common/TemporaryFile.hpp"

#include "ArvexKit/PhoneDrives.hpp"
#include "extension/FileProviderExtension.hpp"
#include "fileprovider/FileProviderError.hpp"
#include "platform/Files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>

namespace zinth::cli {

namespace {

namespace fs = std::filesystem;
using fileprovider::Item;
using ItemList = std::vector<std::shared_ptr<Item>>;

// Carries out the commands that read and change what is on a drive. Each command but `changes`
// parses its target into a DriveAddress first; requests then go through a blocking extension
// opened for that drive, and results reach context.output as JSON together with a function that
// writes the text form. `changes` takes a whole drive and is the one command with memory between
// runs: it keeps a sync anchor in AnchorStore. addFileCommands binds the options and leaves the
// chosen command in context.action to be run later. Failures travel as exceptions, so a command
// that returns gives exitOK.
DriveAddress resolve(const std::string& text) {
    return DriveAddress::parse(text, arvex::PhoneDrives::load());
}

// Shows the shared client's transfers while it lives. A transfer keeps the observer it started
// with, so the line it draws on is shared with the observer and may outlive this object.
class TransferProgress {
  public:
    // `total` is the size as far as the caller knows it: put passes the number of bytes it will
    // send, get passes -1 because it hasn't asked for the size beforehand.
    TransferProgress(const Output& output, std::string label, int64_t total)
        : progress_(std::make_shared<Output::Progress>(output, std::move(label), total)) {
        // With nothing to draw, session_ stays null: no observer is set, and the destructor has
        // none to take away.
        if (!progress_->visible()) return;
        session_ = &FileProviderExtension::sharedRouter()->session();
        session_->setProgressObserver(
            [progress = progress_](const std::string&, int64_t done, int64_t all) { progress->update(done, all); });
    }
    // Clears whatever observer the shared session has, not just its own, so two of these must not
    // be alive at once: the first to end would silence the other.
    ~TransferProgress() {
        if (session_) session_->setProgressObserver(nullptr);
    }
    // A copy would clear the observer when it was destroyed, while the original was still showing
    // a transfer.
    TransferProgress(const TransferProgress&) = delete;
    TransferProgress& operator=(const TransferProgress&) = delete;

  private:
    std::shared_ptr<Output::Progress> progress_;
    // Borrowed from the shared router and not owned. Null means that no observer was set.
    platform::HttpSession* session_ = nullptr;
};

// An item that isn't there arrives as a FileProviderError with the code noSuchItem, not as a null
// pointer. mkdir depends on that to tell a missing folder from other failures.
std::shared_ptr<Item> lookUp(host::BlockingExtension& extension, const DriveAddress& address, Context& context) {
    return extension.item(address.identifier(), context.stop());
}

// Says which folders the phone sent only in part, so that what is missing is not taken for gone.
void warnPartial(Context& context, const arvex::PhoneDrive& drive,
                 const std::vector<fileprovider::ItemIdentifier>& folders, const std::string& consequence) {
    for (const auto& folder : folders) {
        context.output.warning("The phone sent only part of " +
                               TerminalText::clean(DriveAddress::displayPath(drive, ItemView::path(folder))) +
                               " (it stopped moving on through the folder's pages); " + consequence);
    }
}

// Gives the items to show for any address. The root and the tops are known to be folders and cost
// no lookup; anything deeper is looked up first, and a file is returned as a list of just itself.
ItemList listFolder(host::BlockingExtension& extension, const DriveAddress& address, Context& context) {
    if (!address.isRoot() && !address.isTop()) {
        auto item = lookUp(extension, address, context);
        if (!ItemView::isFolder(*item)) return {item};
    }
    // A partial listing is still used: what did arrive is returned, and the warning is given
    // beside it.
    auto listing = extension.listItems(address.identifier(), context.stop());
    warnPartial(context, address.drive(), listing.partial, "items past those shown are missing from this list.");
    // The root keeps the drive's order of its folders.
    if (!address.isRoot()) ItemView::sort(listing.items);
    return listing.items;
}

int ls(Context& context, const std::string& target) {
    const auto address = resolve(target);
    auto extension = context.extension(address.drive());
    const auto items = listFolder(extension, address, context);
    auto data = nlohmann::json::array();
    for (const auto& item : items)
        data.push_back(ItemView::json(*item));
    context.output.result(data, [&](std::ostream& out) {
        // The root holds only the drive's top folders, so their names with a slash are enough;
        // other listings get a full row for each item.
        if (address.isRoot()) {
            for (const auto& item : items)
                out << TerminalText::clean(item->filename()) << "/\n";
            return;
        }
        for (const auto& item : items)
            out << ItemView::row(*item) << "\n";
    });
    // A file target yields one item, so this is reached only for folders.
    if (items.empty()) context.output.note(address.describe() + " is empty.");
    return host::exitOK;
}

// Unlike ls, it has no shortcut for the root and the tops: their details also come from the
// extension.
int stat(Context& context, const std::string& target) {
    const auto address = resolve(target);
    auto extension = context.extension(address.drive());
    const auto item = lookUp(extension, address, context);
    context.output.result(ItemView::json(*item),
                          [&](std::ostream& out) { out << ItemView::details(*item, address.drive()); });
    return host::exitOK;
}

struct GetOptions {
    std::string source;
    // Empty means the file's own name in the current directory, "-" means standard output, and an
    // existing folder gets the file put inside it.
    std::string destination;
    bool force = false;
};

// Works from cheap to costly: arguments and destination are judged before anything is fetched, the
// contents arrive in a temporary file, and the destination's name is taken last.
int get(Context& context, const GetOptions& options) {
    const auto address = resolve(options.source);
    // The root and the tops are recognised from the address alone. A deeper folder can't be, so
    // that test follows the fetch.
    if (address.isRoot() || address.isTop()) {
        throw host::UsageError(address.describe() + " is a folder; `zinth get` copies one file. "
                                                    "See what is in it with `zinth ls`.");
    }
    // Only the bare "-" counts; a file of that name can still be written as "./-".
    const bool toStdout = options.destination == "-";
    if (toStdout && context.output.stdoutIsTerminal()) {
        throw host::UsageError(
            "Not writing a file's bytes to the terminal: give a destination, or redirect the output.");
    }
    if (toStdout && context.output.json()) throw host::UsageError("--json needs a destination file, not \"-\".");
    // For "pixel:From Pixel/Report.txt" with no destination this is "Report.txt", relative to the
    // current directory.
    fs::path destination = options.destination.empty() ? fs::path(address.name()) : fs::path(options.destination);
    if (!toStdout) {
        std::error_code error;
        // The overload with an error code treats a path that doesn't exist as "not a folder"
        // instead of throwing. An existing Documents becomes Documents/Report.txt.
        if (fs::is_directory(destination, error)) destination /= address.name();
        // An early check, so that a destination that can't be used is reported before the download
        // and not after it.
        LocalDestination::check(destination, options.force);
    }

    auto extension = context.extension(address.drive());
    // Declared outside the block below because the temporary file it holds must outlast the
    // progress display.
    host::FetchedContents fetched;
    {
        // The block ends the display, and with it the observer, before any result or error is
        // printed.
        TransferProgress progress(context.output, "Getting " + address.name(), -1);
        fetched = extension.fetchContents(address.identifier(), context.stop());
    }
    // The item may be missing from what was fetched, so it is tested before it is used.
    if (fetched.item && ItemView::isFolder(*fetched.item)) {
        throw host::UsageError(address.describe() + " is a folder; `zinth get` copies one file.");
    }
    std::error_code error;
    // Taken now because the file leaves this path when it is moved. On failure file_size returns
    // the largest value of its type, which is why the output below looks at `error` and shows 0
    // instead.
    const auto size = fs::file_size(fetched.file.path(), error);
    if (toStdout) {
        std::ifstream in(fetched.file.path(), std::ios::binary);
        std::cout << in.rdbuf();
        std::cout.flush();
        if (!in || !std::cout) {
            // A reader that went away (`| head`) is the usual cause: SIGPIPE is blocked, so the
            // write failed and the download is removed as this unwinds.
            throw CommandError(host::exitFailure,
                               "The file couldn't be written to standard output (" +
                                   std::string(errno == EPIPE ? "it was closed" : std::strerror(errno)) + ").");
        }
        // Returns without calling output.result, so that standard output holds the file's bytes
        // and nothing else.
        return host::exitOK;
    }
    // Checked again: the destination may have appeared while the file was on its way. Without
    // --force the final rename itself also refuses a file created after this check.
    LocalDestination::check(destination, options.force);
    // Done while the file still has its temporary name, so its mode is settled before it appears
    // at the destination.
    LocalDestination::applyUmask(fetched.file.path());
    try {
        fetched.file.moveTo(destination, options.force);
    } catch (const fs::filesystem_error& failure) {
        // Only a destination that has come into being meanwhile gets the friendlier message. A
        // full disk or a missing folder goes on as the original exception.
        if (failure.code() != std::errc::file_exists) throw;
        throw host::UsageError(destination.string() + " appeared while the file was on its way; it was left as it "
                                                      "is. Add --force to replace it, or give another destination.");
    }
    context.output.result({{"path", address.path()}, {"saved_to", destination.string()}, {"size", error ? 0 : size}},
                          [&](std::ostream& out) {
                              out << "Saved " << address.describe() << " to "
                                  << TerminalText::clean(destination.string()) << " ("
                                  << Output::bytes(error ? 0 : static_cast<int64_t>(size)) << ").\n";
                          });
    return host::exitOK;
}

// The folder to create something in: the root and the tops need no request; anything deeper
// must be a folder.
void requireFolder(host::BlockingExtension& extension, const DriveAddress& folder, Context& context) {
    if (folder.isRoot() || folder.isTop()) return;
    // A folder that doesn't exist ends in lookUp's exception, so put never creates the folder it
    // copies into.
    if (!ItemView::isFolder(*lookUp(extension, folder, context))) {
        throw host::UsageError(folder.describe() + " is a file, not a folder.");
    }
}

// Copies `from` into the existing file `to`, reading until the end, and gives the bytes copied.
int64_t copyToEnd(const fs::path& from, const fs::path& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    if (!in) throw host::UsageError(from.string() + " can't be read.");
    // Reads until the stream ends, whatever size the file system gives for the source.
    out << in.rdbuf();
    out.flush();
    // An empty source leaves rdbuf() with nothing inserted, which sets failbit on `out`.
    if (in.bad() || out.bad())
        throw CommandError(host::exitFailure, "A copy of " + from.string() + " couldn't be made.");
    out.close();
    // Measured on the copy, since the source may still claim a size of 0. The stream is closed
    // first so that everything written is counted.
    return static_cast<int64_t>(fs::file_size(to));
}

struct PutOptions {
    std::string file;
    std::string folder;
    std::string name;
};

// Checks the local file, the address and the name before the first request. The name on the drive
// is decided by the extension, so the output goes by the item it returns.
int put(Context& context, const PutOptions& options) {
    const fs::path local(options.file);
    std::error_code error;
    // Follows symbolic links, so a link to a regular file can be copied. A folder, a pipe or a
    // device is turned away below.
    const auto status = fs::status(local, error);
    if (!fs::exists(status)) throw host::UsageError("There is no file " + options.file + " here.");
    if (!fs::is_regular_file(status)) {
        throw host::UsageError(options.file + " isn't a regular file; `zinth put` copies one file at a time.");
    }
    if (::access(local.c_str(), R_OK) != 0) throw host::UsageError(options.file + " can't be read.");
    const auto folder = resolve(options.folder);
    // For "docs/report.pdf" without --name this is "report.pdf".
    const std::string name = options.name.empty() ? local.filename().string() : options.name;
    DriveAddress::checkName(name);

    auto extension = context.extension(folder.drive());
    requireFolder(extension, folder, context);
    auto size = static_cast<int64_t>(fs::file_size(local, error));
    // Files of /proc and /sys say they are empty and still have bytes to read: the upload sends
    // as many bytes as the size says, so such a file is read to its end into a copy first.
    host::TemporaryFile copy;
    fs::path source = fs::absolute(local);
    // A file that really is empty comes this way too and ends with size 0 again. One that claims 0
    // but yields 120 bytes is sent with size 120.
    if (size == 0) {
        // Assigned to the variable declared above the block, so that the file `source` points to
        // still exists while it is uploaded.
        copy = host::TemporaryFile(platform::files::makeTemporaryFile("zinth-put"));
        size = copyToEnd(local, copy.path());
        source = copy.path();
    }
    auto item = std::make_shared<host::TemplateItem>(folder.identifier(), name, std::nullopt);
    host::ChangedItem created;
    {
        TransferProgress progress(context.output, "Putting " + name, size);
        created = extension.createItem(item, source, fileprovider::noCreateOptions, context.stop());
    }
    const auto& result = *created.item;
    // A taken name is no error: asked for "report.pdf", the extension may create "report 2.pdf".
    // Comparing the two names is how that is noticed; scripts see it as "renamed" in the JSON.
    const bool renamed = result.filename() != name;
    auto data = ItemView::json(result);
    data["renamed"] = renamed;
    context.output.result(data, [&](std::ostream& out) {
        out << "Put " << options.file << " into " << folder.describe()
            << (renamed ? " as \"" + TerminalText::clean(result.filename()) + "\"" : std::string()) << ".\n";
    });
    if (renamed) {
        context.output.note("The name \"" + TerminalText::clean(name) + "\" was taken there, so nothing was replaced.");
    }
    return host::exitOK;
}

// Creates the folder at `address` in its parent, which must exist; with `mayExist`, an existing
// folder there is returned instead.
std::shared_ptr<Item> makeFolder(host::BlockingExtension& extension, const DriveAddress& address, bool mayExist,
                                 Context& context) {
    // Needs an address below a top, so that the parent is a folder things can be created in; mkdir
    // deals with the root and the tops before it calls this.
    auto item = std::make_shared<host::TemplateItem>(address.parent().identifier(), address.name(),
                                                     platform::ContentType::folder());
    auto created =
        extension
            .createItem(item, std::nullopt, mayExist ? fileprovider::mayAlreadyExist : fileprovider::noCreateOptions,
                        context.stop())
            .item;
    // With the option, an existing file of that name makes the extension choose another name.
    if (mayExist && created->filename() != address.name()) {
        // mkdir has already looked for the name and found nothing, so this happens when a file
        // took it between that lookup and the request. The folder made beside it stays, and the
        // message names it.
        throw CommandError(host::exitFailure, address.describe() + " is a file, not a folder; a folder \"" +
                                                  TerminalText::clean(created->filename()) + "\" was made beside it.");
    }
    return created;
}

int mkdir(Context& context, const std::string& target, bool parents) {
    const auto address = resolve(target);
    if (address.isRoot() || address.isTop()) {
        // With --parents an existing folder is fine, so there is nothing to do and no request is
        // made.
        if (parents) return host::exitOK;
        throw CommandError(host::exitFailure, address.describe() + " is one of the drive's folders; it always exists.");
    }
    auto extension = context.extension(address.drive());
    std::shared_ptr<Item> created;
    if (parents) {
        // Each missing folder from the top down; one that is there must be a folder.
        std::vector<DriveAddress> chain;
        // Walks up from the target and puts each parent in front: "pixel:Inbox/a/b" gives Inbox/a,
        // then Inbox/a/b. It stops before the top, which needs no creating; the target lies below
        // one, so the chain is never empty.
        for (auto at = address; !at.isTop(); at = at.parent())
            chain.insert(chain.begin(), at);
        // The target is the last step, so `created` ends up as the target itself and is set by the
        // time it is shown.
        for (const auto& step : chain) {
            try {
                auto found = lookUp(extension, step, context);
                if (!ItemView::isFolder(*found)) throw host::UsageError(step.describe() + " is a file, not a folder.");
                created = found;
                continue;
            } catch (const fileprovider::FileProviderError& error) {
                // Only a missing item leads on to creating it. Any other failure, such as a phone
                // that can't be reached, says nothing about whether the folder exists and is
                // passed on.
                if (error.code() != fileprovider::FileProviderError::noSuchItem) throw;
            }
            // Passes true because the folder may have been created by someone else since the
            // lookup; that folder then serves as well.
            created = makeFolder(extension, step, true, context);
        }
    } else {
        try {
            // Here finding the item is the failure. Without this lookup a taken name would not be
            // refused: the extension would make a folder under another name, as it does for put.
            lookUp(extension, address, context);
            throw CommandError(host::exitFailure, address.describe() + " already exists.");
        } catch (const fileprovider::FileProviderError& error) {
            if (error.code() != fileprovider::FileProviderError::noSuchItem) throw;
        }
        created = makeFolder(extension, address, false, context);
    }
    context.output.result(ItemView::json(*created), [&](std::ostream& out) {
        // Shows the name from the created item and not the one asked for, as the extension may
        // have picked another.
        out << "Created folder " << address.parent().describe() << (address.parent().isRoot() ? "" : "/")
            << TerminalText::clean(created->filename()) << ".\n";
    });
    return host::exitOK;
}

int rm(Context& context, const std::string& target, bool recursive) {
    const auto address = resolve(target);
    auto extension = context.extension(address.drive());
    // For the root and the tops the lookup is skipped, and the extension itself answers whether
    // they can be deleted.
    if (!address.isRoot() && !address.isTop()) {
        const auto item = lookUp(extension, address, context);
        // Asked before deleting, because deleteItem is given no word on whether the item is a
        // folder. A missing item already fails in the lookup.
        if (ItemView::isFolder(*item) && !recursive) {
            throw host::UsageError(address.describe() + " is a folder. Remove it with everything in it with "
                                                        "`zinth rm -r`.");
        }
    }
    extension.deleteItem(address.identifier(), context.stop());
    context.output.result({{"path", address.path()}, {"removed", true}},
                          [&](std::ostream& out) { out << "Removed " << address.describe() << ".\n"; });
    return host::exitOK;
}

struct ThumbnailOptions {
    std::string target;
    // Empty means standard output. Unlike in get, "-" has no special meaning here and names a
    // file.
    std::string output;
    bool force = false;
};

int thumbnail(Context& context, const ThumbnailOptions& options) {
    const auto address = resolve(options.target);
    if (options.output.empty() && context.output.stdoutIsTerminal()) {
        throw host::UsageError("Not writing JPEG bytes to the terminal: add -o FILE, or redirect the output.");
    }
    if (options.output.empty() && context.output.json()) throw host::UsageError("--json needs -o FILE.");
    // Made before the request, so an unusable destination costs no transfer.
    if (!options.output.empty()) LocalDestination::check(options.output, options.force);

    auto extension = context.extension(address.drive());
    const auto thumbnails = extension.fetchThumbnails({address.identifier()}, context.stop());
    // An entry for the right item can still come without image data, so both are required;
    // otherwise the dereference below would have nothing to read.
    const auto found = std::find_if(thumbnails.begin(), thumbnails.end(), [&](const auto& thumbnail) {
        return thumbnail.identifier == address.identifier() && thumbnail.imageData;
    });
    if (found == thumbnails.end()) {
        throw CommandError(host::exitNotFound, "There is no thumbnail for " + address.describe() +
                                                   ": only photos directly in " + address.drive().title("Photos") +
                                                   " have one, once the phone has made it.");
    }
    // Refers into `thumbnails`, which therefore has to stay alive until the bytes are written.
    const auto& bytes = *found->imageData;
    if (options.output.empty()) {
        // Writes by length, since JPEG data contains zero bytes that would end a C string early.
        std::cout.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        std::cout.flush();
        if (!std::cout) throw CommandError(host::exitFailure, "The thumbnail couldn't be written to standard output.");
        return host::exitOK;
    }
    // Created readable by its owner alone and given its usual mode in the next step, so it is
    // never more open than the final mode allows.
    platform::files::writeAtomically(options.output, bytes, 0600);
    LocalDestination::applyUmask(options.output);
    context.output.result({{"path", address.path()}, {"saved_to", options.output}, {"size", bytes.size()}},
                          [&](std::ostream& out) {
                              out << "Saved the thumbnail of " << address.describe() << " to " << options.output << " ("
                                  << Output::bytes(static_cast<int64_t>(bytes.size())) << ").\n";
                          });
    return host::exitOK;
}

// Has three ways to run: no stored anchor gives a full listing (`first`), an expired one gives a
// full listing too (`restarted`), and otherwise only the differences since the anchor are fetched.
// All three end by storing a new anchor.
int changes(Context& context, const std::string& which) {
    const auto drive = DriveAddress::findDrive(which, arvex::PhoneDrives::load());
    auto extension = context.extension(drive);
    host::AnchorStore anchors;
    const auto& workingSet = fileprovider::workingSet;

    ItemList updated;
    std::vector<std::string> deleted;
    std::vector<fileprovider::ItemIdentifier> partial;
    bool first = false, restarted = false;
    fileprovider::SyncAnchor anchor;
    // Anchors are kept by the drive's id, so the drive's name can change without losing the place.
    if (auto saved = anchors.anchor(drive.id, workingSet)) {
        try {
            auto found = extension.enumerateChanges(workingSet, *saved, context.stop());
            updated = std::move(found.updated);
            for (const auto& identifier : found.deleted)
                deleted.push_back(ItemView::path(identifier));
            anchor = std::move(found.anchor);
            partial = std::move(found.partial);
        } catch (const fileprovider::FileProviderError& error) {
            // Other failures leave the command here with the stored anchor untouched, so the next
            // run compares from the same point and misses nothing.
            if (error.code() != fileprovider::FileProviderError::syncAnchorExpired) throw;
            restarted = true;
        }
    } else {
        first = true;
    }
    // `deleted` stays empty on this path: without an anchor that can be used there is no earlier
    // state that something could be missing from.
    if (first || restarted) {
        auto listing = extension.listItems(workingSet, context.stop());
        updated = std::move(listing.items);
        partial = std::move(listing.partial);
        auto current = extension.currentSyncAnchor(workingSet, context.stop());
        // Leaves before setAnchor, so a first run that fails here is a first run again next time.
        if (!current) {
            throw CommandError(host::exitUnreachable, "The drive's current state couldn't be read; nothing was "
                                                      "recorded. Try again when the phone can be reached.");
        }
        anchor = std::move(*current);
    }
    // Reached only when all requests have succeeded; storing it earlier would skip changes that
    // were never fetched.
    anchors.setAnchor(drive.id, workingSet, anchor);

    // Items come from all over the drive, so they are ordered by full path, which keeps the items
    // of one folder near each other.
    std::sort(updated.begin(), updated.end(), [](const auto& a, const auto& b) {
        return ItemView::path(a->itemIdentifier()) < ItemView::path(b->itemIdentifier());
    });
    std::sort(deleted.begin(), deleted.end());
    auto updatedJSON = nlohmann::json::array();
    for (const auto& item : updated)
        updatedJSON.push_back(ItemView::json(*item));
    auto partialJSON = nlohmann::json::array();
    for (const auto& folder : partial)
        partialJSON.push_back(ItemView::path(folder));
    // "first" and "restarted" tell a script how to read "updated": if either is true it is the
    // whole drive, otherwise just the differences.
    nlohmann::json data = {{"drive", drive.id},      {"first", first},     {"restarted", restarted},
                           {"updated", updatedJSON}, {"deleted", deleted}, {"partial", partialJSON}};
    warnPartial(context, drive, partial,
                "what it left out is kept as it was and not shown as deleted. Ask again later to see all.");
    if (restarted)
        context.output.note("The last look at " + drive.name +
                            " is too old to compare with; listing everything again.");
    context.output.result(data, [&](std::ostream& out) {
        for (const auto& item : updated) {
            // In a full listing nothing has been updated as such, so the entries are merely
            // indented.
            out << (first || restarted ? "  " : "updated  ")
                << DriveAddress::displayPath(drive, ItemView::path(item->itemIdentifier())) << "\n";
        }
        for (const auto& path : deleted)
            out << "deleted  " << DriveAddress::displayPath(drive, path) << "\n";
    });
    if (first || restarted) {
        context.output.note("That is everything on " + drive.name + " now; the next `zinth changes " + drive.id +
                            "` shows what changed since.");
    } else if (updated.empty() && deleted.empty()) {
        // Kept to runs that compared with an anchor. An empty full listing gets the note above
        // instead, since nothing was compared.
        context.output.note("Nothing changed on " + drive.name + " since the last look.");
    }
    return host::exitOK;
}

} // namespace

void addFileCommands(CLI::App& app, Context& context) {
    const std::string addressHelp = "DRIVE:PATH, e.g. pixel:\"To Pixel/report.pdf\" or pixel:Inbox/report.pdf";

    auto lsTarget = std::make_shared<std::string>();
    auto* lsCommand = app.add_subcommand("ls", "List a drive's folders, or a folder on it");
    lsCommand->add_option("TARGET", *lsTarget, "DRIVE, or DRIVE:PATH of a folder or file")->required();
    lsCommand->footer("Examples:\n  zinth ls pixel\n  zinth ls \"pixel:To Pixel\"\n  zinth ls pixel:Photos --json");
    // The callback runs during parsing and only stores the action. The action holds its own share
    // of the target, so the string lives as long as the action does; `context` is held by
    // reference and must outlive both.
    lsCommand->callback(
        [&context, lsTarget] { context.action = [&context, lsTarget] { return ls(context, *lsTarget); }; });

    auto statTarget = std::make_shared<std::string>();
    auto* statCommand = app.add_subcommand("stat", "Show one item's details");
    statCommand->add_option("TARGET", *statTarget, addressHelp)->required();
    statCommand->callback(
        [&context, statTarget] { context.action = [&context, statTarget] { return stat(context, *statTarget); }; });

    auto getOptions = std::make_shared<GetOptions>();
    auto* getCommand = app.add_subcommand("get", "Copy a file from a drive to this computer");
    getCommand->add_option("SOURCE", getOptions->source, addressHelp)->required();
    // Not required, so a missing DEST stays an empty string, which get reads as "here".
    getCommand->add_option("DEST", getOptions->destination,
                           "Where to save it: a file, a folder, or - for standard output (default: here)");
    getCommand->add_flag("-f,--force", getOptions->force, "Replace a file already at the destination");
    getCommand->footer("Example:\n  zinth get \"pixel:From Pixel/Report.txt\" ~/Documents/");
    getCommand->callback(
        [&context, getOptions] { context.action = [&context, getOptions] { return get(context, *getOptions); }; });

    auto putOptions = std::make_shared<PutOptions>();
    auto* putCommand = app.add_subcommand("put", "Copy a file from this computer into a folder of a drive");
    putCommand->add_option("FILE", putOptions->file, "The file to copy")->required();
    putCommand->add_option("FOLDER", putOptions->folder, "DRIVE:FOLDER, e.g. \"pixel:To Pixel\"")->required();
    putCommand->add_option("--name", putOptions->name, "The name on the drive (default: the file's name)");
    putCommand->footer("Nothing on the drive is ever replaced: when the name is taken, the copy gets the next free\n"
                       "variant (\"report 2.pdf\"), and the name used is shown.\n\n"
                       "Example:\n  zinth put report.pdf \"pixel:To Pixel\"");
    putCommand->callback(
        [&context, putOptions] { context.action = [&context, putOptions] { return put(context, *putOptions); }; });

    auto mkdirTarget = std::make_shared<std::string>();
    // Starts as false, the value mkdir sees when the flag isn't given.
    auto mkdirParents = std::make_shared<bool>(false);
    auto* mkdirCommand = app.add_subcommand("mkdir", "Create a folder on a drive");
    mkdirCommand->add_option("TARGET", *mkdirTarget, "DRIVE:PATH of the new folder")->required();
    mkdirCommand->add_flag("-p,--parents", *mkdirParents, "No error if it exists; create missing parents too");
    mkdirCommand->callback([&context, mkdirTarget, mkdirParents] {
        context.action = [&context, mkdirTarget, mkdirParents] { return mkdir(context, *mkdirTarget, *mkdirParents); };
    });

    auto rmTarget = std::make_shared<std::string>();
    auto rmRecursive = std::make_shared<bool>(false);
    auto* rmCommand = app.add_subcommand("rm", "Remove a file or folder from a drive");
    rmCommand->add_option("TARGET", *rmTarget, addressHelp)->required();
    rmCommand->add_flag("-r,--recursive", *rmRecursive, "Remove a folder with everything in it");
    rmCommand->footer("Only items inside the Inbox and Outbox folders can be removed.");
    rmCommand->callback([&context, rmTarget, rmRecursive] {
        context.action = [&context, rmTarget, rmRecursive] { return rm(context, *rmTarget, *rmRecursive); };
    });

    auto thumbnailOptions = std::make_shared<ThumbnailOptions>();
    auto* thumbnailCommand = app.add_subcommand("thumbnail", "Get a photo's thumbnail (JPEG)");
    thumbnailCommand->add_option("TARGET", thumbnailOptions->target, "DRIVE:PATH of a photo")->required();
    // type_name puts FILE in the help where CLI11 would show its general word for a text value.
    thumbnailCommand->add_option("-o,--output", thumbnailOptions->output, "Write it to FILE (default: standard output)")
        ->type_name("FILE");
    thumbnailCommand->add_flag("-f,--force", thumbnailOptions->force, "Replace FILE if it exists");
    thumbnailCommand->footer("Example:\n  zinth thumbnail \"pixel:Recent Photos/IMG_0001.jpg\" -o thumb.jpg");
    thumbnailCommand->callback([&context, thumbnailOptions] {
        context.action = [&context, thumbnailOptions] { return thumbnail(context, *thumbnailOptions); };
    });

    auto changesDrive = std::make_shared<std::string>();
    auto* changesCommand = app.add_subcommand("changes", "Show what changed on a drive since the last `zinth changes`");
    changesCommand->add_option("DRIVE", *changesDrive, "The drive's id or name")->required();
    changesCommand->footer("The first run lists everything and remembers where it stopped; each later run shows the\n"
                           "items updated and deleted since the previous one.");
    changesCommand->callback([&context, changesDrive] {
        context.action = [&context, changesDrive] { return changes(context, *changesDrive); };
    });
}

} // namespace zinth::cli
