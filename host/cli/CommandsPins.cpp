// zinth pin / unpin / pins: files and folders kept on this computer for use without the phone.
// The list lives in the user's state folder (PinList); running mounts keep what it names whole
// in their caches, and `zinth pin` reads a new pin through a running mount at once.

#include "host/cli/CommandError.hpp"
#include "host/cli/Context.hpp"
#include "host/cli/DriveAddress.hpp"
#include "host/cli/TerminalText.hpp"

#include "ArvexKit/PhoneDrives.hpp"
#include "host/common/HostError.hpp"
#include "host/common/PinList.hpp"
#include "host/fuse/MountRecord.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <fstream>
#include <system_error>

namespace zinth::cli {

namespace {

namespace fs = std::filesystem;

// DRIVE:PATH, or a path inside a running mount ("~/Phones/Pixel/To Pixel/a.txt").
DriveAddress resolveTarget(const std::string& text, const std::vector<arvex::PhoneDrive>& drives) {
    std::error_code failed;
    // Links are resolved so that the result can be compared with the recorded mount points. The
    // path need not exist: weakly_canonical resolves the part that does and keeps the rest as
    // written.
    const auto absolute = fs::weakly_canonical(fs::absolute(text, failed), failed);
    // A colon usually means DRIVE:PATH, so such a text counts as a local path only if something
    // exists under exactly that name. Text without a colon is tried against the mounts first.
    if (!failed && (text.find(':') == std::string::npos || fs::exists(absolute, failed))) {
        for (const auto& record : fuse::MountRecord::all()) {
            const auto inside = absolute.lexically_relative(record.mountpoint);
            // Skips what isn't below this mount: no relative path at all, one that climbs out
            // through "..", or the mount point itself, which holds all drives and names none.
            if (inside.empty() || inside.native().starts_with("..") || inside == ".") continue;
            // With a mount at /home/u/Phones and the target /home/u/Phones/Pixel/To Pixel/a.txt,
            // `inside` is "Pixel/To Pixel/a.txt": the first part names the drive, and the rest is
            // joined to "To Pixel/a.txt". A drive's own folder leaves `path` empty.
            auto parts = inside.begin();
            const std::string drive = parts->string();
            std::string path;
            for (++parts; parts != inside.end(); ++parts)
                path += (path.empty() ? "" : "/") + parts->string();
            const auto found = DriveAddress::findDrive(drive, drives);
            return DriveAddress(found, DriveAddress::drivePath(path, found));
        }
    }
    // Reached when no mount contains the path, so plain text without a colon ends up here too and
    // is judged by DriveAddress::parse.
    return DriveAddress::parse(text, drives);
}

// Reads what the pin names through a running mount, so it is downloaded now; how many bytes.
uint64_t readThroughMounts(const DriveAddress& address) {
    uint64_t bytes = 0;
    for (const auto& record : fuse::MountRecord::all()) {
        // A record may outlive its mount, and reading below a mount without a daemon fails, so
        // both must hold.
        if (!record.mounted() || !record.daemonAlive()) continue;
        auto shown = record.mountpoint / address.drive().name;
        if (!address.isRoot()) shown /= address.display();
        std::vector<fs::path> files;
        std::error_code failed;
        if (fs::is_directory(shown, failed)) {
            // The paths are collected before any file is read. Listing errors go into `failed` and
            // end the walk without an exception, so what was found up to then is still read.
            for (fs::recursive_directory_iterator it(shown, failed), end; !failed && it != end; it.increment(failed))
                if (it->is_regular_file(failed)) files.push_back(it->path());
        } else if (fs::is_regular_file(shown, failed)) {
            files.push_back(shown);
        }
        std::vector<char> buffer(1 << 20);
        for (const auto& file : files) {
            std::ifstream in(file, std::ios::binary);
            // The last piece of a file sets the stream's fail state but still delivers bytes,
            // which is why gcount is tested as well. A file of 2.5 MiB gives two full buffers,
            // then 524288 bytes, then a count of 0 that ends the loop.
            while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
                bytes += static_cast<uint64_t>(in.gcount());
            // Running into the end of a file sets eof and fail but not bad, so bad singles out a
            // real read error, such as the phone not answering.
            if (in.bad())
                throw CommandError(host::exitFailure, "Couldn't read " + file.string() +
                                                          " from the phone; it stays pinned and is fetched when the "
                                                          "phone answers.");
        }
        // One served mount is enough, so the others aren't read. With no served mount the function
        // gives 0, and the pin is still in the list.
        break;
    }
    return bytes;
}

nlohmann::json asJSON(const std::vector<host::PinList::Pin>& pins, const std::vector<arvex::PhoneDrive>& drives) {
    auto list = nlohmann::json::array();
    for (const auto& pin : pins) {
        // The stored drive id is the fallback text. It stays when the drive has since been removed
        // from the list; otherwise the loop replaces it with the readable address.
        std::string shown = pin.drive + ":" + pin.path;
        for (const auto& drive : drives)
            if (drive.id == pin.drive) shown = DriveAddress(drive, pin.path).describe();
        list.push_back({{"drive", pin.drive}, {"path", pin.path}, {"shown", shown}});
    }
    return list;
}

int pin(Context& context, const std::vector<std::string>& targets) {
    const auto drives = arvex::PhoneDrives::load();
    auto pins = host::PinList::load();
    // Holds every target, including those that were pinned before, so pinning again fetches the
    // content once more without adding a second entry.
    std::vector<DriveAddress> added;
    for (const auto& target : targets) {
        const auto address = resolveTarget(target, drives);
        if (!address.isRoot()) {
            // A typo would otherwise sit in the list and keep nothing.
            auto extension = context.extension(address.drive());
            (void)extension.item(address.identifier(), context.stop());
        }
        // The drive's id is stored and not its name, so the entry doesn't hang on what the drive
        // is called.
        const host::PinList::Pin entry{address.drive().id, address.path()};
        if (std::find(pins.begin(), pins.end(), entry) == pins.end()) pins.push_back(entry);
        added.push_back(address);
    }
    // Saved before any content is read. Reading can take long or fail, and readThroughMounts
    // promises in its message that the file stays pinned.
    host::PinList::save(pins);
    uint64_t read = 0;
    for (const auto& address : added)
        read += readThroughMounts(address);
    context.output.result({{"pins", asJSON(host::PinList::load(), drives)}, {"bytes_read", read}},
                          [&](std::ostream& out) {
                              for (const auto& address : added)
                                  out << "Pinned " << TerminalText::clean(address.describe()) << "\n";
                              out << "Pinned files are kept whole by the mount and read without the phone; they "
                                     "follow changes on the phone at each look for changes.\n";
                          });
    return host::exitOK;
}

int unpin(Context& context, const std::vector<std::string>& targets) {
    const auto drives = arvex::PhoneDrives::load();
    auto pins = host::PinList::load();
    for (const auto& target : targets) {
        const auto address = resolveTarget(target, drives);
        const host::PinList::Pin entry{address.drive().id, address.path()};
        // The entry must match exactly in drive and path: a file inside a pinned folder isn't an
        // entry of its own and can't be unpinned separately.
        auto it = std::find(pins.begin(), pins.end(), entry);
        // Thrown before the save, so one wrong target leaves all pins in place, even those already
        // erased from the copy in memory. Naming the same target twice fails as well, because the
        // first round has removed it.
        if (it == pins.end())
            throw CommandError(host::exitUsage, address.describe() + " is not pinned. See the pins with `zinth pins`.");
        pins.erase(it);
    }
    host::PinList::save(pins);
    context.output.result({{"pins", asJSON(pins, drives)}}, [&](std::ostream& out) {
        out << "Unpinned; the mount may let the copies go when it needs room.\n";
    });
    return host::exitOK;
}

int list(Context& context) {
    const auto drives = arvex::PhoneDrives::load();
    const auto pins = host::PinList::load();
    // The machine-readable result is the bare array here, whereas pin and unpin wrap it in an
    // object under "pins".
    context.output.result(asJSON(pins, drives), [&](std::ostream& out) {
        if (pins.empty()) out << "Nothing is pinned. Keep a file or folder with `zinth pin DRIVE:PATH`.\n";
        for (const auto& shown : asJSON(pins, drives))
            out << TerminalText::clean(shown["shown"].get<std::string>()) << "\n";
    });
    return host::exitOK;
}

} // namespace

void addPinCommands(CLI::App& app, Context& context) {
    // Static, so the text is built once and shared by the two commands that take targets.
    static const std::string targetHelp =
        "DRIVE:PATH (e.g. pixel:\"To Pixel/report.pdf\"), a folder, or a path inside the mount";
    // The parser fills this vector after the function has returned, and the lambdas hold the
    // shared pointer so that it is still there when the action runs.
    auto pinTargets = std::make_shared<std::vector<std::string>>();
    auto* pinCommand = app.add_subcommand("pin", "Keep files or folders on this computer, readable without the phone");
    pinCommand->add_option("TARGET", *pinTargets, targetHelp)->required();
    pinCommand->footer("A pinned file is downloaded now (through a running mount), kept whole and never evicted,\n"
                       "and follows changes on the phone. The list is kept in $XDG_STATE_HOME/zinth/pins.json.\n\n"
                       "Example:\n  zinth pin \"pixel:To Pixel/report.pdf\" ~/Phones/Pixel/\"Recent Photos\"");
    pinCommand->callback(
        [&context, pinTargets] { context.action = [&context, pinTargets] { return pin(context, *pinTargets); }; });

    auto unpinTargets = std::make_shared<std::vector<std::string>>();
    auto* unpinCommand = app.add_subcommand("unpin", "Stop keeping pinned files or folders on this computer");
    unpinCommand->add_option("TARGET", *unpinTargets, targetHelp)->required();
    unpinCommand->callback([&context, unpinTargets] {
        context.action = [&context, unpinTargets] { return unpin(context, *unpinTargets); };
    });

    auto* pinsCommand = app.add_subcommand("pins", "List the pinned files and folders");
    pinsCommand->callback([&context] { context.action = [&context] { return list(context); }; });
}

} // namespace zinth::cli
