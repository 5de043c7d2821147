#pragma once
// What every command shares: the output, the stop token of the interrupts, the extensions of
// the domains used in this run, and the action the command line chose. Commands register
// themselves on the CLI11 app (one file per command group) and set `action` when chosen; main
// runs it after the whole line was parsed, so options may come in any order.

#include "host/cli/Interrupts.hpp"
#include "host/cli/Output.hpp"
#include "host/common/BlockingExtension.hpp"
#include "host/common/DomainExtensions.hpp"

#include "ArvexKit/PhoneDrive.hpp"

#include <CLI/CLI.hpp>

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

namespace zinth::cli {

class Context {
  public:
    explicit Context(Interrupts& interrupts);

    Output output;
    std::function<int()> action;

    std::stop_token stop() const { return interrupts_.token(); }
    bool interrupted() const { return interrupts_.interrupted(); }
    Interrupts& interrupts() { return interrupts_; }

    // The drive extension of the drive's domain (one per domain for the run).
    host::BlockingExtension extension(const arvex::PhoneDrive& drive);

    // The app group, or CommandError saying how to get one (`what` names what needs it).
    static std::string requireAppGroup(const std::string& what);

  private:
    Interrupts& interrupts_;
    host::DomainExtensions extensions_;
};

// One registration function per command group.
void addSessionCommands(CLI::App& app, Context& context);
void addDriveCommands(CLI::App& app, Context& context);
void addDemoCommands(CLI::App& app, Context& context);
void addFileCommands(CLI::App& app, Context& context);
void addDeviceCommands(CLI::App& app, Context& context);
void addOrganisationCommands(CLI::App& app, Context& context);
void addMountCommands(CLI::App& app, Context& context);
void addPinCommands(CLI::App& app, Context& context);

} // namespace zinth::cli
