// Demonstration mode: `zinth demo on|off|init`. With the switch on, every drive shows the files
// of its demonstration folder in the app group instead of the phone's, and nothing goes to
// Arvex.

#include "host/cli/CommandError.hpp"
#include "host/cli/Context.hpp"
#include "host/cli/DriveAddress.hpp"

#include "ArvexKit/PhoneDrives.hpp"
#include "sample/SamplePhone.hpp"

#include <ostream>

namespace zinth::cli {

namespace {

int setSwitch(Context& context, bool on) {
    Context::requireAppGroup("the demonstration switch");
    arvex::PhoneDrives::setFixture(on);
    // Reads the switch back, since a write that didn't last must not be announced as done.
    if (arvex::PhoneDrives::fixture() != on) {
        throw CommandError(host::exitFailure, "The demonstration switch couldn't be saved in the app group. Check "
                                              "that $XDG_DATA_HOME/zinth/groups can be written.");
    }
    context.output.result({{"demonstration", on}}, [&](std::ostream& out) {
        out << (on ? "Demonstration mode is on: drives show their demonstration folders and nothing goes to Arvex.\n"
                   : "Demonstration mode is off: drives show the phones' files through Arvex.\n");
    });
    if (on) context.output.note("Fill the demonstration folders with sample files with `zinth demo init`.");
    return host::exitOK;
}

// True for a folder that doesn't exist yet as well, so a first init fills it. A plain file at that
// path gives false, and so does a folder whose contents can't be listed, because is_empty answers
// false on an error; neither is written into.
bool isEmptyFolder(const std::filesystem::path& folder) {
    std::error_code error;
    if (!std::filesystem::exists(folder, error)) return true;
    return std::filesystem::is_directory(folder, error) && std::filesystem::is_empty(folder, error);
}

// Fills the folders of the named drives, or of every drive when none is named, and tells for each
// one whether it was filled or left. The names are all looked up before the first folder is
// touched, and running it again leaves folders with files alone.
int init(Context& context, const std::vector<std::string>& which) {
    Context::requireAppGroup("demonstration folders");
    const auto all = arvex::PhoneDrives::load();
    std::vector<arvex::PhoneDrive> drives;
    for (const auto& name : which)
        drives.push_back(DriveAddress::findDrive(name, all));
    // Decided by which and not by drives, so that giving no names is the one case that means every
    // drive.
    if (which.empty()) drives = all;
    if (drives.empty()) {
        throw host::UsageError("There are no drives to fill. Add one first with `zinth drives add NODE`.");
    }

    auto report = nlohmann::json::array();
    std::vector<std::string> lines;
    for (const auto& drive : drives) {
        const auto folder = arvex::PhoneDrives::fixtureFolder(drive.id);
        if (!folder) throw CommandError(host::exitFailure, "Drive " + drive.id + " can't have a demonstration folder.");
        // Never write over files someone put there.
        const bool fill = isEmptyFolder(*folder);
        // fill was worked out before this call, because the report below needs the state from
        // before it.
        if (fill) sample::makeSamplePhone(*folder, "");
        report.push_back({{"drive", drive.id}, {"folder", folder->string()}, {"filled", fill}});
        lines.push_back(fill ? "Filled " + folder->string() + " with sample files for " + drive.name + "."
                             : "Left " + folder->string() + " as it is: it already holds files.");
    }
    context.output.result(report, [&](std::ostream& out) {
        for (const auto& line : lines)
            out << line << "\n";
    });
    if (!arvex::PhoneDrives::fixture()) context.output.note("Turn demonstration mode on with `zinth demo on`.");
    return host::exitOK;
}

} // namespace

// Each callback only stores a job in context.action; no switch or folder is touched while the
// command line is being parsed, only when that action is run.
void addDemoCommands(CLI::App& app, Context& context) {
    auto* demo = app.add_subcommand("demo", "Demonstration mode: drives backed by local sample folders");
    demo->require_subcommand(1);
    demo->footer("The folders are $XDG_DATA_HOME/zinth/groups/<app group>/Fixture/<drive id>; each stands for\n"
                 "a drive's root and holds Inbox, Outbox and Photos.");

    demo->add_subcommand("on", "Show every drive from its demonstration folder")->callback([&context] {
        context.action = [&context] { return setSwitch(context, true); };
    });
    demo->add_subcommand("off", "Show the phones' files through Arvex again")->callback([&context] {
        context.action = [&context] { return setSwitch(context, false); };
    });
    // CLI11 keeps a reference to the vector and fills it during parsing, after this function has
    // returned. The callback holds the shared pointer, so the vector lives until init reads it.
    auto which = std::make_shared<std::vector<std::string>>();
    auto* initCommand = demo->add_subcommand("init", "Fill empty demonstration folders with sample files and photos");
    initCommand->add_option("DRIVE", *which, "Only these drives (id or name; default: every drive)");
    initCommand->footer("A folder that already holds files is left as it is.");
    initCommand->callback([&context, which] { context.action = [&context, which] { return init(context, *which); }; });
}

} // namespace zinth::cli
