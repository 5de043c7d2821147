// zinth: the framework's side of the drive extension, one request at a time, and the companion
// app's jobs (sign-in, drives, demonstration mode).

#include "host/cli/Context.hpp"
#include "host/cli/Failure.hpp"
#include "host/cli/Interrupts.hpp"
#include "platform/DetachedWork.hpp"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <chrono>
#include <iostream>
#include <optional>
#include <utility>

namespace {

const char* const exitCodes =
    "Exit codes:\n"
    "  0    done\n"
    "  1    failed (the message says why)\n"
    "  2    bad arguments: unknown drive, malformed path, missing file\n"
    "  3    no such item on the drive\n"
    "  4    refused: the drive or Arvex doesn't allow this\n"
    "  5    signed out: run `zinth signin`\n"
    "  6    the phone or Arvex can't be reached\n"
    "  130  interrupted\n"
    "\n"
    "Settings come from the environment: ARVEX_BASE_URL (another service, such as arvex-sim),\n"
    "ZINTH_APP_GROUP (another app group; empty: none), XDG_DATA_HOME, XDG_STATE_HOME,\n"
    "XDG_CACHE_HOME and TMPDIR.\n"
    "\n"
    "A drive is named by its id or its name; a place on it by DRIVE:PATH, where PATH starts with\n"
    "one of its folders, by name (Inbox, Outbox, Photos) or as shown (\"To Pixel\").";

// The deepest subcommand that was given, and its path ("zinth drives").
std::pair<const CLI::App*, std::string> chosenCommand(const CLI::App& app) {
    // Without a filter, `get_subcommands()` gives only the subcommands found on the command line,
    // so each step goes one level down until none was given. The path built on the way is used in
    // the error text and its `--help` hint.
    std::string path = "zinth";
    const CLI::App* current = &app;
    while (true) {
        const auto chosen = current->get_subcommands();
        if (chosen.empty()) break;
        current = chosen.front();
        path += " " + current->get_name();
    }
    return {current, path};
}

// The word that was meant as a command below `command` but names none, if there is one.
std::optional<std::string> unknownCommand(const CLI::App& command, int argc, char** argv) {
    // With a filter, `get_subcommands` looks at all subcommands defined, not just those given. A
    // command that has none can't have a misspelt one, so its words are left alone.
    if (command.get_subcommands([](const CLI::App*) { return true; }).empty()) return std::nullopt;
    int start = 1;
    // For a nested command the search starts behind its own name: in `zinth --json drives foo`
    // with `drives` chosen, `start` ends at 3 and "foo" is the word found. At the top level it
    // starts right after the program name.
    if (command.get_parent()) {
        while (start < argc && argv[start] != command.get_name())
            ++start;
        ++start;
    }
    for (int i = start; i < argc; ++i) {
        const std::string word = argv[i];
        if (word.empty() || word[0] == '-') continue;
        return word;
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char** argv) {
    // First, before any thread exists (see Interrupts).
    zinth::cli::Interrupts interrupts;
    // Keeps using `interrupts`, so it is declared after it and destroyed before it.
    zinth::cli::Context context(interrupts);
    // Last of all, while the context still lives: detached work (clean-ups, the tail of an
    // operation that already answered) ends before the process does, unless it hangs.
    struct AwaitDetachedWork {
        // Locals are destroyed in reverse order, so being declared after `context` makes this wait
        // run before the context goes. It takes two seconds at most.
        ~AwaitDetachedWork() { (void)platform::awaitDetachedWork(std::chrono::seconds(2)); }
    } detachedWorkEnds;

    CLI::App app{"zinth: your phones as drives, through Arvex"};
    app.name("zinth");
    app.set_version_flag("--version", ZINTH_VERSION);
    app.require_subcommand(1);
    // Lets an option of the main command follow a subcommand, as in `zinth drives --json`.
    // Subcommands inherit this and the footer when they are created, so both are set before the
    // commands are added.
    app.fallthrough();
    app.footer(exitCodes);
    bool json = false;
    app.add_flag("--json", json, "Print the result as JSON, for scripts");

    zinth::cli::addSessionCommands(app, context);
    zinth::cli::addDriveCommands(app, context);
    zinth::cli::addDemoCommands(app, context);
    zinth::cli::addFileCommands(app, context);
    zinth::cli::addDeviceCommands(app, context);
    zinth::cli::addOrganisationCommands(app, context);
    zinth::cli::addMountCommands(app, context);
    zinth::cli::addPinCommands(app, context);

    // Help and version requests arrive as exceptions derived from `ParseError`, so they are caught
    // before it; after it, they would be reported as bad arguments.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        if (argc <= 1) {
            std::cerr << app.help();
            return zinth::host::exitUsage;
        }
        const auto [command, path] = chosenCommand(app);
        // A misspelt command reaches us as a `RequiredError`, since no known subcommand was found.
        // `zinth drvies` therefore names "drvies" instead of saying that a subcommand is required.
        // Other parse errors keep CLI11's own message.
        const auto unknown =
            dynamic_cast<const CLI::RequiredError*>(&e) ? unknownCommand(*command, argc, argv) : std::nullopt;
        if (unknown) {
            std::cerr << "zinth: there is no command \"" << *unknown << "\" in `" << path << "`.";
        } else {
            std::cerr << "zinth: " << e.what() << ".";
        }
        std::cerr << " See `" << path << " --help`.\n";
        return zinth::host::exitUsage;
    }
    // The flag has its value only after parsing, and the output must know the mode before the
    // action prints. Parse errors above are therefore plain text even with --json.
    context.output.setJSON(json);
    if (!context.action) {
        std::cerr << app.help();
        return zinth::host::exitUsage;
    }

    // Whatever the action throws ends here and becomes a message and an exit code.
    try {
        return context.action();
    } catch (...) {
        auto failure = zinth::cli::describeFailure(std::current_exception());
        // An interrupt makes running work fail in various ways, so it replaces whatever error came
        // of it. An action that returns normally keeps its own exit code.
        if (context.interrupted()) failure = {ECANCELED, zinth::host::exitInterrupted, "Interrupted."};
        return context.output.failure(failure);
    }
}
