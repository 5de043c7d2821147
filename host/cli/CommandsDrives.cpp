// The drive list: `zinth drives list|add|remove`. The list lives in the app group, where the
// drive extension reads it; every change is read back to be sure it was kept.

#include "host/cli/CommandError.hpp"
#include "host/cli/Context.hpp"
#include "host/cli/DriveAddress.hpp"
#include "host/cli/DriveView.hpp"

#include "host/common/AnchorStore.hpp"

#include "ArvexKit/PhoneDrives.hpp"

#include <algorithm>
#include <functional>
#include <ostream>

namespace zinth::cli {

namespace {

// Builds and edits the stored list of phones that appear as drives. Parsing only puts a closure
// into context.action, so the list is neither read nor changed until that action runs. Adding and
// removing share one path, changeChecked, which takes a function that edits the list and a second
// one that judges the list loaded afterwards; listing only loads. The option values sit in shared
// pointers held by the closures, because CLI11 writes to them after addDriveCommands has returned.
// A command that can't do its work throws; one that returns gives exitOK.
struct NewDrive {
    std::string node;
    // Left empty when not given: add() then fills it from the node id, and an empty device from
    // the name.
    std::string name;
    std::string device;
    std::string folder = "Zinth";
    bool files = true;
    bool photos = true;
    bool replace = false;
};

// Changes the stored list under its lock, then reads it back to be sure the change was kept.
void changeChecked(const std::function<void(std::vector<arvex::PhoneDrive>&)>& change,
                   const std::function<bool(const std::vector<arvex::PhoneDrive>&)>& kept) {
    // Asked for before the list is touched, so an exception from here leaves the list as it was.
    // The value is also needed for the error text below.
    const auto group = Context::requireAppGroup("drives");
    arvex::PhoneDrives::modify(change);
    // The test gets a freshly loaded list, not the vector that `change` edited, so a write that
    // was lost shows up here.
    if (!kept(arvex::PhoneDrives::load())) {
        throw CommandError(host::exitFailure, "The drive list couldn't be saved in the app group " + group +
                                                  ". Check that $XDG_DATA_HOME/zinth/groups can be written.");
    }
}

// The parameter is unsigned char because a signed char would turn the bytes of UTF-8 letters
// negative and so below 0x20. "é" (0xC3 0xA9) passes; a tab (0x09) or DEL (0x7f) does not.
bool hasControlCharacters(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// Throws at the first rule that is broken. It expects the defaults to be filled in already, which
// is why add() calls it after completing name and device.
void check(const NewDrive& drive) {
    // The node id also names the drive's domain and its demonstration folder.
    if (drive.node.empty() || drive.node == "." || drive.node == ".." || drive.node.find('/') != std::string::npos ||
        drive.node.starts_with('.') || hasControlCharacters(drive.node)) {
        throw host::UsageError("\"" + drive.node +
                               "\" can't be a drive's node id: it must not be empty, begin with "
                               "\".\", or contain \"/\" or control characters.");
    }
    for (const auto* text : {&drive.name, &drive.device}) {
        if (text->empty() || hasControlCharacters(*text)) {
            throw host::UsageError("A drive's --name and --device must not be empty or contain control characters.");
        }
    }
    // Looks at the folder one part at a time: "a/../b" gives "a", then "..", and is refused, while
    // "..a" passes because only a whole part counts. An empty folder skips the loop and is
    // accepted.
    std::string_view folder = drive.folder;
    while (!folder.empty()) {
        const auto slash = folder.find('/');
        const auto part = folder.substr(0, slash);
        if (part == "..") {
            throw host::UsageError("The phone folder \"" + drive.folder + "\" must not contain \"..\".");
        }
        // Needed to end the loop at the last part: npos + 1 wraps to 0, so remove_prefix would
        // drop nothing and the same part would come round forever.
        if (slash == std::string_view::npos) break;
        folder.remove_prefix(slash + 1);
    }
    if (hasControlCharacters(drive.folder))
        throw host::UsageError("The phone folder must not contain control characters.");
}

int list(Context& context) {
    const auto drives = arvex::PhoneDrives::load();
    auto data = nlohmann::json::array();
    for (const auto& drive : drives)
        data.push_back(DriveView::json(drive));
    context.output.result(data, [&](std::ostream& out) {
        for (const auto& drive : drives)
            out << DriveView::line(drive) << "\n";
    });
    // An empty list is not an error: the result is still given, as an empty array, and the note
    // only explains it.
    if (drives.empty()) {
        context.output.note(arvex::PhoneDrives::appGroup()
                                ? "No drives yet. Add one with `zinth drives add NODE --name NAME`."
                                : "No drives: there is no app group (ZINTH_APP_GROUP is empty).");
    }
    return host::exitOK;
}

// Takes its own copy of the options, so filling in the defaults leaves the parsed values alone.
int add(Context& context, NewDrive fresh) {
    // The order matters, since device falls back on the finished name. `add pixel` gives name and
    // device "pixel"; with `--name Phone` both become "Phone".
    if (fresh.name.empty()) fresh.name = fresh.node;
    if (fresh.device.empty()) fresh.device = fresh.name;
    check(fresh);
    Context::requireAppGroup("drives");

    const arvex::PhoneDrive drive(fresh.node, fresh.name, fresh.device, fresh.folder, fresh.files, fresh.photos);
    // Set inside the change function and read by the output afterwards, so it has to live outside
    // both.
    bool replacing = false;
    changeChecked(
        [&](std::vector<arvex::PhoneDrive>& drives) {
            const auto existing =
                std::find_if(drives.begin(), drives.end(), [&](const auto& d) { return d.id == fresh.node; });
            replacing = existing != drives.end();
            // Thrown before the vector is edited, so it still holds what it was given.
            if (replacing && !fresh.replace) {
                throw host::UsageError("A drive for node \"" + fresh.node +
                                       "\" is already set up. Add --replace to "
                                       "change it, or remove it first with `zinth drives remove " +
                                       fresh.node + "`.");
            }
            if (replacing) {
                // Drives of that id further down were never shown: the first one wins.
                *existing = drive;
                // Starts one past the entry just overwritten, which would otherwise match and be
                // erased too. With ids a, p, b, p and a new p, the second entry is replaced in
                // place and the last one dropped, leaving a, p, b.
                drives.erase(
                    std::remove_if(std::next(existing), drives.end(), [&](const auto& d) { return d.id == drive.id; }),
                    drives.end());
            } else {
                drives.push_back(drive);
            }
        },
        [&](const std::vector<arvex::PhoneDrive>& drives) {
            // Compares with PhoneDrive's own ==, not by id as the search above does.
            return std::find(drives.begin(), drives.end(), drive) != drives.end();
        });

    context.output.result(DriveView::json(drive), [&](std::ostream& out) {
        out << (replacing ? "Changed drive " : "Added drive ") << DriveView::line(drive) << "\n";
    });
    // Only a warning: by now the drive is stored, and the command still succeeds.
    if (!drive.files && !drive.photos)
        context.output.warning("The drive shows no folders (--no-files and --no-photos).");
    context.output.note("See it with `zinth ls " + drive.id + "`.");
    return host::exitOK;
}

int remove(Context& context, const std::string& which) {
    // `auto` makes this a copy, which is needed because the loaded list is a temporary that is
    // gone after this statement.
    const auto drive = DriveAddress::findDrive(which, arvex::PhoneDrives::load());
    // Used for both the removal and the test after it, so duplicates of the id go together and a
    // single one left over counts as a failure.
    const auto sameID = [&](const arvex::PhoneDrive& d) { return d.id == drive.id; };
    changeChecked([&](std::vector<arvex::PhoneDrive>& drives) { std::erase_if(drives, sameID); },
                  [&](const std::vector<arvex::PhoneDrive>& drives) {
                      return std::none_of(drives.begin(), drives.end(), sameID);
                  });
    // Comes after the checked removal, so a failed one keeps the anchors. Without it, a drive
    // added later under the same id would have `zinth changes` compare against the old drive's
    // state instead of listing everything.
    host::AnchorStore().forget(drive.id);
    context.output.result(DriveView::json(drive), [&](std::ostream& out) {
        out << "Removed drive " << drive.id << " (" << drive.name << "). The files on the phone are untouched.\n";
    });
    return host::exitOK;
}

} // namespace

void addDriveCommands(CLI::App& app, Context& context) {
    auto* drives = app.add_subcommand("drives", "List, add and remove the phones shown as drives");
    drives->require_subcommand(1);

    auto* listCommand = drives->add_subcommand("list", "List the drives");
    listCommand->callback([&context] { context.action = [&context] { return list(context); }; });

    auto fresh = std::make_shared<NewDrive>();
    auto* addCommand = drives->add_subcommand("add", "Show a phone as a drive");
    addCommand->add_option("NODE", fresh->node, "The phone's node id at Arvex")->required();
    addCommand->add_option("--name", fresh->name, "The drive's name (default: the node id)");
    addCommand->add_option("--device", fresh->device,
                           "The word in \"To DEVICE\" and \"From DEVICE\" (default: the name)");
    // capture_default_str reads the value already in the struct, so the help shows "Zinth" without
    // repeating it here.
    addCommand->add_option("--folder", fresh->folder, "The folder on the phone that holds Inbox, Outbox and Photos")
        ->capture_default_str();
    // The "!" makes --no-files store false in the same variable; with neither flag the struct's
    // `true` stays.
    addCommand->add_flag("--files,!--no-files", fresh->files, "Show the phone's Inbox and Outbox (default: yes)");
    addCommand->add_flag("--photos,!--no-photos", fresh->photos, "Show the phone's recent photos (default: yes)");
    addCommand->add_flag("--replace", fresh->replace, "Change the drive of this node if there is one");
    addCommand->footer("Example:\n  zinth drives add pixel --name Pixel --device Pixel");
    addCommand->callback([&context, fresh] { context.action = [&context, fresh] { return add(context, *fresh); }; });

    auto which = std::make_shared<std::string>();
    auto* removeCommand = drives->add_subcommand("remove", "Stop showing a phone as a drive");
    removeCommand->add_option("DRIVE", *which, "The drive's id or name")->required();
    removeCommand->footer("The phone's files are not touched.");
    removeCommand->callback(
        [&context, which] { context.action = [&context, which] { return remove(context, *which); }; });
}

} // namespace zinth::cli
