// The session commands: signin, signout, status, setup.
//
// Sign-in runs in up to two processes: `zinth signin` starts it (the verifier goes to the
// pending file) and waits; the browser returns to an arvex: address, which reaches us either
// pasted into the waiting terminal or through the desktop's handler (`zinth setup`) running
// `zinth signin --callback URL`. The verifier and the callback's code are secrets: never printed.

#include "host/cli/CommandError.hpp"
#include "host/cli/CommandSupport.hpp"
#include "host/cli/Context.hpp"
#include "host/cli/DriveView.hpp"
#include "host/cli/Failure.hpp"
#include "host/cli/FileManagerBookmarks.hpp"
#include "host/cli/MountService.hpp"
#include "host/cli/MountView.hpp"
#include "host/cli/PendingSignIn.hpp"
#include "host/cli/SchemeHandler.hpp"
#include "host/cli/SetupRecord.hpp"
#include "host/cli/Spawn.hpp"
#include "host/cli/TerminalText.hpp"
#include "host/cli/UserServices.hpp"

#include "host/fuse/MountTable.hpp"
#include "host/fuse/WriteBack.hpp"

#include "ArvexKit/NoRedirects.hpp"
#include "ArvexKit/PhoneDrives.hpp"
#include "ArvexKit/Router.hpp"
#include "extension/FileProviderExtension.hpp"
#include "platform/CancellationError.hpp"
#include "platform/CookieStore.hpp"
#include "platform/Files.hpp"
#include "platform/HttpSession.hpp"
#include "platform/URL.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ostream>
#include <set>
#include <thread>

namespace zinth::cli {

namespace {

using arvex::Router;
using namespace std::chrono_literals;

// Carries a browser sign-in from start to finish, reports what this computer knows, and fits the
// program into the desktop. signIn saves the verifier through PendingSignIn, then waits in
// awaitCallback, while a second process may arrive in finishCallback with the address. Both must
// claim the verifier before they use it and afterwards release it when it is spent or unclaim it
// when another try is possible; outcomes pass between them through the same pending state. status,
// retryUploads and waitUploads read the mounts through MountView. setup and removeSetup install
// and undo the link handler, the mount service and the bookmark, with SetupRecord remembering what
// was created.
bool hasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        // A variable that is set but empty counts as no display, the same as one that is missing.
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

std::string trim(std::string text) {
    // Needed because a pasted line often carries a carriage return or spaces, and " arvex:x\r" has
    // to be recognized as "arvex:x". Text of nothing but blanks gives an empty string, and past
    // that check `last` is sure to exist.
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

const std::string callbackHint = "That isn't an arvex: address, the kind the sign-in returns to.";

// What the sign-in page sent back instead of a code ("error=access_denied" when the user
// pressed Deny), as the failure it is; nothing when the callback carries a code or no error.
std::optional<host::HostError> refusalIn(const std::string& callback) {
    const auto items = Router::callbackItems(callback);
    if (!items) return std::nullopt;
    std::optional<std::string> error, description;
    for (const auto& item : *items) {
        // A code wins over any error beside it, in whatever order they come: the function then
        // reports no refusal and the sign-in goes on.
        if (item.name == "code") return std::nullopt;
        // The first error counts and later ones are ignored. An error without a value is kept as
        // an empty string, so it is still treated as a refusal.
        if (item.name == "error" && !error) error = item.value.value_or("");
        if (item.name == "error_description" && !description) description = item.value;
    }
    if (!error) return std::nullopt;
    // Pressing Deny is the user's own decision, so it gets its own exit code and sentence, apart
    // from the general failure below.
    if (*error == "access_denied")
        return host::HostError{EACCES, host::exitRefused, "You declined the sign-in in the browser."};
    // The page's own words, shown as text and no longer than a sentence needs.
    const auto said =
        TerminalText::clean((description && !description->empty() ? *description : *error).substr(0, 300));
    // If the page sent neither a description nor a readable error name, the parentheses are left
    // out.
    return host::HostError{EIO, host::exitFailure,
                           "Arvex stopped the sign-in" + (said.empty() ? std::string() : " (" + said + ")") +
                               ". Start again with `zinth signin`."};
}

// Finishes the sign-in; `exchanged` tells whether the service took the callback's code, after
// which the verifier is spent whatever happened next.
void finishWith(Context& context, const std::string& callback, const std::string& verifier, bool& exchanged) {
    if (!Router::isCallback(callback)) {
        throw host::UsageError(callbackHint + " Copy the whole address the browser was sent to.");
    }
    // A refusal is raised before the client is created, so an address that carries an error in
    // place of a code doesn't cause an exchange request.
    if (auto refusal = refusalIn(callback)) throw CommandError(refusal->exitCode, refusal->message);
    auto client = router();
    // The flag is set from inside the exchange and reaches the caller by reference. That way it is
    // still known when a later step throws, and the caller can tell a spent verifier from a
    // reusable one.
    runCancellable(context.stop(), [&] { client->finishSignIn(callback, verifier, [&] { exchanged = true; }); });
}

int reportSignedIn(Context& context) {
    const auto base = router()->baseURL();
    context.output.result({{"signed_in", true}, {"base_url", base}},
                          [&](std::ostream& out) { out << "Signed in to Arvex at " << base << ".\n"; });
    // The hint follows from the drive list alone: with no drives the next step is adding one,
    // otherwise listing one.
    context.output.note(arvex::PhoneDrives::load().empty()
                            ? "Next: show a phone as a drive with `zinth drives add NODE --name NAME`."
                            : "Next: `zinth ls DRIVE` shows a drive's folders.");
    return host::exitOK;
}

// Opens the address in the user's browser when there is a display to show it on.
bool openBrowser(const std::string& url) {
    // Without a display or without xdg-open the answer is false, and the callers print the address
    // for the user to open.
    if (!hasDisplay() || !Spawn::find("xdg-open")) return false;
    // The launcher gets three seconds. No status or a status other than 0 counts as not opened,
    // which also changes how awaitCallback treats the end of standard input.
    const auto status = Spawn::run({"xdg-open", url}, 3s);
    return status && *status == 0;
}

// The desktop runs the handler with its output thrown away: when no terminal waits for the
// outcome, a notification is the only way to say it.
void notifyDesktop(const std::string& title, const std::string& message) {
    // Standard error on a terminal means that a person sees the message anyway, so no notification
    // is sent.
    if (::isatty(STDERR_FILENO) || !hasDisplay() || !Spawn::find("notify-send")) return;
    (void)Spawn::run({"notify-send", "--app-name=zinth", "--", title, message}, 5s);
}

// A browser sent to a service that isn't there shows an error page, and the terminal would wait
// for a return that never comes; any HTTP answer at all will do.
void requireReachable(Context& context, const std::string& base) {
    try {
        runCancellable(context.stop(), [&] {
            return Router::withTransportErrors([&] {
                // A throwaway session with cookies in memory, so the probe neither uses nor
                // changes the stored session.
                platform::HttpSession probe(platform::CookieStore::makeInMemory());
                platform::HttpRequest request(base);
                request.timeoutInterval = Router::idleTimeout(20);
                request.maxResponseSize = 1024 * 1024;
                // The first answer is enough, so redirects aren't followed; a 302 to a login page
                // already proves that the service is there.
                return probe.data(request, std::make_shared<arvex::NoRedirects>());
            });
        });
    } catch (const arvex::RouterError& error) {
        // Unreachable (exit 6, "Arvex can’t be reached at ..."); any answer, an error's too, will do.
        if (error.kind == arvex::RouterError::Kind::transport || error.kind == arvex::RouterError::Kind::timedOut)
            throw;
    }
}

[[noreturn]] void endWith(const PendingSignIn::Outcome& outcome) {
    // An outcome that reports failure with exit code 0 is turned into the general failure code, so
    // a script can't mistake it for success. `open` decides whether the user is told that the same
    // sign-in can still be finished.
    throw CommandError(outcome.exitCode ? outcome.exitCode : host::exitFailure,
                       outcome.message +
                           (outcome.open ? " The sign-in stays open for a while: `zinth signin --callback 'ADDRESS'` "
                                           "finishes it with the right address, or start again with `zinth signin`."
                                         : ""));
}

// Waits for the finisher in another process to leave its outcome. Nothing when it handed the
// sign-in back without a word.
std::optional<int> awaitOtherFinisher(Context& context, const PendingSignIn& pending) {
    // The other process may be in the middle of its exchange with the service, so it gets two
    // minutes before this side gives up on it.
    const auto deadline = std::chrono::steady_clock::now() + 2min;
    while (std::chrono::steady_clock::now() < deadline) {
        if (context.interrupted()) throw platform::CancellationError();
        // The outcome is looked at before the waiting state, matching the order in finishCallback,
        // which reports first and settles the verifier after. The other way round, a failure that
        // reopened the sign-in could be taken for a silent return.
        if (auto outcome = pending.takeOutcome()) {
            if (outcome->signedIn) return reportSignedIn(context);
            endWith(*outcome);
        }
        // The verifier is free again and no outcome was left: the empty result sends awaitCallback
        // back to listening.
        if (pending.isWaiting()) return std::nullopt;
        std::this_thread::sleep_for(100ms);
    }
    throw CommandError(host::exitFailure, "The sign-in was taken over by another window that never said how it "
                                          "ended. Check with `zinth status`.");
}

// Waits for the callback address on standard input, or for another process (the desktop's
// handler) to finish the sign-in or say why it couldn't, for as long as the verifier is good.
int awaitCallback(Context& context, const PendingSignIn& pending, bool browserOpened) {
    const auto base = router()->baseURL();
    const auto deadline = std::chrono::steady_clock::now() + PendingSignIn::lifetime;
    bool stdinOpen = true;
    std::string buffer;
    while (true) {
        if (context.interrupted()) {
            // Giving up here also throws the pending verifier away, so an address that arrives
            // later can't finish a sign-in that nobody waits for.
            pending.discard();
            throw platform::CancellationError();
        }
        if (std::chrono::steady_clock::now() > deadline) {
            pending.discard();
            throw CommandError(host::exitFailure, "No sign-in arrived in time. Start again with `zinth signin`.");
        }
        // Checked on every round, because the desktop's handler may finish the sign-in while this
        // terminal is still waiting for a paste.
        if (auto outcome = pending.takeOutcome()) {
            if (outcome->signedIn) return reportSignedIn(context);
            endWith(*outcome);
        }
        // Without an outcome and with the verifier no longer waiting, another process has claimed
        // it. Pasting is suspended until that process is done or hands it back.
        if (!pending.isWaiting()) {
            if (auto done = awaitOtherFinisher(context, pending)) return *done;
            continue;
        }

        pollfd input{STDIN_FILENO, POLLIN, 0};
        // Once standard input has ended, poll gets no descriptors and acts as a 200 ms pause. A
        // closed input left in the set would report itself ready each time and make the loop spin.
        const int ready = ::poll(stdinOpen ? &input : nullptr, stdinOpen ? 1 : 0, 200);
        if (ready <= 0 || !(input.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char chunk[4096];
        const auto count = ::read(STDIN_FILENO, chunk, sizeof chunk);
        // End of input and a read error are treated alike. If a browser was opened, the handler
        // can still bring the address, so the loop goes on without the terminal.
        if (count <= 0) {
            stdinOpen = false;
            // With no browser opened from here and no more input, waiting makes little sense. The
            // pending sign-in is deliberately not discarded, since the message offers to finish it
            // with --callback.
            if (!browserOpened) {
                throw CommandError(host::exitFailure,
                                   "No address was pasted. The sign-in stays open for a while: finish it with "
                                   "`zinth signin --callback 'ADDRESS'`, or start again with `zinth signin`.");
            }
            continue;
        }
        // A read can end in the middle of a line or bring several lines at once, so the text is
        // gathered and cut at line breaks below. An unfinished line stays in the buffer for the
        // next round.
        buffer.append(chunk, static_cast<std::size_t>(count));
        // An address is a line; endless input without a line break is not one.
        if (buffer.size() > 64 * 1024 && buffer.find('\n') == std::string::npos) {
            buffer.clear();
            context.output.prompt("That is too long to be the address. Paste it again.");
        }
        for (auto newline = buffer.find('\n'); newline != std::string::npos; newline = buffer.find('\n')) {
            const auto line = trim(buffer.substr(0, newline));
            buffer.erase(0, newline + 1);
            // Blank lines are passed over without a message, so pressing Enter before pasting does
            // no harm.
            if (line.empty()) continue;
            if (!Router::isCallback(line)) {
                context.output.prompt("That isn't it: the address begins with \"arvex:\". Paste it again.");
                continue;
            }
            // Checked before the claim: a declined sign-in can't be completed with this verifier,
            // so the pending state is dropped and the command ends with the refusal.
            if (auto refusal = refusalIn(line)) {
                pending.discard();
                throw CommandError(refusal->exitCode, refusal->message);
            }
            // Claiming settles which process may use the verifier when the terminal and the
            // handler get an address at nearly the same time.
            const auto verifier = pending.claim(base);
            if (!verifier) {
                // The claim was lost to another process. Its result ends this command too; if it
                // hands the sign-in back, this line is dropped and the next one is tried.
                if (auto done = awaitOtherFinisher(context, pending)) return *done;
                continue;
            }
            bool exchanged = false;
            try {
                finishWith(context, line, *verifier, exchanged);
            } catch (const arvex::RouterError&) {
                // After the exchange the code and the verifier are used up, so another paste
                // couldn't succeed. The verifier is released and the error ends the command.
                if (exchanged) {
                    pending.release();
                    throw;
                }
                // The code was not taken: this sign-in goes on waiting for its own address.
                pending.unclaim();
                context.output.prompt(describeFailure(std::current_exception()).message +
                                      " Paste the address of this sign-in, or press Ctrl-C.");
                continue;
            } catch (...) {
                if (exchanged) {
                    pending.release();
                } else {
                    pending.unclaim();
                }
                throw;
            }
            // Success settles the claim as well, since the verifier has done its work.
            pending.release();
            return reportSignedIn(context);
        }
    }
}

// `zinth signin --callback URL`, as the desktop's handler runs it when the browser comes back
// (or a person with the address). Whatever happens is left for the `zinth signin` waiting in a
// terminal, and shown on the desktop when none waits: the handler's own output goes nowhere.
int finishCallback(Context& context, const std::string& callback) {
    auto client = router();
    const PendingSignIn pending;
    const auto base = client->baseURL();
    // Read once at the start and used for the whole run: with a waiter the terminal does the
    // talking, and without one the desktop notification does.
    const bool waiter = pending.hasWaiter();
    auto tell = [&](const PendingSignIn::Outcome& outcome) {
        if (!waiter) notifyDesktop(outcome.signedIn ? "Signed in to Arvex" : "Arvex sign-in", outcome.message);
    };
    // The outcome is left before the verifier is given back or dropped, so a terminal that sees
    // the sign-in change finds it.
    auto fail = [&](int exitCode, const std::string& message, bool open, const std::function<void()>& settle) -> int {
        const PendingSignIn::Outcome outcome{false, message, exitCode, open};
        pending.report(outcome);
        settle();
        tell(outcome);
        throw CommandError(exitCode, message + (open ? " The sign-in started with `zinth signin` is still waiting "
                                                       "for its own address."
                                                     : ""));
    };

    // Checked before the verifier is taken, so a wrong paste leaves the sign-in waiting.
    if (!Router::isCallback(callback)) throw host::UsageError(callbackHint);
    // Compares the service of this process with the one saved when the sign-in was started. An
    // absent saved address skips the check, and the claim below then decides.
    if (const auto started = pending.baseURL(); started && *started != base) {
        // The handler carries the settings of the shell that ran `zinth setup`; this sign-in was
        // started in another. Its code belongs to the other service: nothing is sent.
        return fail(host::exitFailure,
                    "The handler of arvex: links was set up for Arvex at " + base +
                        ", but the sign-in was started with " + *started +
                        ". Run `zinth setup` again in the shell you sign in from, then start again with "
                        "`zinth signin`.",
                    false, [&] { pending.discard(); });
    }
    std::optional<std::string> verifier;
    try {
        // An empty result means that there is nothing to claim at this moment, either because no
        // sign-in waits or because another process holds it. An exception of type CommandError
        // means that the stored sign-in is no longer usable.
        verifier = pending.claim(base);
        // Another address is being tried right now; it hands the sign-in back if it was wrong.
        for (const auto end = std::chrono::steady_clock::now() + 70s;
             !verifier && pending.isClaimed() && std::chrono::steady_clock::now() < end;) {
            if (context.interrupted()) throw platform::CancellationError();
            std::this_thread::sleep_for(100ms);
            verifier = pending.claim(base);
        }
    } catch (const CommandError& error) {
        // Too old or unreadable: dropped by claim(), and the terminal is told why.
        return fail(error.exitCode(), error.what(), false, [] {});
    }
    if (!verifier) {
        const std::string message =
            "No sign-in is waiting for this address here (the handler was set up for Arvex at " + base +
            ", keeping its state in " + platform::files::stateDirectory().string() +
            "). Start one with `zinth signin`; if one is waiting in a terminal, run "
            "`zinth setup` again in that shell.";
        // Told directly and not through `fail`, because there is no pending sign-in whose terminal
        // could pick up an outcome.
        notifyDesktop("Arvex sign-in", message);
        throw CommandError(host::exitFailure, message);
    }
    // Looked at after the claim here, unlike in awaitCallback, so this process owns the sign-in
    // when it ends it. The verifier is released and the waiting terminal gets the refusal.
    if (auto refusal = refusalIn(callback)) {
        return fail(refusal->exitCode, refusal->message, false, [&] { pending.release(); });
    }
    bool exchanged = false;
    try {
        finishWith(context, callback, *verifier, exchanged);
    } catch (...) {
        const auto failure = describeFailure(std::current_exception());
        // An interruption isn't reported as an outcome. The claim is still settled, so a terminal
        // that waits sees the sign-in come back if the code wasn't taken.
        if (failure.exitCode == host::exitInterrupted) {
            if (exchanged) {
                pending.release();
            } else {
                pending.unclaim();
            }
            throw;
        }
        // Unless the code was taken, the sign-in goes on waiting for its own address.
        return fail(failure.exitCode, failure.message, !exchanged, [&] {
            if (exchanged) {
                pending.release();
            } else {
                pending.unclaim();
            }
        });
    }
    const PendingSignIn::Outcome done{true, "Signed in to Arvex at " + base + ".", host::exitOK, false};
    // finished takes the place of the report and release pair used on failure: the success outcome
    // is handed over in this one call.
    pending.finished(done);
    tell(done);
    return reportSignedIn(context);
}

// What a browser does with the login address when the service approves at once: follow its
// redirects as long as they stay on the web, up to the one back to the app.
std::string followToCallback(Context& context, const std::string& loginURL) {
    // One session serves the whole chain, so cookies set along the way stay in memory and don't
    // touch the stored session.
    platform::HttpSession browser(platform::CookieStore::makeInMemory());
    std::string address = loginURL;
    int64_t status = 0;
    // Ten requests at most, so a service that redirects in a circle ends in the error below.
    for (int hop = 0; hop < 10; ++hop) {
        auto answer = runCancellable(context.stop(), [&] {
            return Router::withTransportErrors([&] {
                platform::HttpRequest request(address);
                request.maxResponseSize = Router::maxReplySize;
                // Redirects are stopped at each step, because the last one leads to an arvex:
                // address that no HTTP client could fetch. It has to be seen here as a header.
                return browser.data(request, std::make_shared<arvex::NoRedirects>());
            });
        });
        status = answer.response.statusCode;
        const auto location = answer.response.header("Location");
        // Integer division picks the status class: 302 / 100 is 3, while 200 gives 2 and ends the
        // chain, as does a redirect without a Location.
        if (status / 100 != 3 || !location) break;
        // Tested before the web check below, which would reject the callback for not being HTTP.
        if (Router::isCallback(*location)) return *location;
        const auto here = platform::URL::parse(address);
        // Location may be relative: "/approve" is resolved against the page that sent it. Anything
        // that doesn't come out as an HTTP address stops the chain.
        const auto next = here ? here->resolving(*location) : std::nullopt;
        if (!next || !next->isHTTP()) break;
        address = next->string();
    }
    throw CommandError(host::exitFailure, "The sign-in page didn't send the browser back to the app (HTTP " +
                                              std::to_string(status) +
                                              "). --follow works only with a service that approves sign-ins at once, "
                                              "like `arvex-sim --approve`; run `zinth signin` without it.");
}

int signIn(Context& context, const std::string& providerName, const std::string& callback, bool follow, bool noWait) {
    // Comes first, so that without a place to keep the session no sign-in is started and no code
    // is spent.
    Context::requireAppGroup("the session");
    if (!callback.empty()) return finishCallback(context, callback);

    auto client = router();
    const PendingSignIn pending;
    // Any name other than "google" means the hosted page. The option's check has already limited
    // the choice to these two.
    const auto provider = providerName == "google" ? Router::Provider::google : Router::Provider::hosted;
    const auto started = client->startSignIn(provider);

    // The whole round trip happens in this process, so the verifier stays in memory: there is no
    // pending state to save, claim or release.
    if (follow) {
        const auto location = followToCallback(context, started.url);
        if (auto refusal = refusalIn(location)) throw CommandError(refusal->exitCode, refusal->message);
        bool exchanged = false;
        finishWith(context, location, started.verifier, exchanged);
        return reportSignedIn(context);
    }

    // Runs before the sign-in is saved, so an unreachable service leaves no pending sign-in
    // behind.
    requireReachable(context, client->baseURL());
    // Saved before the browser opens, because the handler may come back with the address at once
    // and needs to find the verifier. The process id is recorded only if this process will wait;
    // with --no-wait there is no waiter, and the handler shows its result on the desktop.
    pending.save(started.verifier, client->baseURL(), noWait ? std::nullopt : std::optional<int>(::getpid()));
    const bool opened = openBrowser(started.url);
    if (noWait) {
        context.output.result({{"url", started.url}, {"browser_opened", opened}}, [&](std::ostream& out) {
            out << (opened ? "Your browser shows the sign-in page:\n  "
                           : "Open this address in a browser to sign in:\n  ")
                << started.url << "\n";
        });
        context.output.note("When the browser is sent to an arvex: address, `zinth signin --callback 'ADDRESS'` "
                            "finishes the sign-in (the handler installed by `zinth setup` does it by itself).");
        return host::exitOK;
    }
    context.output.prompt(std::string(opened ? "Your browser shows the sign-in page:\n  "
                                             : "Open this address in a browser to sign in:\n  ") +
                          started.url + "\n" +
                          "When the browser is sent to an address that begins with \"arvex:\", paste it here "
                          "and press Enter" +
                          (opened ? " (the handler installed by `zinth setup` finishes it by itself)." : "."));
    return awaitCallback(context, pending, opened);
}

int signOut(Context& context) {
    auto client = router();
    // Asked before signing out, since afterwards the answer would be no in every case.
    const bool was = client->hasSession();
    runCancellable(context.stop(), [&] { client->signOut(); });
    // A sign-in that is still waiting is dropped as well; otherwise its callback could sign the
    // user in again after this command.
    PendingSignIn().discard();
    context.output.result({{"signed_in", false}, {"was_signed_in", was}}, [&](std::ostream& out) {
        out << (was ? "Signed out of Arvex.\n" : "You weren't signed in; nothing to do.\n");
    });
    return host::exitOK;
}

int status(Context& context) {
    auto client = router();
    const auto group = arvex::PhoneDrives::appGroup();
    // Without an app group there is no container to look for, and both appear as null in the JSON.
    const auto container = group ? platform::files::containerURL(*group) : std::nullopt;
    const bool signedIn = client->hasSession();
    const bool waiting = PendingSignIn().isWaiting();
    const bool demo = arvex::PhoneDrives::fixture();
    const auto drives = arvex::PhoneDrives::load();
    const char* override = std::getenv("ARVEX_BASE_URL");
    const auto mounts = MountView::mounts();
    // Files a mount that is not running kept (unmounted with --force, or killed): the next
    // `zinth mount` of that folder sends them.
    std::set<std::filesystem::path> served;
    for (const auto& mount : mounts)
        if (mount.daemonRunning) served.insert(fuse::WriteBack::folderFor(mount.mountpoint));
    auto kept = nlohmann::json::array();
    std::error_code unreadable;
    // A staging folder that is missing or unreadable gives an empty walk through the error code,
    // so a fresh installation just shows nothing kept.
    for (const auto& folder :
         std::filesystem::directory_iterator(platform::files::stateDirectory() / "staging", unreadable)) {
        if (served.count(folder.path())) continue;
        for (const auto& record : fuse::WriteBack::records(folder.path()))
            kept.push_back({{"path", record.value("shown_as", std::string())},
                            {"error", record.value("last_error", std::string())}});
    }

    auto driveList = nlohmann::json::array();
    for (const auto& drive : drives)
        driveList.push_back(DriveView::json(drive));
    nlohmann::json data = {
        {"base_url", client->baseURL()},
        {"app_group", group ? nlohmann::json(*group) : nlohmann::json(nullptr)},
        {"group_folder", container ? nlohmann::json(container->string()) : nlohmann::json(nullptr)},
        {"signed_in", signedIn},
        {"sign_in_waiting", waiting},
        {"demonstration", demo},
        {"drives", driveList},
        {"state_folder", platform::files::stateDirectory().string()},
        {"mounts", MountView::json(mounts)},
        {"kept_for_next_mount", kept},
    };
    context.output.result(data, [&](std::ostream& out) {
        // The source is shown only for a variable that is set and not empty, the same rule that
        // hasDisplay uses.
        out << "Arvex:          " << client->baseURL() << (override && *override ? "  (ARVEX_BASE_URL)" : "") << "\n";
        out << "Signed in:      " << (signedIn ? "yes" : "no") << (waiting ? "  (a sign-in is waiting)" : "") << "\n";
        if (group) {
            out << "App group:      " << *group;
            if (container) out << "  (" << container->string() << ")";
            out << "\n";
        } else {
            out << "App group:      none (ZINTH_APP_GROUP is empty): drives and the session can't be kept\n";
        }
        out << "Demonstration:  " << (demo ? "on (drives show their demonstration folders)" : "off") << "\n";
        out << "Drives:         " << (drives.empty() ? "none" : std::to_string(drives.size())) << "\n";
        for (const auto& drive : drives)
            out << "  " << DriveView::line(drive) << "\n";
        out << "Mounted at:     " << (mounts.empty() ? "nowhere (`zinth mount` shows the drives as folders)" : "")
            << "\n";
        for (const auto& mount : mounts) {
            out << "  " << MountView::line(mount) << "\n";
            for (const auto& detail : MountView::details(mount))
                out << "    " << detail << "\n";
        }
        if (!kept.empty()) {
            out << "Not yet sent:   " << kept.size() << (kept.size() == 1 ? " file" : " files")
                << " kept for the next `zinth mount` of its folder\n";
            for (const auto& file : kept)
                out << "  " << file["path"].get<std::string>() << "\n";
        }
    });
    // One hint at most, in the order in which the steps depend on each other: a place to keep
    // things, then a drive, then a session. Demonstration mode needs no session, so it silences
    // the last one.
    if (!group) {
        context.output.note("Unset ZINTH_APP_GROUP, or set it to a group name, to keep drives and the session.");
    } else if (drives.empty()) {
        context.output.note("Next: show a phone as a drive with `zinth drives add NODE --name NAME`.");
    } else if (!signedIn && !demo) {
        context.output.note("Next: sign in with `zinth signin` (or try `zinth demo on` to work without Arvex).");
    }
    return host::exitOK;
}

// Each running mount retries its failed uploads; the outcome per mount.
int retryUploads(Context& context) {
    auto mounts = MountView::mounts();
    // Mounts without a running daemon are dropped first, since nobody there could take the
    // request.
    std::erase_if(mounts, [](const MountView::Mount& mount) { return !mount.daemonRunning; });
    auto results = nlohmann::json::array();
    std::vector<std::string> unanswered;
    std::size_t failing = 0;
    for (auto& mount : mounts) {
        // Each mount is asked in turn and may take up to ten minutes. `mount` is passed on as a
        // changeable object, and its uploads are counted after the call.
        const bool answered = MountView::retry(mount, std::chrono::minutes(10), context.stop());
        // Ctrl-C is checked before the answer is used, so a wait that was cut short isn't reported
        // as a mount that failed to respond.
        if (context.interrupted()) throw platform::CancellationError();
        if (!answered) unanswered.push_back(mount.mountpoint);
        for (const auto& upload : mount.uploads)
            failing += upload.failed ? 1 : 0;
        results.push_back({{"mountpoint", mount.mountpoint}, {"answered", answered}});
    }
    auto data = MountView::json(mounts);
    // `results` was filled in the order of `mounts`, so the same index joins each answer to its
    // mount in the JSON.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i]["answered"] = results[i]["answered"];
    context.output.result({{"mounts", data}, {"still_failing", failing}}, [&](std::ostream& out) {
        if (mounts.empty()) out << "No mount is running; nothing to retry.\n";
        for (const auto& mount : mounts) {
            std::size_t failed = 0, pending = 0;
            // The conditional chooses which of the two counters goes up: uploads of which one has
            // failed and two have not give failed = 1 and pending = 2.
            for (const auto& upload : mount.uploads)
                (upload.failed ? failed : pending) += 1;
            out << mount.mountpoint << ": ";
            if (std::find(unanswered.begin(), unanswered.end(), mount.mountpoint) != unanswered.end())
                out << "its program didn't finish retrying in time (see " << mount.log << ")\n";
            else if (failed == 0)
                out << "no upload is failing" << (pending ? " (" + std::to_string(pending) + " under way)" : "")
                    << "\n";
            else
                out << failed << (failed == 1 ? " upload still fails" : " uploads still fail") << "\n";
            for (const auto& detail : MountView::details(mount))
                out << "  " << detail << "\n";
        }
    });
    // A mount that didn't answer makes the command fail even if no upload is known to be failing,
    // because its state is uncertain.
    if (!unanswered.empty()) return host::exitFailure;
    if (failing) {
        context.output.note("Fix what the messages say (room on the phone, the connection), then retry again; "
                            "or remove the files to give them up.");
        return host::exitFailure;
    }
    return host::exitOK;
}

int waitUploads(Context& context) {
    bool told = false;
    while (true) {
        auto mounts = MountView::mounts();
        std::erase_if(mounts, [](const MountView::Mount& mount) { return !mount.daemonRunning; });
        // A failed upload that is being retried still counts as busy. With one upload under way,
        // one failed and retrying, and one failed for now, busy is 2 and failing is 1, so the wait
        // goes on.
        std::size_t busy = 0, failing = 0;
        for (const auto& mount : mounts)
            for (const auto& upload : mount.uploads)
                (upload.failed && !upload.retrying ? failing : busy) += 1;
        // Nothing moves any more, so waiting longer wouldn't change the result. What has failed by
        // then decides the exit code.
        if (busy == 0) {
            context.output.result({{"mounts", MountView::json(mounts)}, {"still_failing", failing}},
                                  [&](std::ostream& out) {
                                      if (failing == 0) out << "Every file written to the mounts is on the phone.\n";
                                      for (const auto& mount : mounts)
                                          for (const auto& detail : MountView::details(mount))
                                              out << "  " << detail << "\n";
                                  });
            if (!failing) return host::exitOK;
            context.output.note("Fix what the messages say, then `zinth status --retry`; or remove the files to give "
                                "them up.");
            return host::exitFailure;
        }
        // exchange returns the old value and sets the flag, so the notice appears on the first
        // busy round and not again.
        if (!std::exchange(told, true))
            context.output.note("Waiting for " + std::to_string(busy) + (busy == 1 ? " upload" : " uploads") +
                                " to reach the phone (Ctrl-C stops waiting; the uploads go on)…");
        // Four pauses of 50 ms make about 200 ms between looks at the mounts, and an interruption
        // is noticed within one of them.
        for (int i = 0; i < 4 && !context.interrupted(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (context.interrupted()) throw platform::CancellationError();
    }
}

// The folder the mount uses, absolute as the kernel shows it (see `zinth mount`).
std::filesystem::path mountFolder(const std::string& given) {
    // Follows the same steps as mountPath in CommandsMount.cpp, and the two must agree: setup
    // compares this path with the mount table and writes it into the service. A trailing slash is
    // dropped, and links are resolved in the parent only, so "/home/u/Phones/" becomes
    // "/home/u/Phones".
    std::filesystem::path path;
    if (given.empty()) {
        const char* home = std::getenv("HOME");
        if (!home || !*home) throw host::UsageError("HOME isn't set, so there is no ~/Phones: name the folder.");
        path = std::filesystem::path(home) / "Phones";
    } else {
        path = given;
    }
    path = std::filesystem::absolute(path).lexically_normal();
    if (!path.has_filename() && path.has_parent_path()) path = path.parent_path();
    std::error_code error;
    auto parent = std::filesystem::weakly_canonical(path.parent_path(), error);
    return error ? path : parent / path.filename();
}

// What setup may bring into being besides its own entries (xdg-mime and update-desktop-database
// write files of their own), outermost last.
std::vector<std::filesystem::path> setupMayCreate() {
    const auto applications = SchemeHandler::applicationsFolder();
    const auto bookmarks = FileManagerBookmarks::file();
    const auto units = MountService::unitFolder();
    // Files stand before the folders that hold them, and inner folders before outer ones, because
    // a folder can be empty only after its contents are gone.
    return {applications / "mimeinfo.cache",   applications, bookmarks,          bookmarks.parent_path(),
            SchemeHandler::associationsFile(), units,        units.parent_path()};
}

// Whether a zinth mount answers at `mountpoint` within `limit`.
bool mountAnswers(const std::filesystem::path& mountpoint, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        std::error_code error;
        // The mount table alone isn't enough, since an entry can be there before the daemon
        // answers or after it has died. Looking at the folder itself needs a reply from it.
        if (fuse::MountTable::typeAt(mountpoint) == std::string(fuse::MountTable::zinthType) &&
            std::filesystem::is_directory(mountpoint, error))
            return true;
        // The deadline is tested after the look, so even a limit of zero gives the mount one
        // chance.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(200ms);
    }
}

int setup(Context& context, const std::string& folder, bool notify) {
    // The path of the running program goes into both the handler and the unit, so moving the
    // program later requires running setup again.
    const auto program = Spawn::selfPath();
    const auto mountpoint = mountFolder(folder);
    // Everything is checked before anything is written.
    (void)MountService::unit(program, mountpoint, notify);
    (void)SchemeHandler::entry(program);

    const SetupRecord record;
    // Taken before the first write, because afterwards nobody could tell what setup made from what
    // was already there.
    const auto missing = SetupRecord::missing(setupMayCreate());
    const bool haveXdgMime = Spawn::find("xdg-mime").has_value();
    // Another program that opens arvex: links now gets them back when setup is removed; a setup
    // run again keeps the name it found the first time.
    auto displaced = SchemeHandler::replacedDefault();
    // On the first run, say, other.desktop is the default and is remembered. On the second run the
    // default is our own entry, so the name stored earlier is kept and not replaced by ours.
    // Without xdg-mime the default isn't changed, so nothing new is recorded.
    if (const auto current = SchemeHandler::currentDefault();
        haveXdgMime && current && *current != SchemeHandler::desktopID)
        displaced = current;
    const auto file = SchemeHandler::install(program, displaced);
    // Stays empty if xdg-mime isn't installed or gives no status. That differs from a status other
    // than 0, though both count as not registered below.
    std::optional<int> registered;
    if (haveXdgMime) {
        registered = Spawn::run({"xdg-mime", "default", SchemeHandler::desktopID, SchemeHandler::mimeType}, 20s);
    }
    if (Spawn::find("update-desktop-database")) {
        (void)Spawn::run({"update-desktop-database", SchemeHandler::applicationsFolder().string()}, 20s);
    }
    const bool replaced = MountService::install(program, mountpoint, notify);
    // The bookmark is added once the folder it names answers, so its first click finds the phones;
    // with no service manager here, the user is told how to start the mount.
    const bool manager = UserServices::reachable();
    // The conditions are evaluated from left to right: without a service manager nothing is
    // enabled, and only an enabled service is given 30 seconds to make the mount answer.
    const bool started =
        manager && UserServices::enableNow(MountService::unitName, replaced) && mountAnswers(mountpoint, 30s);
    const bool bookmarked = (!manager || started) && FileManagerBookmarks::add(mountpoint);
    // Recorded before either error below is thrown, so that removal can tidy up after a setup that
    // got only halfway.
    record.add(missing);
    // Checked before the handler's result, so if both went wrong the user hears about the service
    // first. Files already installed stay in place for the next attempt.
    if (manager && !started) {
        throw CommandError(host::exitFailure,
                           "The service that mounts your phones at " + mountpoint.string() +
                               " didn't start, so no bookmark was added. See `systemctl --user status " +
                               MountService::unitName + "` and " +
                               (platform::files::stateDirectory() / "mount.log").string() +
                               "; once it runs, `zinth setup` again adds the bookmark.");
    }
    if (haveXdgMime && (!registered || *registered != 0)) {
        throw CommandError(host::exitFailure,
                           "The handler for arvex: links is installed at " + file.string() +
                               ", but xdg-mime couldn't make it the default. Try: xdg-mime default " +
                               SchemeHandler::desktopID + " " + SchemeHandler::mimeType);
    }
    const nlohmann::json data = {
        {"desktop_file", file.string()},
        {"registered", haveXdgMime},
        {"unit_file", MountService::unitFile().string()},
        {"unit_replaced", replaced},
        {"enable_command", MountService::enableCommand},
        {"mountpoint", mountpoint.string()},
        {"bookmarks_file", FileManagerBookmarks::file().string()},
        {"bookmark_added", bookmarked},
        {"service_manager", manager},
        {"started", started},
        {"notify", notify},
    };
    context.output.result(data, [&](std::ostream& out) {
        out << "Installed the handler for arvex: links: " << file.string() << "\n";
        if (haveXdgMime) out << "It is now the default for " << SchemeHandler::mimeType << " (xdg-mime).\n";
        out << "Installed the service that mounts your phones at " << mountpoint.string()
            << " at login: " << MountService::unitFile().string() << "\n";
        if (started) out << "Started it: your phones are at " << mountpoint.string() << ", and again at every login.\n";
        // add gives false when it added nothing, which is worded as "Kept" here.
        out << (bookmarked ? "Added " : "Kept ") << mountpoint.string() << " in the file manager's bookmarks ("
            << FileManagerBookmarks::file().string() << ").\n";
        if (!manager) {
            out << "No user service manager answered `systemctl --user` here, so nothing is mounted yet. In your "
                   "desktop session, start it now and at every login with:\n  "
                << MountService::enableCommand << "\n";
        }
    });
    if (!haveXdgMime) {
        context.output.warning("xdg-mime isn't installed (package xdg-utils), so the handler isn't registered as "
                               "the default; the desktop may still find it through its MimeType.");
    }
    // A running service goes on with the old unit until systemd reads the new one. With a manager
    // at hand that is left to enableNow, which is told about the replacement.
    if (replaced && !manager) {
        context.output.note("The service changed: if it runs already, `systemctl --user daemon-reload` and "
                            "`systemctl --user restart " +
                            std::string(MountService::unitName) + "` put the change into effect.");
    }
    context.output.note("A browser sign-in (`zinth signin`) now finishes by itself when the browser returns.");
    return host::exitOK;
}

int removeSetup(Context& context, const std::string& folder) {
    // An explicit folder wins, then the mount point of the installed unit, then the default. It
    // has to be settled before the unit is removed, or a custom mount point would be forgotten and
    // its bookmark left behind.
    const auto mountpoint =
        folder.empty() ? MountService::installedMountpoint().value_or(mountFolder("")) : mountFolder(folder);
    // Asked before the service is disabled and its unit deleted. The steps and the warning further
    // down depend on how things stood at the start.
    const bool wasEnabled = MountService::enabled();
    bool disabled = false;
    if (wasEnabled && Spawn::find("systemctl")) {
        // Disabling with --now also stops the service, while the unit file still exists for
        // systemctl to work on. It gets a minute because stopping includes taking the mount down.
        const auto status = Spawn::run({"systemctl", "--user", "disable", "--now", MountService::unitName}, 60s);
        disabled = status && *status == 0;
    }
    const bool unitRemoved = MountService::remove();
    // The second call comes after the unit file is gone, so the service manager forgets the
    // definition it had loaded.
    if (wasEnabled && Spawn::find("systemctl")) (void)Spawn::run({"systemctl", "--user", "daemon-reload"}, 20s);
    const bool bookmarkRemoved = FileManagerBookmarks::remove(mountpoint);
    // Read from the entry before it goes.
    const auto replaced = SchemeHandler::replacedDefault();
    bool defaultRemoved = false;
    std::string defaultFailure;
    // A failure here is kept as text and becomes a warning at the end, so the handler and the
    // empty folders are still cleaned up.
    try {
        defaultRemoved = SchemeHandler::unregister(replaced);
    } catch (const std::exception& error) {
        defaultFailure = error.what();
    }
    const bool handlerRemoved = SchemeHandler::remove();
    if (handlerRemoved && Spawn::find("update-desktop-database")) {
        (void)Spawn::run({"update-desktop-database", SchemeHandler::applicationsFolder().string()}, 20s);
    }
    // Last, once everything of ours is out of them.
    auto emptied = nlohmann::json::array();
    // Only what setup recorded as missing beforehand is considered, and only if it is empty by
    // now.
    for (const auto& path : SetupRecord().removeEmpty())
        emptied.push_back(path.string());
    const nlohmann::json data = {
        {"unit_file", MountService::unitFile().string()},
        {"unit_removed", unitRemoved},
        {"unit_was_enabled", wasEnabled},
        {"mountpoint", mountpoint.string()},
        {"bookmarks_file", FileManagerBookmarks::file().string()},
        {"bookmark_removed", bookmarkRemoved},
        {"desktop_file", (SchemeHandler::applicationsFolder() / SchemeHandler::desktopID).string()},
        {"desktop_file_removed", handlerRemoved},
        {"associations_file", SchemeHandler::associationsFile().string()},
        {"default_removed", defaultRemoved},
        {"default_restored", defaultRemoved && replaced ? nlohmann::json(*replaced) : nlohmann::json(nullptr)},
        {"emptied_removed", emptied},
    };
    context.output.result(data, [&](std::ostream& out) {
        auto say = [&](bool done, const std::string& what) {
            out << (done ? "Removed " : "There was no ") << what << ".\n";
        };
        say(unitRemoved, "service that mounts your phones at login (" + MountService::unitFile().string() + ")");
        say(bookmarkRemoved, "bookmark of " + mountpoint.string());
        say(handlerRemoved, "handler for arvex: links");
        if (defaultRemoved)
            out << (replaced ? "arvex: links open with " + *replaced + " again, as before setup.\n"
                             : "arvex: links have no default program any more.\n");
        for (const auto& path : emptied)
            out << "Removed " << path.get<std::string>() << ", which setup had made and is empty now.\n";
    });
    if (!defaultFailure.empty()) {
        context.output.warning("Couldn't take the handler out of " + SchemeHandler::associationsFile().string() + ": " +
                               defaultFailure);
    }
    // The leftover case: the service was active in the configuration, but the stop didn't succeed
    // or systemctl wasn't found. A mount may then still be up, so the user is told how to take it
    // away.
    if (wasEnabled && !disabled) {
        context.output.warning(std::string("The service was enabled and systemctl couldn't stop it; if a mount is "
                                           "still up, `zinth unmount ") +
                               mountpoint.string() + "` takes it away.");
    }
    return host::exitOK;
}

} // namespace

void addSessionCommands(CLI::App& app, Context& context) {
    auto* signin = app.add_subcommand("signin", "Sign in to Arvex in a browser");
    // The values are shared between the options, which keep references to them, and the action,
    // which runs after this function has returned.
    auto provider = std::make_shared<std::string>("hosted");
    auto callback = std::make_shared<std::string>();
    auto follow = std::make_shared<bool>(false);
    auto noWait = std::make_shared<bool>(false);
    signin->add_option("--provider", *provider, "Who confirms who you are: google, or Arvex's own page (hosted)")
        ->check(CLI::IsMember({"google", "hosted"}))
        ->capture_default_str();
    auto* callbackOption = signin->add_option(
        "--callback", *callback, "Finish a waiting sign-in with the arvex: address the browser returned to");
    auto* followOption = signin->add_flag(
        "--follow", *follow, "Request the sign-in page here instead of in a browser (a service that approves at once)");
    auto* noWaitOption =
        signin->add_flag("--no-wait", *noWait, "Print the address and leave; finish later with --callback");
    // The three ways to finish a sign-in exclude each other, so signIn can test them one after
    // another without sorting out combinations. This line covers --callback against both others,
    // and the next covers --follow against --no-wait.
    callbackOption->type_name("URL")->excludes(followOption)->excludes(noWaitOption);
    followOption->excludes(noWaitOption);
    signin->footer("The sign-in page opens in your browser when there is a display; otherwise open the address\n"
                   "yourself. When the browser is sent to an arvex: address, paste it into the waiting terminal,\n"
                   "or let the handler installed by `zinth setup` pass it on.\n\n"
                   "Examples:\n"
                   "  zinth signin\n"
                   "  zinth signin --provider google\n"
                   "  zinth signin --follow          # against `arvex-sim --approve`");
    signin->callback([&context, provider, callback, follow, noWait] {
        context.action = [&context, provider, callback, follow, noWait] {
            return signIn(context, *provider, *callback, *follow, *noWait);
        };
    });

    auto* signout = app.add_subcommand("signout", "Sign out of Arvex and forget the session");
    signout->callback([&context] { context.action = [&context] { return signOut(context); }; });

    auto* statusCommand =
        app.add_subcommand("status", "Show the service, the session, the drives and the demonstration switch");
    auto retry = std::make_shared<bool>(false);
    statusCommand->add_flag("--retry", *retry,
                            "Ask every running mount to upload again the files whose upload failed, and wait "
                            "for the outcome (exit 1 while any still fails)");
    auto wait = std::make_shared<bool>(false);
    // Excluding --retry here keeps the choice in the callback below unambiguous.
    statusCommand
        ->add_flag("--wait", *wait,
                   "Wait until every file written to the running mounts is on the phone (exit 1 if some failed "
                   "for good)")
        ->excludes(statusCommand->get_option("--retry"));
    statusCommand->footer("Makes no request: everything shown is what this computer keeps, and what each running\n"
                          "mount says of its drives and of the uploads that are under way or failed.\n"
                          "--retry signals each mount's program (SIGUSR1); it retries at once and says when done.");
    statusCommand->callback([&context, retry, wait] {
        context.action = [&context, retry, wait] {
            // With neither flag given, the plain report runs.
            return *retry ? retryUploads(context) : *wait ? waitUploads(context) : status(context);
        };
    });

    auto* setupCommand = app.add_subcommand(
        "setup", "Fit zinth into the desktop: arvex: links, the mount at login, a bookmark of the mount");
    auto folder = std::make_shared<std::string>();
    auto remove = std::make_shared<bool>(false);
    setupCommand->add_option("--mountpoint", *folder, "Where the service mounts the drives (default: ~/Phones)")
        ->type_name("DIR");
    setupCommand->add_flag("--remove", *remove, "Take away everything setup installed");
    auto notify = std::make_shared<bool>(false);
    // --notify is written into the unit, so it has no meaning when the unit is being removed, and
    // the parser refuses the pair.
    setupCommand
        ->add_flag("--notify", *notify,
                   "Let the mount tell the desktop when the phone sends new files (zinth mount --notify)")
        ->excludes(setupCommand->get_option("--remove"));
    setupCommand->footer("Writes " + std::string(SchemeHandler::desktopID) +
                         " into $XDG_DATA_HOME/applications and makes it the handler of\n"
                         "x-scheme-handler/arvex with xdg-mime; writes the systemd user unit " +
                         MountService::unitName +
                         "\n"
                         "into $XDG_CONFIG_HOME/systemd/user and, where a user service manager answers, enables and\n"
                         "starts it (elsewhere it prints `" +
                         MountService::enableCommand +
                         "`);\n"
                         "and, once the mount answers, adds its folder to the file manager's bookmarks\n"
                         "($XDG_CONFIG_HOME/gtk-3.0/bookmarks) once. The current ARVEX_BASE_URL, ZINTH_APP_GROUP,\n"
                         "XDG folders and TMPDIR are written into the handler and the unit, so they work in this\n"
                         "setting. Running it again updates them. --remove stops and disables the service and takes\n"
                         "all of it away, and gives arvex: links back to the program that had them before.");
    setupCommand->callback([&context, folder, remove, notify] {
        context.action = [&context, folder, remove, notify] {
            return *remove ? removeSetup(context, *folder) : setup(context, *folder, *notify);
        };
    });
}

} // namespace zinth::cli
