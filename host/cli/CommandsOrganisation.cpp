// Enrollment and the organisation: `zinth enroll`, `members`, `access`, `audit`, `presence`,
// `remove`.
//
// - Demonstration mode sends nothing to Arvex: `enroll` and `audit` show the kit's demonstration
//   data, the other commands refuse and say how to turn the mode off.
// - A pairing code leads to its registration once, so every hint after the first look names the
//   registration by its session id.
// - `presence` runs until interrupted; the interrupt is its normal end: it ends the watch at
//   Arvex (for a few seconds at most) and exits 0. A second interrupt ends it at once (130).

#include "host/cli/AuditView.hpp"
#include "host/cli/CommandError.hpp"
#include "host/cli/CommandSupport.hpp"
#include "host/cli/Context.hpp"
#include "host/cli/PresenceChange.hpp"
#include "host/cli/RegistrationView.hpp"
#include "host/cli/TerminalText.hpp"

#include "ArvexKit/Fixtures.hpp"
#include "ArvexKit/NameTaken.hpp"
#include "ArvexKit/NodeAccessEntry.hpp"
#include "ArvexKit/OrgMember.hpp"
#include "ArvexKit/Pairing.hpp"
#include "ArvexKit/PhoneDrives.hpp"
#include "ArvexKit/Router.hpp"
#include "ArvexKit/Whoami.hpp"
#include "extension/FileProviderExtension.hpp"
#include "platform/Iso8601.hpp"
#include "platform/Task.hpp"
#include "platform/UUID.hpp"
#include "platform/Unicode.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <thread>

namespace zinth::cli {

namespace {

using arvex::RouterError;
using namespace std::chrono_literals;

// Seconds one presence poll may be held by the relay.
constexpr int64_t presenceWait = 25;
// Failed polls in a row before the watch gives up.
constexpr int presenceRetries = 3;

// "Ann Example <ann@example.org>", or whatever of the two is known.
std::string person(const std::optional<std::string>& name, const std::optional<std::string>& email) {
    // Text from the relay goes through TerminalText::clean before it reaches the terminal. With
    // both parts known the result is "Name <email>", with only an email "<email>", and with
    // neither an empty string, which callers take as the sign to leave the column out.
    std::string text = name ? TerminalText::clean(*name) : "";
    if (email) text += (text.empty() ? "<" : " <") + TerminalText::clean(*email) + ">";
    return text;
}

// The relay's own sentence; a JSON refusal ({"error", "message"}) shows only its message.
std::string sentence(const RouterError& error) {
    // The false argument turns parse exceptions off: text that isn't JSON gives a discarded value,
    // for which is_object() is false, so a plain sentence falls through to the last return
    // unchanged. An object without a string "message" is also shown as it came.
    const auto body = nlohmann::json::parse(error.message, nullptr, false);
    if (body.is_object()) {
        if (auto message = body.find("message"); message != body.end() && message->is_string())
            return message->get<std::string>();
    }
    return error.message;
}

// ---- enroll ------------------------------------------------------------------------------------

struct EnrollOptions {
    // Kept exactly as typed; pairingOf decides whether it is a code, a link or a session id.
    std::string target;
    bool approve = false;
    bool deny = false;
    // Stays empty unless --network is given, which differs from giving a value:
    // approveRegistration then checks whether a choice is required, and approveCommand leaves the
    // option out of its hints.
    std::optional<std::string> network;
    std::optional<std::string> name;
    bool replace = false;
};

// A session id as such, or what Router::pairing reads: a code, or a link carrying a session.
arvex::Pairing pairingOf(const std::string& text) {
    std::string trimmed = text;
    // Blank input is handled by these two steps as well: the first erases everything because npos
    // reaches to the end, and in the second npos + 1 wraps to 0, so it erases from the start of an
    // already empty string.
    trimmed.erase(0, trimmed.find_first_not_of(" \t\r\n"));
    trimmed.erase(trimmed.find_last_not_of(" \t\r\n") + 1);
    // Tried before the router's own reading, so a bare UUID is taken as a session and is not
    // claimed like a code. Lowercasing gives one spelling of the id for the requests, the output
    // and the hints built from it.
    if (platform::UUID::parse(trimmed)) return arvex::Pairing::session(platform::unicode::lowercased(trimmed));
    if (auto pairing = arvex::Router::pairing(text)) return *pairing;
    throw host::UsageError(inQuotes(text) +
                           " is neither a pairing code (4 characters, such as AB2C) nor a "
                           "registration link or id. Type the code the new device shows, or paste its link.");
}

// A refusal of an enrollment request, as an error that says what to do; `what` names the code
// or session asked about.
CommandError enrollmentRefusal(const RouterError& error, const std::string& what) {
    // The refusal's code picks the advice and the exit code, and the relay's sentence is normally
    // kept in front of that advice. Only "unknown_code" replaces the sentence, since the message
    // has to name what was typed. A code not listed here ends as a plain refusal with the relay's
    // sentence alone.
    const auto message = sentence(error);
    if (error.code == "unknown_code")
        return {host::exitNotFound,
                "The code " + what + " is unknown or has expired. Ask the new device for a fresh code."};
    if (error.code == "gone")
        return {host::exitNotFound, message + " The registration is gone: start the enrollment again on the device."};
    if (error.code == "rate_limited")
        return {host::exitRefused, message + " Wait a minute before you try another code."};
    if (error.code == "cancelled")
        return {host::exitRefused, message + " Start the enrollment again on the device if it should still be added."};
    return {host::exitRefused, message};
}

// Runs one enrollment request so that it can be interrupted, and translates the relay's refusals
// through enrollmentRefusal. The deduced return type lets it serve requests with a result (claim,
// registration) and without one (deny). `what` is the code before it has been claimed and the
// session id afterwards, so the message names something the user can recognise.
template <class F> auto enrollment(Context& context, const std::string& what, F&& request) {
    try {
        return runCancellable(context.stop(), std::forward<F>(request));
    } catch (const RouterError& error) {
        // Only a refusal is an answer about this enrollment. Transport failures, timeouts and the
        // like travel on unchanged, as do exceptions of other types, such as a cancellation.
        if (error.kind != RouterError::Kind::refused) throw;
        throw enrollmentRefusal(error, what);
    }
}

// A word as typed in a shell: quoted unless it is plain.
std::string shellWord(const std::string& text) {
    // The character is taken as unsigned because isalnum is undefined for negative values, which
    // bytes above 127 would be where char is signed. An empty word isn't plain: unquoted it would
    // vanish from the command line, so it becomes ''.
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '@' || c == ':' || c == '/';
    });
    if (plain) return text;
    // Inside single quotes a shell gives no character a special meaning except the closing quote.
    // Each quote in the text therefore closes the string, adds an escaped quote and opens it
    // again: cook's tablet becomes 'cook'\''s tablet'.
    std::string quoted = "'";
    for (char c : TerminalText::clean(text))
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Builds the command that repeats an approval with another name or with --replace, ready to paste
// and wrapped in backticks for a message. The network chosen before is carried over, so the repeat
// doesn't lose it. `name` and `replace` come from the caller, not from `options`: with the network
// net-home and the name tablet-2 the result is `zinth enroll SESSION --approve --network net-home
// --name tablet-2`.
std::string approveCommand(const std::string& session, const EnrollOptions& options, const std::string& name,
                           bool replace) {
    std::string command = "zinth enroll " + session + " --approve";
    if (options.network) command += " --network " + shellWord(*options.network);
    command += " --name " + shellWord(name);
    if (replace) command += " --replace";
    return "`" + command + "`";
}

// Reports a name conflict as a result and not as an exception, because a script needs the details:
// the JSON carries the suggestion and whether replacing is possible, while the message spells out
// the commands for a person. The decision stays null since the approval didn't go through.
int nameTaken(Context& context, const arvex::NameTaken& taken, const std::string& session,
              const arvex::Registration& registration, const EnrollOptions& options) {
    // Without --name the conflict concerns the name the registration proposes. That can be missing
    // too, and then the message says just "The name" and no replace command is offered below.
    const auto name = options.name ? options.name : RegistrationView::defaultName(registration);
    std::string message = name ? "The name " + inQuotes(*name) : std::string("The name");
    message += taken.canReplace() ? " belongs to a device that is offline." : " is already used by another device.";
    if (taken.suggested) {
        message += " Arvex suggests " + inQuotes(*taken.suggested) + ": approve again with " +
                   approveCommand(session, options, *taken.suggested, false) + ".";
    } else {
        message += " Choose another with --name.";
    }
    // Replacing needs the contested name itself, not the suggested one, so this hint requires
    // `name`. When there is also a suggestion, both commands appear and the user picks one.
    if (taken.canReplace() && name) {
        message += " Or replace the offline device with " + approveCommand(session, options, *name, true) + ".";
    }
    // The text form writes nothing here: a person reads the whole story in the failure message
    // that follows, and the JSON form gets the structured data.
    context.output.result({{"session", session},
                           {"registration", RegistrationView::json(registration)},
                           {"decision", nullptr},
                           {"name_taken",
                            {{"name", optional(name)},
                             {"status", taken.status},
                             {"suggested", optional(taken.suggested)},
                             {"can_replace", taken.canReplace()}}}},
                          [](std::ostream&) {});
    // The return value becomes the exit code, so a taken name ends the command as a refusal even
    // though a result was printed.
    return context.output.failure({0, host::exitRefused, message});
}

// Stands in for the whole enrollment when demonstration mode is on. A decision is refused outright
// instead of being acted out, so nobody takes it for a real approval.
int enrollDemonstration(Context& context, const EnrollOptions& options) {
    if (options.approve || options.deny) {
        throw CommandError(host::exitRefused, "Demonstration mode is on, so nothing is sent to Arvex: the "
                                              "demonstration registration can be shown but not approved or denied. "
                                              "Turn it off with `zinth demo off` to enroll a real device.");
    }
    // Empty when the kit's resources can't be found, which is a problem of the installation and
    // hence a general failure, not a refusal.
    const auto registration = arvex::Fixtures::registration();
    if (!registration) {
        throw CommandError(host::exitFailure, "The demonstration registration is missing from this installation "
                                              "(the kit's resources weren't found; ZINTH_RESOURCE_DIR can point at "
                                              "them).");
    }
    // The session is null, so a script can't pick up an id here and use it in a later --approve.
    context.output.result({{"session", nullptr},
                           {"demonstration", true},
                           {"registration", RegistrationView::json(*registration)},
                           {"decision", nullptr}},
                          [&](std::ostream& out) { out << RegistrationView::text(*registration); });
    context.output.note("Demonstration mode: this is the demonstration registration; nothing was sent to Arvex.");
    return host::exitOK;
}

// The look without a decision. Its hint carries the session id even when the user typed a code,
// since the code has been used up by claim at this point.
int showRegistration(Context& context, const std::string& session, const arvex::Registration& registration) {
    context.output.result({{"session", session},
                           {"demonstration", false},
                           {"registration", RegistrationView::json(registration)},
                           {"decision", nullptr}},
                          [&](std::ostream& out) { out << RegistrationView::text(registration); });
    // The commands to approve or deny are offered only while the registration waits for a
    // decision; with another status it is shown without advice.
    if (registration.status == "waiting") {
        context.output.note("Add it with `zinth enroll " + session +
                            " --approve` (--network ID and --name NAME "
                            "choose where and how), or refuse it with `zinth enroll " +
                            session + " --deny`.");
    }
    return host::exitOK;
}

int denyRegistration(Context& context, arvex::Router& client, const std::string& session,
                     const arvex::Registration& registration) {
    // A refusal leaves here as an exception, so "Denied" is printed only after the request has
    // gone through.
    enrollment(context, session, [&] { client.deny(session); });
    // The registration shown is the one read before the denial. Its own status can therefore still
    // be the earlier one; "decision" is what tells the outcome.
    context.output.result({{"session", session},
                           {"demonstration", false},
                           {"registration", RegistrationView::json(registration)},
                           {"decision", "denied"}},
                          [&](std::ostream& out) {
                              out << "Denied: " << TerminalText::clean(registration.hostname.value_or("the device"))
                                  << " is not added.\n";
                          });
    return host::exitOK;
}

// Approves in three stages: check the network against what the registration offers, send the
// approval, then read the registration again for the device's id. The registration is taken by
// value because the last stage overwrites it.
int approveRegistration(Context& context, arvex::Router& client, const std::string& session,
                        arvex::Registration registration, const EnrollOptions& options) {
    // Checked here, where the offered networks can be listed, rather than left to a bare refusal.
    const auto choices = RegistrationView::networkChoices(registration);
    // Each choice starts with its own line break, so the list can follow directly after a sentence
    // ending in a colon.
    auto listed = [&] {
        std::string text;
        for (const auto& choice : choices)
            text += "\n  " + choice;
        return text;
    };
    // A device that is offered no networks gets advice of its own, as an empty list after "Choose
    // one of these" would help nobody.
    if (options.network && !RegistrationView::offersNetwork(registration, *options.network)) {
        throw host::UsageError("This device can't be added to the network " + inQuotes(*options.network) +
                               (choices.empty() ? std::string(": it is offered no networks. Leave out --network.")
                                                : ". Choose one of these with --network:" + listed()));
    }
    // The check needs something to choose from. If a choice is required but none is offered, the
    // request goes out without a network and Arvex's answer decides.
    if (!options.network && registration.choiceRequired.value_or(false) && !choices.empty()) {
        throw host::UsageError("Arvex asks you to choose a network for this device. Add --network with one of:" +
                               listed());
    }

    try {
        runCancellable(context.stop(),
                       [&] { client.approve(session, options.network, options.name, options.replace); });
    } catch (const arvex::NameTaken& taken) {
        // A taken name is an expected outcome with ways forward, so it becomes this function's
        // exit code. Other refusals are translated just as enrollment() does it.
        return nameTaken(context, taken, session, registration, options);
    } catch (const RouterError& error) {
        if (error.kind != RouterError::Kind::refused) throw;
        throw enrollmentRefusal(error, session);
    }
    // The approval stands; reading the registration again only tells which device it became.
    try {
        // On failure the assignment doesn't happen and the registration read before the approval
        // is kept. The result is then still "approved", possibly without a device id. Letting the
        // error out would make a finished approval look failed and invite a second try.
        registration = runCancellable(context.stop(), [&] { return client.registration(session); });
    } catch (const platform::CancellationError&) {
        // An interrupt must still end the command, so it is let through before the handler that
        // swallows everything else. The approval isn't undone by it.
        throw;
    } catch (...) {
    }
    // Taken after the second reading, because the device can get its id through the approval.
    // Where the id is still missing, the text leaves out the part in brackets.
    const auto node = registration.registeredNode();
    const auto name = options.name ? options.name : RegistrationView::defaultName(registration);
    context.output.result({{"session", session},
                           {"demonstration", false},
                           {"registration", RegistrationView::json(registration)},
                           {"decision", "approved"},
                           {"name", optional(name)},
                           {"network", optional(options.network)},
                           {"node_id", optional(node)}},
                          [&](std::ostream& out) {
                              out << "Approved: " << TerminalText::clean(registration.hostname.value_or("the device"))
                                  << " is added";
                              if (name) out << " as " << inQuotes(*name);
                              if (node) out << " (device " << TerminalText::clean(*node) << ")";
                              out << ".\n";
                          });
    return host::exitOK;
}

int enroll(Context& context, const EnrollOptions& options) {
    // Comes before the test for demonstration mode, so an unreadable target is a usage error in
    // both modes.
    const auto pairing = pairingOf(options.target);
    if (arvex::PhoneDrives::fixture()) return enrollDemonstration(context, options);

    auto client = router();
    // Only a code is claimed; a session id or a link already names the registration. For AB2C,
    // claim returns the session id and everything below works with that id, while for a session no
    // claim is sent at all.
    const auto session = pairing.kind == arvex::Pairing::Kind::session
                             ? pairing.value
                             : enrollment(context, pairing.value, [&] { return client->claim(pairing.value); });
    // Read before a decision too: approving needs the offered networks and the proposed name, and
    // denying reports the device's host name.
    auto registration = enrollment(context, session, [&] { return client->registration(session); });
    if (options.deny) return denyRegistration(context, *client, session, registration);
    if (options.approve) return approveRegistration(context, *client, session, std::move(registration), options);
    return showRegistration(context, session, registration);
}

// ---- members, access ---------------------------------------------------------------------------

int members(Context& context, const std::string& org) {
    // Comes first so that no client is made and no request sent while demonstration mode is on.
    refuseInDemonstration("listing members");
    auto client = router();
    const auto list = runCancellable(context.stop(), [&] { return client->members(org); });
    auto data = nlohmann::json::array();
    for (const auto& m : list) {
        // The JSON keeps the role as Arvex gave it, whereas the text below fills a missing one
        // with "member". A script can thus tell an absent role from a stated one.
        data.push_back({{"user_id", m.userId},
                        {"name", optional(m.name)},
                        {"email", optional(m.email)},
                        {"role", optional(m.role)},
                        {"runs_org", m.runsOrg()}});
    }
    context.output.result(data, [&](std::ostream& out) {
        for (const auto& m : list) {
            out << TerminalText::clean(m.userId);
            if (auto who = person(m.name, m.email); !who.empty()) out << "  " << who;
            out << "  " << TerminalText::clean(m.role.value_or("member"));
            if (m.runsOrg()) out << " (runs the organisation)";
            out << "\n";
        }
    });
    // An empty list is a successful answer. The note explains the empty output to a person, and
    // the result itself remains an empty array.
    if (list.empty()) context.output.note("Arvex lists no members of " + inQuotes(org) + ".");
    return host::exitOK;
}

// Built like members(), except that a missing level is left out of the line: no default is put in
// its place, because that would claim a permission Arvex didn't state.
int access(Context& context, const std::string& node) {
    refuseInDemonstration("showing who may use a device");
    auto client = router();
    const auto list = runCancellable(context.stop(), [&] { return client->accessList(node); });
    auto data = nlohmann::json::array();
    for (const auto& entry : list) {
        data.push_back({{"user_id", entry.userId},
                        {"name", optional(entry.name)},
                        {"email", optional(entry.email)},
                        {"level", optional(entry.level)}});
    }
    context.output.result(data, [&](std::ostream& out) {
        for (const auto& entry : list) {
            out << TerminalText::clean(entry.userId);
            if (auto who = person(entry.name, entry.email); !who.empty()) out << "  " << who;
            if (entry.level) out << "  " << TerminalText::clean(*entry.level);
            out << "\n";
        }
    });
    if (list.empty()) context.output.note("Arvex lists nobody who may use " + inQuotes(node) + ".");
    return host::exitOK;
}

// ---- audit -------------------------------------------------------------------------------------

int audit(Context& context, const std::string& org, const std::optional<std::string>& byClient) {
    const bool demo = arvex::PhoneDrives::fixture();
    // Null in demonstration mode. Each use below must therefore stay on the branch where `demo` is
    // false, as the log request and whoami do.
    auto client = demo ? nullptr : router();
    const auto entries =
        demo ? arvex::Fixtures::auditLog() : runCancellable(context.stop(), [&] { return client->auditLog(org); });
    if (demo)
        context.output.note("Demonstration mode: this is the demonstration audit log; nothing was sent to Arvex.");

    // Without --by-client the log is one flat list under "entries"; with it the result has "actor"
    // and "clients" instead. Scripts depend on which of the two shapes they asked for.
    if (!byClient) {
        const auto sorted = AuditView::newestFirst(entries);
        auto data = nlohmann::json::array();
        for (const auto& entry : sorted)
            data.push_back(AuditView::json(entry));
        context.output.result({{"org", org}, {"demonstration", demo}, {"entries", data}}, [&](std::ostream& out) {
            for (const auto& entry : sorted)
                out << AuditView::line(entry) << "\n";
        });
        if (entries.empty()) context.output.note("Nothing is recorded in the audit log of " + inQuotes(org) + ".");
        return host::exitOK;
    }

    std::string actor = *byClient;
    // "me" is resolved to a user id before filtering, because the entries are matched against an
    // id. The JSON and the closing note then show the resolved id, not the word "me".
    if (actor == "me") {
        actor = demo ? std::string(arvex::Fixtures::userID)
                     : runCancellable(context.stop(), [&] { return client->whoami(); }).userId;
    }
    // byClient picks and groups the actor's entries, and ordered then sets the order of the
    // groups. The JSON and the text both walk this one result, so they agree on the order.
    const auto groups = AuditView::ordered(arvex::AuditEntry::byClient(entries, actor));
    auto data = nlohmann::json::array();
    for (const auto& [name, group] : groups) {
        auto list = nlohmann::json::array();
        for (const auto& entry : group)
            list.push_back(AuditView::json(entry));
        data.push_back({{"client", name}, {"entries", list}});
    }
    context.output.result({{"org", org}, {"demonstration", demo}, {"actor", actor}, {"clients", data}},
                          [&](std::ostream& out) {
                              for (const auto& [name, group] : groups) {
                                  out << TerminalText::clean(name) << "  (" << group.size()
                                      << (group.size() == 1 ? " action)\n" : " actions)\n");
                                  for (const auto& entry : group)
                                      out << "  " << AuditView::line(entry, true) << "\n";
                              }
                          });
    // Worded more narrowly than the note for the flat list: the log may well hold entries, just
    // none by this actor that came through another AI client.
    if (groups.empty()) {
        context.output.note("No actions of " + inQuotes(actor) + " by other AI clients are recorded in " +
                            inQuotes(org) + ".");
    }
    return host::exitOK;
}

// ---- presence ----------------------------------------------------------------------------------

// Ends the watch at Arvex, waiting at most a few seconds: the relay drops idle watches itself.
void stopWatchingSoon(Context& context, arvex::Router& client, const std::string& subscription) {
    // A stop source of its own is needed: after Ctrl-C the one behind context.stop() has already
    // been triggered, and a request tied to it would be cancelled before it could tell Arvex
    // anything.
    std::stop_source giveUp;
    std::mutex mutex;
    std::condition_variable_any finished;
    // Declared after everything it refers to, so it is destroyed first. The jthread's destructor
    // asks it to stop and joins it, which keeps the mutex, the condition variable and `giveUp`
    // alive for as long as the thread runs.
    std::jthread timer([&](std::stop_token done) {
        std::unique_lock lock(mutex);
        // The predicate is always false, so the wait ends in just two ways: five seconds have
        // passed, or the thread was asked to stop because the request has finished. In the second
        // case it wakes at once and a quick answer costs no delay.
        finished.wait_for(lock, done, 5s, [] { return false; });
        // Tells the two endings apart: only a real timeout cancels the request.
        if (!done.stop_requested()) giveUp.request_stop();
    });
    try {
        runCancellable(giveUp.get_token(), [&] { client.stopWatching(subscription); });
    } catch (const platform::CancellationError&) {
        context.output.warning("Arvex didn't confirm the end of the watch in time; it ends the watch by itself.");
    }
}

std::string timeNow() {
    return platform::iso8601::format(std::chrono::system_clock::now());
}

// Prints what lies between two device lists as events, one per change. `events` is the number the
// relay reported and appears only where the lists show no difference.
void report(Context& context, const std::vector<PresenceChange>& changes, int64_t events) {
    // Read once, so all changes found by the same poll carry the same time.
    const auto at = timeNow();
    if (changes.empty()) {
        // The relay saw a device come and go, but the list looks the same again.
        context.output.event({{"at", at}, {"event", "changed"}, {"node", nullptr}, {"events", events}},
                             at + "  a device came and went (the list of devices is as it was)");
        return;
    }
    for (const auto& change : changes) {
        context.output.event(change.json(at), at + "  " + change.line());
    }
}

// Keeps the last known device list and compares it with a fresh one whenever a poll reports
// events: the relay only says that something happened, and the comparison says what. Short
// failures are retried. Once the first list has been read, an interrupt leaves the loop and
// reaches the common ending, where the watch is closed.
int presence(Context& context, const std::string& org) {
    refuseInDemonstration("watching devices");
    auto client = router();
    // The watch starts before the list is read. In the other order, a device that came or went
    // between the two requests would be missing from the list and cause no event either.
    auto subscription = runCancellable(context.stop(), [&] { return client->watchPresence(org); });
    std::vector<arvex::Node> devices;
    try {
        devices = PresenceChange::inOrg(runCancellable(context.stop(), [&] { return client->nodes(); }), org);
    } catch (...) {
        // The watch exists by now, so a failure here has to end it before leaving. After that an
        // interrupt counts as the normal end, and anything else is passed on.
        stopWatchingSoon(context, *client, subscription);
        if (context.interrupted()) return host::exitOK;
        throw;
    }
    context.output.note("Watching the devices of " + inQuotes(org) + " come and go (" + std::to_string(devices.size()) +
                        (devices.size() == 1 ? " device" : " devices") + " now). Stop with Ctrl-C.");
    // The text form has the note above for this purpose, so the "watching" event is sent only with
    // --json and its text is left empty.
    if (context.output.json()) {
        // Lets a script know the watch is live, and what it starts from.
        auto ids = nlohmann::json::array();
        for (const auto& device : devices)
            ids.push_back(device.id);
        context.output.event({{"at", timeNow()}, {"event", "watching"}, {"org", org}, {"devices", ids}}, {});
    }

    int failures = 0;
    while (!context.interrupted()) {
        try {
            const auto events =
                runCancellable(context.stop(), [&] { return client->presenceEvents(subscription, presenceWait); });
            // A successful poll clears the count, so only failures in a row add up; single hiccups
            // spread over a long watch don't end it.
            failures = 0;
            // The poll ran out without news. The next one starts right away, as the waiting is
            // done at the relay.
            if (events <= 0) continue;
            auto now = PresenceChange::inOrg(runCancellable(context.stop(), [&] { return client->nodes(); }), org);
            report(context, PresenceChange::between(devices, now), events);
            // Replaced only after the new list was fetched and reported. If the fetch fails, the
            // old list remains the basis, and the next comparison still contains the changes
            // missed meanwhile.
            devices = std::move(now);
        } catch (const platform::CancellationError&) {
            break;
        } catch (const RouterError& error) {
            // A request can also fail with an ordinary error while an interrupt is under way; that
            // is the normal end too and must not be retried or reported.
            if (context.interrupted()) break;
            // Two sorts of failure are worth another try: trouble on the way to the relay, and a
            // watch the relay no longer knows. Any other error would most likely repeat itself and
            // ends the watch at once.
            const bool passing =
                error.kind == RouterError::Kind::transport || error.kind == RouterError::Kind::timedOut;
            const bool expired = error.kind == RouterError::Kind::refused && error.code == "not_found";
            // The count goes up only for errors worth a retry, because || stops at the first true
            // side. With presenceRetries at 3, the first three failures in a row wait 1, 2 and 3
            // seconds and the fourth ends the watch.
            if ((!passing && !expired) || ++failures > presenceRetries) {
                stopWatchingSoon(context, *client, subscription);
                // Rethrows the router's error: an exception handled inside stopWatchingSoon is
                // finished by then and doesn't take its place.
                throw;
            }
            context.output.warning(error.message + " Trying again.");
            try {
                // The pause and the new watch run under the stop token, so an interrupt doesn't
                // have to wait for them and goes on to the common ending. `devices` isn't reset
                // for a new watch, so changes from the gap appear with its first event.
                runCancellable(context.stop(), [&] {
                    platform::sleepFor(std::chrono::seconds(failures));
                    // The relay forgot the watch: start a new one.
                    if (expired) subscription = client->watchPresence(org);
                });
            } catch (const platform::CancellationError&) {
                break;
            }
        }
    }
    // Uses the current subscription, which may be a later one than the first if the watch had to
    // be started anew.
    stopWatchingSoon(context, *client, subscription);
    return host::exitOK;
}

// ---- remove ------------------------------------------------------------------------------------

// Asks on the terminal; true for "y" or "yes".
bool confirmed(Context& context, const std::string& question) {
    // The default is No: an empty line, or an input that ends without an answer, gives an empty
    // string and so isn't a confirmation.
    context.output.prompt(question + " [y/N]");
    std::string answer;
    while (true) {
        // Thrown instead of returning false, because an interrupt is not the answer "no" and must
        // not lead to the "Kept" result.
        if (context.interrupted()) throw platform::CancellationError();
        pollfd input{STDIN_FILENO, POLLIN, 0};
        // Waits in slices of 200 ms so that the loop gets back to the interrupt check even if
        // nobody types. A timeout (0) and an error such as a signal breaking the wait (-1) both
        // just go round again.
        if (::poll(&input, 1, 200) <= 0) continue;
        char c = 0;
        // One byte at a time straight from the descriptor, so nothing beyond the line is consumed
        // and no stream buffer holds input that poll can't see. End of input and a read error
        // finish the answer like a line break.
        if (::read(STDIN_FILENO, &c, 1) != 1 || c == '\n') break;
        // Longer input is still read up to the line break but no longer stored. Since 64
        // characters are far more than "yes" needs, the cut can't turn a long answer into a
        // confirmation unless the rest is blank.
        if (answer.size() < 64) answer.push_back(c);
    }
    answer.erase(0, answer.find_first_not_of(" \t\r"));
    answer.erase(answer.find_last_not_of(" \t\r") + 1);
    answer = platform::unicode::lowercased(answer);
    return answer == "y" || answer == "yes";
}

// `force` has two effects: it skips the question here and is passed to Arvex, where it permits
// removing a device that is online. Answering "y" gives only the consent, so an online device can
// still be refused afterwards.
int remove(Context& context, const std::string& node, bool force) {
    refuseInDemonstration("removing devices");
    if (!force) {
        // Checked before asking, so that piped input is never read as the answer and a script
        // fails with advice instead of waiting.
        if (::isatty(STDIN_FILENO) != 1) {
            throw host::UsageError("Removing the device " + inQuotes(node) +
                                   " needs your confirmation, and standard "
                                   "input isn't a terminal. Add --force to remove it without asking.");
        }
        if (!confirmed(context, "Remove the device " + inQuotes(node) +
                                    " from Arvex? It can be reached again only "
                                    "after it is enrolled anew.")) {
            // Declining is a valid outcome: it exits with success, and a script can tell it from a
            // removal by "removed": false.
            context.output.result({{"node", node}, {"removed", false}, {"forced", false}}, [&](std::ostream& out) {
                out << "Kept " << inQuotes(node) << "; nothing was removed.\n";
            });
            return host::exitOK;
        }
    }
    auto client = router();
    try {
        runCancellable(context.stop(), [&] { client->remove(node, force); });
    } catch (const RouterError& error) {
        // An unknown device and errors that aren't refusals are passed on unchanged; the remaining
        // refusals get this command's own exit code.
        if (error.kind != RouterError::Kind::refused || error.code == "not_found") throw;
        std::string message = error.message;
        // Only this refusal can be overcome by --force, so only here is it suggested.
        if (error.code == "node_online") message += " Add --force to remove it while it is online.";
        throw CommandError(host::exitRefused, message);
    }
    context.output.result({{"node", node}, {"removed", true}, {"forced", force}}, [&](std::ostream& out) {
        out << "Removed the device " << inQuotes(node) << " from Arvex.\n";
    });
    // Removing the device leaves the drive list alone. The list is read after the removal, and the
    // hint appears only if an entry has this node's id.
    const auto drives = arvex::PhoneDrives::load();
    if (std::any_of(drives.begin(), drives.end(), [&](const auto& drive) { return drive.id == node; })) {
        context.output.note("Its drive is still listed; remove it with `zinth drives remove " + node + "`.");
    }
    return host::exitOK;
}

} // namespace

// Registers the commands without running them. A callback fires during parsing and merely stores
// the work in context.action, which is run by whoever holds the context. The stored functions keep
// a reference to `context`, so it has to outlive both the app's parsing and the action.
void addOrganisationCommands(CLI::App& app, Context& context) {
    // The parser writes into these fields by reference after this function has returned. Shared
    // ownership, held by the callback and later by the action, keeps them alive until then.
    auto enrollOptions = std::make_shared<EnrollOptions>();
    auto* enrollCommand = app.add_subcommand("enroll", "Show a device that asks to be added, and approve or deny it");
    enrollCommand
        ->add_option("CODE-OR-LINK", enrollOptions->target,
                     "The pairing code the device shows (AB2C), its registration link, or the session id")
        ->required();
    auto* approveFlag = enrollCommand->add_flag("--approve", enrollOptions->approve, "Add the device");
    auto* denyFlag = enrollCommand->add_flag("--deny", enrollOptions->deny, "Refuse the device");
    // Giving both flags is a parse error, so enroll() never has to weigh one decision against the
    // other.
    approveFlag->excludes(denyFlag);
    // needs() makes --network without --approve a parse error. Together with the exclusion above
    // this also rules it out beside --deny, so a network is never silently ignored. --name and
    // --replace follow the same rule.
    enrollCommand->add_option("--network", enrollOptions->network, "With --approve: the network to put it in")
        ->type_name("ID")
        ->needs(approveFlag);
    enrollCommand
        ->add_option("--name", enrollOptions->name, "With --approve: its device name (default: the suggested one)")
        ->type_name("NAME")
        ->needs(approveFlag);
    enrollCommand
        ->add_flag("--replace", enrollOptions->replace,
                   "With --approve: take the name from an offline device that holds it")
        ->needs(approveFlag);
    enrollCommand->footer(
        "Without --approve or --deny the registration is only shown. A pairing code can be used once:\n"
        "to decide after looking, name the registration by the session id shown.\n"
        "When the name is taken, Arvex's suggestion is shown (exit code 4); --replace is possible\n"
        "when the device holding the name is offline.\n"
        "In demonstration mode the demonstration registration is shown and nothing is sent.\n\n"
        "Examples:\n"
        "  zinth enroll AB2C\n"
        "  zinth enroll 'https://relay.arvex.example/enroll?session=<id>' --approve --name kitchen-tablet\n"
        "  zinth enroll SESSION-ID --approve --network net-home\n"
        "  zinth enroll SESSION-ID --deny");
    enrollCommand->callback([&context, enrollOptions] {
        context.action = [&context, enrollOptions] { return enroll(context, *enrollOptions); };
    });

    // One string serves `members`, `audit` and `presence`, each of which binds its own ORG
    // argument to it; `access` and `remove` share `node` in the same way.
    auto org = std::make_shared<std::string>();
    auto* membersCommand = app.add_subcommand("members", "List the members of an organisation and their roles");
    membersCommand->add_option("ORG", *org, "The organisation's id (your personal one is your user id)")->required();
    membersCommand->callback([&context, org] { context.action = [&context, org] { return members(context, *org); }; });

    auto node = std::make_shared<std::string>();
    auto* accessCommand = app.add_subcommand("access", "List who may use a device, and how");
    accessCommand->add_option("NODE", *node, "The device's node id")->required();
    accessCommand->callback([&context, node] { context.action = [&context, node] { return access(context, *node); }; });

    // The optional is itself shared, and the action reads it when it runs. It stays empty if
    // --by-client is absent, which is how audit() chooses the flat list.
    auto byClient = std::make_shared<std::optional<std::string>>();
    auto* auditCommand = app.add_subcommand("audit", "Show what was done in an organisation, newest first");
    auditCommand->add_option("ORG", *org, "The organisation's id")->required();
    auditCommand
        ->add_option("--by-client", *byClient,
                     "Only USER's actions by other AI clients, grouped by client (USER \"me\": you)")
        ->type_name("USER");
    auditCommand->footer("Shows up to 200 entries. With --by-client, actions of the kit's own apps are left out,\n"
                         "and the client with the latest action comes first. In demonstration mode the\n"
                         "demonstration audit log is shown and nothing is sent.\n\n"
                         "Examples:\n"
                         "  zinth audit ORG\n"
                         "  zinth audit ORG --by-client me --json");
    auditCommand->callback([&context, org, byClient] {
        context.action = [&context, org, byClient] { return audit(context, *org, *byClient); };
    });

    auto* presenceCommand =
        app.add_subcommand("presence", "Print a line whenever a device of an organisation comes or goes");
    presenceCommand->add_option("ORG", *org, "The organisation's id")->required();
    presenceCommand->footer("Runs until Ctrl-C or SIGTERM, then ends the watch at Arvex and exits 0 (a second\n"
                            "interrupt ends it at once, with 130). With --json, each event is one JSON object on\n"
                            "its own line: {\"at\", \"event\": added|removed|online|offline|changed, \"node\",\n"
                            "\"name\", \"online\"}, after a first {\"event\": \"watching\", \"org\", \"devices\"}.");
    presenceCommand->callback(
        [&context, org] { context.action = [&context, org] { return presence(context, *org); }; });

    auto force = std::make_shared<bool>(false);
    auto* removeCommand = app.add_subcommand("remove", "Remove a device from Arvex");
    removeCommand->add_option("NODE", *node, "The device's node id")->required();
    removeCommand->add_flag("--force", *force, "Don't ask, and remove the device even while it is online");
    removeCommand->footer("Without --force you are asked to confirm, which needs a terminal; scripts add --force.\n"
                          "A drive showing the device stays listed until `zinth drives remove`.");
    removeCommand->callback([&context, node, force] {
        context.action = [&context, node, force] { return remove(context, *node, *force); };
    });
}

} // namespace zinth::cli
