// The companion commands of the real zinth program: sign-in and sign-out against the simulator
// program, the drive list, the desktop handler, and the command line's own errors.

#include "Programs.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <signal.h>
#include <sstream>
#include <sys/stat.h>

namespace {

using namespace e2etest;
using nlohmann::json;

// Runs the real program as separate processes and judges it by exit code, output and the files it
// leaves in a Corner. The fixture puts a sample phone behind a simulator and passes its address on
// through ARVEX_BASE_URL, which a test may change before its next command. What one command stores
// is what the next one finds, so the order of commands within a test matters. Sign-in tests take
// the login address from one process, turn it into a callback with signInRedirect, and give that
// to the same process or another. signedIn asks a fresh process, so it sees what was stored.
bool signedIn(const Corner& corner) {
    const auto result = corner.zinth({"status", "--json"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return parse(result).value("signed_in", false);
}

class Companion : public ::testing::Test {
  protected:
    // The phone's folder is filled before the simulator starts on it, and the base address can be
    // read only once the simulator exists. Commands run after this reach the simulator through
    // that variable.
    void SetUp() override {
        makeSamplePhone(corner, corner.root() / "phone");
        simulator = std::make_unique<Simulator>(
            corner, std::map<std::string, std::filesystem::path>{{"pixel", corner.root() / "phone"}});
        corner.environment["ARVEX_BASE_URL"] = simulator->baseURL();
    }

    // The tests take this file's presence as the sign that a sign-in is still waiting, and its
    // absence as the sign that it finished or was dropped.
    std::filesystem::path pendingFile() const { return corner.stateHome() / "zinth" / "signin.json"; }

    // Declared before the simulator, so it is destroyed after it: the simulator ends while the
    // corner it was given still exists.
    Corner corner;
    std::unique_ptr<Simulator> simulator;
};

TEST_F(Companion, SignInFollowingTheApprovingSimulatorThenSignOut) {
    // The starting point has to be signed out, or the true further down would prove nothing about
    // the sign-in.
    EXPECT_FALSE(signedIn(corner));

    const auto signin = corner.zinth({"signin", "--follow", "--json"});
    ASSERT_EQ(signin.exitCode, 0) << signin.err;
    EXPECT_EQ(parse(signin)["signed_in"], true);
    EXPECT_TRUE(signedIn(corner));

    const auto signout = corner.zinth({"signout", "--json"});
    ASSERT_EQ(signout.exitCode, 0) << signout.err;
    // The answer tells the state before the command ran, so it is true here although the next
    // status says signed out.
    EXPECT_EQ(parse(signout)["was_signed_in"], true);
    EXPECT_FALSE(signedIn(corner));
}

// The sign-in is split over two processes: the first exits at once and leaves what the second
// needs in the pending file. The same file must outlive each refused callback and go with the
// accepted one.
TEST_F(Companion, SignInFinishedByTheDesktopHandlerInAnotherProcess) {
    const auto started = corner.zinth({"signin", "--no-wait", "--json"});
    ASSERT_EQ(started.exitCode, 0) << started.err;
    const std::string url = parse(started)["url"];
    // rfind with position 0 can match only at the very start, so this is a "starts with" test: 0
    // on a match, npos otherwise.
    ASSERT_EQ(url.rfind(simulator->baseURL(), 0), 0u) << url;

    // The verifier waits for the second process in a file only the user can read.
    struct stat info {};
    ASSERT_EQ(::stat(pendingFile().c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: a mode of 0100600 becomes
    // 0600.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string verifier = json::parse(readFile(pendingFile()))["verifier"];
    EXPECT_EQ(verifier.size(), 43u);
    // Both streams are joined so that one search shows the verifier was printed on neither of
    // them.
    EXPECT_EQ((started.out + started.err).find(verifier), std::string::npos);

    // Fetched before the refused attempts and used after them, so the success at the end also
    // shows that they spoiled neither this code nor the stored verifier.
    const auto callback = signInRedirect(url);
    ASSERT_EQ(callback.rfind("arvex:", 0), 0u) << callback;

    // Wrong addresses are refused without using up the waiting sign-in: another scheme, and a
    // code this sign-in never had in an arvex: link of any form (the service refuses it).
    for (const std::string wrong : {"https://example.invalid/?code=1", "arvexx://signin?code=1", "signin?code=1"}) {
        // These fail on their form alone, which counts as wrong usage (2), and the message names
        // the scheme that was expected.
        const auto refused = corner.zinth({"signin", "--callback", wrong});
        EXPECT_EQ(refused.exitCode, 2) << wrong << ": " << refused.err;
        EXPECT_NE(refused.err.find("arvex:"), std::string::npos) << refused.err;
        EXPECT_TRUE(std::filesystem::exists(pendingFile())) << wrong;
    }
    for (const std::string stale : {"arvex://signin?code=not-this-one", "arvex://evil.example/x?code=1"}) {
        // The scheme is right this time, so the attempt gets as far as the code and fails with 1
        // instead of 2. The user is told that the sign-in still waits, which the file's presence
        // confirms.
        const auto refused = corner.zinth({"signin", "--callback", stale});
        EXPECT_EQ(refused.exitCode, 1) << stale << ": " << refused.err;
        EXPECT_NE(refused.err.find("still waiting"), std::string::npos) << refused.err;
        EXPECT_TRUE(std::filesystem::exists(pendingFile())) << stale;
    }

    const auto finished = corner.zinth({"signin", "--callback", callback});
    ASSERT_EQ(finished.exitCode, 0) << finished.err;
    EXPECT_FALSE(std::filesystem::exists(pendingFile()));
    EXPECT_TRUE(signedIn(corner));
    // The code came in on the command line and must not be echoed in the normal output.
    EXPECT_EQ(finished.out.find("code="), std::string::npos);

    // The same callback a second time finds no pending sign-in, since the first use removed the
    // file. The error therefore names the command that starts a new one.
    const auto again = corner.zinth({"signin", "--callback", callback});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("zinth signin"), std::string::npos) << again.err;
}

// Here one process does it all: it shows the address, waits, and reads the callback from its
// standard input.
TEST_F(Companion, SignInPastedIntoTheWaitingTerminal) {
    Child signin({ZINTH_BIN, "signin"}, corner.environment);
    std::string url;
    for (int lines = 0; lines < 20 && url.empty(); ++lines) {
        const auto line = signin.readLine(true, 20s);
        ASSERT_TRUE(line) << "no sign-in address was shown";
        const auto start = line->find("http://");
        if (start != std::string::npos) url = line->substr(start);
    }
    // Three lines go in at once: an empty one, a wrong one and the real callback. Exit code 0
    // shows that the first two didn't end the wait, and "isn't it" shows that the wrong one was
    // answered.
    signin.write("\nnot the address\n" + signInRedirect(url) + "\n");
    const auto result = signin.wait(60s);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.err.find("isn't it"), std::string::npos) << result.err;
    EXPECT_FALSE(std::filesystem::exists(pendingFile()));
    EXPECT_TRUE(signedIn(corner));
}

// The relay chooses where its login page returns to: every arvex: form finishes a sign-in, by
// --follow and through the handler.
TEST_F(Companion, SignInReturnsThroughAnyArvexAddressTheRelayChooses) {
    // One address with a host and one that is the bare scheme. With the second, the callback
    // starts with "arvex:?code=", which has no slashes at all.
    for (const std::string address : {"arvex://callback", "arvex:"}) {
        SCOPED_TRACE(address);
        // Each round has its own relay, which ends with the round. The variable set next turns the
        // commands away from the fixture's simulator, which isn't used here.
        Simulator relay(corner, {{"pixel", corner.root() / "phone"}}, {"--approve", "--callback-address", address});
        corner.environment["ARVEX_BASE_URL"] = relay.baseURL();

        const auto followed = corner.zinth({"signin", "--follow", "--json"});
        ASSERT_EQ(followed.exitCode, 0) << followed.err;
        EXPECT_TRUE(signedIn(corner));
        // Without this sign-out the check after the second sign-in would pass on the strength of
        // the first.
        ASSERT_EQ(corner.zinth({"signout"}).exitCode, 0);

        const auto started = corner.zinth({"signin", "--no-wait", "--json"});
        ASSERT_EQ(started.exitCode, 0) << started.err;
        const auto callback = signInRedirect(parse(started)["url"]);
        ASSERT_EQ(callback.rfind(address + "?code=", 0), 0u) << callback;
        const auto finished = corner.zinth({"signin", "--callback", callback});
        ASSERT_EQ(finished.exitCode, 0) << finished.err;
        EXPECT_TRUE(signedIn(corner));
        ASSERT_EQ(corner.zinth({"signout"}).exitCode, 0);
    }
}

// A login page that returns anywhere but to an arvex: address with a code signs nobody in.
TEST_F(Companion, FollowTakesNothingButAnArvexAddressWithACode) {
    // The message tells how far each attempt got: the first two never reach an arvex: address, the
    // third does but brings no usable code.
    const struct {
        const char* address;
        std::string message;
    } cases[] = {
        {"arvexx://signin", "didn't send the browser back to the app"},
        {"signin", "didn't send the browser back to the app"},  // relative: a page of the relay
        {"arvex://signin?code=", "The sign-in didn’t finish."}, // the first code is empty
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        Simulator relay(corner, {{"pixel", corner.root() / "phone"}}, {"--approve", "--callback-address", c.address});
        corner.environment["ARVEX_BASE_URL"] = relay.baseURL();
        const auto followed = corner.zinth({"signin", "--follow"});
        EXPECT_EQ(followed.exitCode, 1) << followed.err;
        EXPECT_NE(followed.err.find(c.message), std::string::npos) << followed.err;
        // No round signs out afterwards, since none may leave anyone signed in; a sign-in left by
        // one round would also show up in the next.
        EXPECT_FALSE(signedIn(corner));
    }
}

// What the desktop's handler meets is what the terminal that waits for it says, at once.
TEST_F(Companion, TheHandlersFailureEndsTheWaitingSignIn) {
    // An ASSERT can't be used in a function that returns a value. A missing address is therefore
    // recorded with ADD_FAILURE and given back as an empty string, on which the caller stops the
    // test.
    const auto waitFor = [&](Child& signin) {
        for (int lines = 0; lines < 20; ++lines) {
            const auto line = signin.readLine(true, 20s);
            if (!line) break;
            const auto start = line->find("http://");
            if (start != std::string::npos) return line->substr(start);
        }
        ADD_FAILURE() << "no sign-in address was shown";
        return std::string();
    };
    // Kept in a variable because the handler's setting and the expected message must hold the same
    // address.
    const auto other = closedPortURL();
    struct Case {
        const char* name;
        std::function<std::string(const std::string& url)> callback; // from the login address
        // Laid over the corner's environment for the handler alone. The waiting terminal keeps its
        // own settings, so the two can disagree about the relay, as in the last case.
        Environment handler;                                         // settings of the handler
        int exitCode;
        std::string message;
    } cases[] = {
        {"declined",
         [](const std::string&) { return std::string("arvex://signin?error=access_denied"); },
         {},
         4,
         "You declined the sign-in in the browser."},
        {"the relay stopped after the page loaded",
         [&](const std::string& url) {
             // The redirect has to be fetched while the relay still runs. Only then is the relay
             // stopped, so that the handler holds a good callback and finds nobody to exchange it
             // with.
             const auto callback = signInRedirect(url);
             simulator.reset();
             return callback;
         },
         {},
         6,
         "can’t be reached"},
        {"set up for another relay",
         [](const std::string& url) { return signInRedirect(url); },
         {{"ARVEX_BASE_URL", other}},
         1,
         "was set up for Arvex at " + other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A case may have stopped the simulator. The next one needs a running relay, and the
        // variable is set again because the new one need not have the old address.
        if (!simulator) {
            simulator = std::make_unique<Simulator>(
                corner, std::map<std::string, std::filesystem::path>{{"pixel", corner.root() / "phone"}});
            corner.environment["ARVEX_BASE_URL"] = simulator->baseURL();
        }
        // The terminal must be waiting, with its address shown, before the handler runs, as there
        // is otherwise no sign-in for the callback to belong to.
        Child signin({ZINTH_BIN, "signin"}, corner.environment);
        const auto url = waitFor(signin);
        ASSERT_FALSE(url.empty());
        // A copy, so that one case's settings reach neither the corner nor the cases after it.
        auto environment = corner.environment;
        for (const auto& [name, value] : c.handler)
            environment[name] = value;
        // The callback is made while the arguments are put together, before the handler starts. In
        // the second case the relay is therefore already gone when the handler runs.
        const auto handler = run({ZINTH_BIN, "signin", "--callback", c.callback(url)}, environment);
        EXPECT_EQ(handler.exitCode, c.exitCode) << handler.err;
        EXPECT_NE(handler.err.find(c.message), std::string::npos) << handler.err;

        // Nothing is typed into the terminal, so it can only have learned of the failure from the
        // handler. Both must end alike: when declined, each exits with 4 and says the same
        // sentence.
        const auto waited = signin.wait(20s);
        EXPECT_FALSE(waited.timedOut);
        EXPECT_EQ(waited.exitCode, c.exitCode) << waited.err;
        EXPECT_NE(waited.err.find(c.message), std::string::npos) << waited.err;
        EXPECT_FALSE(signedIn(corner));
    }
}

TEST_F(Companion, SignInChecksTheRelayAnswersBeforeSendingTheBrowserThere) {
    corner.environment["ARVEX_BASE_URL"] = closedPortURL();
    // The first element spells out its type and the second, a bare list, takes it over. Waiting or
    // not, the command must fail before it shows an address or leaves a pending file.
    for (const auto& arguments : {std::vector<std::string>{"signin"}, {"signin", "--no-wait"}}) {
        const auto result = corner.zinth(arguments);
        EXPECT_EQ(result.exitCode, 6) << result.err;
        EXPECT_NE(result.err.find("can’t be reached"), std::string::npos) << result.err;
        EXPECT_EQ(result.out.find("Open this address"), std::string::npos) << result.out;
        EXPECT_FALSE(std::filesystem::exists(pendingFile()));
    }
}

TEST_F(Companion, InterruptWhileWaitingForTheSignInDropsIt) {
    Child signin({ZINTH_BIN, "signin"}, corner.environment);
    // A line of output has to come first, so that the signal meets a sign-in under way and not a
    // process that is only just starting.
    ASSERT_TRUE(signin.readLine(true, 20s));
    signin.signal(SIGINT);
    const auto result = signin.wait(20s);
    EXPECT_FALSE(result.timedOut);
    // 130 is the shell's convention for an end by SIGINT: 128 plus signal number 2.
    EXPECT_EQ(result.exitCode, 130) << result.err;
    EXPECT_FALSE(std::filesystem::exists(pendingFile()));
    EXPECT_FALSE(signedIn(corner));
}

TEST_F(Companion, DrivesAreAddedListedChangedAndRemoved) {
    auto add = corner.zinth({"drives", "add", "pixel", "--name", "Pixel 8", "--device", "Pixel", "--json"});
    ASSERT_EQ(add.exitCode, 0) << add.err;
    // The title is built from the device, "Pixel", and not from the drive's name, "Pixel 8".
    EXPECT_EQ(parse(add)["tops"][0]["title"], "To Pixel");

    const auto listed = parse(corner.zinth({"drives", "list", "--json"}));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], "pixel");
    // No folder was given, so this is the default.
    EXPECT_EQ(listed[0]["folder"], "Zinth");
    EXPECT_EQ(listed[0]["tops"].size(), 3u);

    // An id that is already listed is refused unless --replace is given. With it the entry is
    // changed in place, which is why the later list still has one drive.
    EXPECT_EQ(corner.zinth({"drives", "add", "pixel"}).exitCode, 2);
    const auto changed = corner.zinth({"drives", "add", "pixel", "--name", "Pixel 8", "--no-photos", "--replace"});
    ASSERT_EQ(changed.exitCode, 0) << changed.err;

    // Ids that would climb out of a folder, name a hidden file, split into two path parts or be
    // empty. Each is wrong usage and must add nothing.
    for (const std::string bad : {"../x", ".hidden", "a/b", "", ".."}) {
        const auto refused = corner.zinth({"drives", "add", bad});
        EXPECT_EQ(refused.exitCode, 2) << "node id \"" << bad << "\": " << refused.err;
    }
    // The folder is checked for ".." in the middle of a path too, not just at its start.
    EXPECT_EQ(corner.zinth({"drives", "add", "tablet", "--folder", "a/../../etc"}).exitCode, 2);

    // Read after all the refusals, so a single entry shows that none of them stored a drive.
    const auto after = parse(corner.zinth({"drives", "list", "--json"}));
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0]["photos"], false);

    EXPECT_EQ(corner.zinth({"drives", "remove", "nosuch"}).exitCode, 2);
    // The drive is removed by its name here, though it was added under the id "pixel".
    ASSERT_EQ(corner.zinth({"drives", "remove", "Pixel 8"}).exitCode, 0);
    EXPECT_TRUE(parse(corner.zinth({"drives", "list", "--json"})).empty());
}

TEST_F(Companion, WithoutAnAppGroupNothingClaimsToBeKept) {
    // Set but empty, which must count as having no app group and not as a group with an empty
    // name.
    corner.environment["ZINTH_APP_GROUP"] = "";
    for (const auto& command : std::vector<std::vector<std::string>>{
             std::vector<std::string>{"drives", "add", "pixel"}, {"demo", "on"}, {"signin", "--follow"}}) {
        // Each of these commands would have to store something, so it must fail and name the
        // missing setting instead of reporting a success that the next process can't see.
        const auto result = corner.zinth(command);
        EXPECT_EQ(result.exitCode, 1) << command[0] << ": " << result.err;
        EXPECT_NE(result.err.find("ZINTH_APP_GROUP"), std::string::npos) << result.err;
    }
    // Status only reports, so it still succeeds and shows the missing group as null.
    const auto status = corner.zinth({"status", "--json"});
    ASSERT_EQ(status.exitCode, 0);
    EXPECT_TRUE(parse(status)["app_group"].is_null());
}

TEST_F(Companion, SetupInstallsTheHandlerOfArvexLinks) {
    const auto associations = corner.root() / "config" / "mimeapps.list";
    // A default for an unrelated type, there to show at the end that removal edits the file and
    // doesn't replace it.
    writeFile(associations, "[Default Applications]\ntext/plain=editor.desktop\n");
    const auto setup = corner.zinth({"setup", "--json"});
    ASSERT_EQ(setup.exitCode, 0) << setup.err;
    const auto entry = readFile(corner.dataHome() / "applications" / "zinth-arvex-handler.desktop");
    EXPECT_NE(entry.find("MimeType=x-scheme-handler/arvex;"), std::string::npos) << entry;
    // In a desktop entry %u stands for the one address being opened, so the clicked link becomes
    // the argument of --callback.
    EXPECT_NE(entry.find(std::string(ZINTH_BIN) + " signin --callback %u"), std::string::npos) << entry;
    // The handler runs outside this shell, so it is told where this setting keeps its state.
    EXPECT_NE(entry.find("XDG_STATE_HOME=" + corner.stateHome().string()), std::string::npos) << entry;
    EXPECT_NE(entry.find("ARVEX_BASE_URL=" + simulator->baseURL()), std::string::npos) << entry;

    // Whether the registration worked is taken from setup's own answer, and the desktop is asked
    // only where setup claims that it did.
    if (parse(setup)["registered"] == true) {
        const auto query = run({"xdg-mime", "query", "default", "x-scheme-handler/arvex"}, corner.environment);
        EXPECT_NE(query.out.find("zinth-arvex-handler.desktop"), std::string::npos) << query.out << query.err;
    }

    // Removed: arvex: links have no default again, and the other defaults stay.
    const auto removed = corner.zinth({"setup", "--remove", "--json"});
    ASSERT_EQ(removed.exitCode, 0) << removed.err;
    // A default is reported as removed just when one was registered. None is restored, because no
    // program had arvex: links before this setup.
    EXPECT_EQ(parse(removed)["default_removed"], parse(setup)["registered"]);
    EXPECT_TRUE(parse(removed)["default_restored"].is_null());
    const auto left = readFile(associations);
    EXPECT_EQ(left.find("x-scheme-handler/arvex"), std::string::npos) << left;
    EXPECT_NE(left.find("text/plain=editor.desktop"), std::string::npos) << left;
}

// The lines of a file; none when it is missing.
std::vector<std::string> linesIn(const std::filesystem::path& file) {
    // An empty file gives no lines either, and a final newline adds no empty line: "a\nb\n" gives
    // two.
    std::vector<std::string> lines;
    if (!std::filesystem::exists(file)) return lines;
    std::istringstream stream(readFile(file));
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

TEST_F(Companion, SetupInstallsTheMountAtLoginAndABookmarkOnceAndRemoveTakesThemAway) {
    const auto home = corner.root() / "home";
    const auto unitFile = corner.root() / "config" / "systemd" / "user" / "zinth-mount.service";
    const auto bookmarks = corner.root() / "config" / "gtk-3.0" / "bookmarks";
    const auto handler = corner.dataHome() / "applications" / "zinth-arvex-handler.desktop";
    // A bookmark line is an address, a space and a label. The user's own line must come through
    // every step unchanged and stay first.
    const std::string mine = "file:///srv/music Music";
    writeFile(bookmarks, mine + "\n");
    const std::string ours = "file://" + (home / "Phones").string() + " Phone drives";
    // Another program opened arvex: links before: it gets them back on removal.
    const auto associations = corner.root() / "config" / "mimeapps.list";
    writeFile(associations, "[Default Applications]\nx-scheme-handler/arvex=other-client.desktop\n");

    const auto setup = corner.zinth({"setup", "--json"});
    ASSERT_EQ(setup.exitCode, 0) << setup.err;
    const auto told = parse(setup);
    // Kept from the first setup, because the checks of the old default, here and after the
    // removal, make sense only where the registration took place.
    const bool registered = told["registered"] == true;
    if (registered) {
        EXPECT_EQ(readFile(associations).find("other-client"), std::string::npos);
    }
    EXPECT_EQ(told["unit_file"], unitFile.string());
    EXPECT_EQ(told["enable_command"], "systemctl --user enable --now zinth-mount.service");
    EXPECT_EQ(told["bookmark_added"], true);
    const auto unit = readFile(unitFile);
    const std::string zinth = ZINTH_BIN, phones = (home / "Phones").string();
    for (const std::string& line : std::vector<std::string>{
             "Type=notify", "ExecStart=" + zinth + " mount " + phones + " --foreground",
             "ExecStop=" + zinth + " unmount " + phones, "Restart=on-failure", "WantedBy=default.target",
             // The service starts outside this shell: it is told where this setting keeps its state.
             "Environment=\"XDG_STATE_HOME=" + corner.stateHome().string() + "\"",
             "Environment=\"ARVEX_BASE_URL=" + simulator->baseURL() + "\""}) {
        // The newlines on both sides demand a whole line: "Type=notify" isn't satisfied by
        // "Type=notify-reload".
        EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line << " missing from:\n" << unit;
    }
    EXPECT_EQ(linesIn(bookmarks), (std::vector<std::string>{mine, ours}));

    // Again: the same bookmark isn't added twice.
    const auto again = corner.zinth({"setup", "--json"});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(parse(again)["bookmark_added"], false);
    EXPECT_EQ(linesIn(bookmarks), (std::vector<std::string>{mine, ours}));

    // The tool is optional on the machine: command -v exits with 0 only if the shell finds it, and
    // otherwise the check is left out.
    if (run({"sh", "-c", "command -v systemd-analyze"}, corner.environment).exitCode == 0) {
        const auto verified = run({"systemd-analyze", "--user", "verify", unitFile.string()}, corner.environment);
        EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
        // A warning need not change the exit code, so the unit's name must not appear among the
        // messages either.
        EXPECT_EQ(verified.err.find(unitFile.filename().string()), std::string::npos) << verified.err;
    }

    const auto removed = corner.zinth({"setup", "--remove", "--json"});
    ASSERT_EQ(removed.exitCode, 0) << removed.err;
    const auto gone = parse(removed);
    EXPECT_EQ(gone["unit_removed"], true);
    EXPECT_EQ(gone["bookmark_removed"], true);
    EXPECT_EQ(gone["desktop_file_removed"], true);
    EXPECT_FALSE(std::filesystem::exists(unitFile));
    EXPECT_FALSE(std::filesystem::exists(handler));
    // Only setup's own line is taken out, and the file stays because the user's line is still in
    // it.
    EXPECT_EQ(linesIn(bookmarks), std::vector<std::string>{mine});
    if (registered) {
        // Set up twice, and still the program from before setup, not setup's own handler.
        EXPECT_EQ(gone["default_restored"], "other-client.desktop");
        const auto left = readFile(associations);
        EXPECT_NE(left.find("x-scheme-handler/arvex=other-client.desktop"), std::string::npos) << left;
        EXPECT_EQ(left.find("zinth"), std::string::npos) << left;
    }

    // Nothing left to remove is not a failure.
    const auto twice = corner.zinth({"setup", "--remove", "--json"});
    ASSERT_EQ(twice.exitCode, 0) << twice.err;
    EXPECT_EQ(parse(twice)["unit_removed"], false);
}

// What setup made and is empty once its entries are out goes with them; what the user had stays
// as it was, empty or not.
TEST(Setup, RemoveTakesAwayWhatSetupMadeAndLeavesWhatWasThere) {
    for (const bool hadFiles : {false, true}) {
        SCOPED_TRACE(hadFiles ? "the user had the files" : "nothing there before");
        // Made anew in each round, so the second doesn't start with what the first left behind.
        Corner corner;
        const auto config = corner.root() / "config";
        const auto bookmarks = config / "gtk-3.0" / "bookmarks";
        const auto associations = config / "mimeapps.list";
        const std::string header = "[Default Applications]\n";
        if (hadFiles) {
            writeFile(bookmarks, "");
            writeFile(associations, header);
        }
        const auto setup = corner.zinth({"setup", "--json"});
        ASSERT_EQ(setup.exitCode, 0) << setup.err;
        // Without this check the later absence of the file would also be true of a setup that
        // never wrote it.
        ASSERT_TRUE(std::filesystem::exists(bookmarks));
        const auto removed = corner.zinth({"setup", "--remove", "--json"});
        ASSERT_EQ(removed.exitCode, 0) << removed.err;

        if (hadFiles) {
            EXPECT_EQ(readFile(bookmarks), "");
            EXPECT_EQ(readFile(associations), header);
        } else {
            // The folders made on the way to the files are in the list as well, not just the
            // files.
            for (const auto& gone : {bookmarks, bookmarks.parent_path(), associations, config / "systemd",
                                     corner.dataHome() / "applications"})
                EXPECT_FALSE(std::filesystem::exists(gone)) << gone;
            // The clearing of folders stops below this one.
            EXPECT_TRUE(std::filesystem::exists(config));
        }
    }
}

TEST(CommandLine, UsageErrorsAndHelp) {
    Corner corner;
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        std::string inOutput;
    };
    // No arguments at all prints the help, yet counts as wrong usage (2); asking for the same help
    // is a success (0).
    const std::vector<Case> cases = {
        {{}, 2, "Exit codes"},
        {{"bogus"}, 2, "bogus"},
        {{"drives"}, 2, "zinth drives --help"},
        {{"drives", "bogus"}, 2, "\"bogus\" in `zinth drives`"},
        {{"signin", "--follow", "--no-wait"}, 2, "excludes"},
        {{"--help"}, 0, "130  interrupted"},
        {{"get", "--help"}, 0, "--force"},
    };
    for (const auto& c : cases) {
        const auto result = corner.zinth(c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode) << ::testing::PrintToString(c.arguments) << result.err;
        // Both streams are searched together, so the table needn't say which of them carries the
        // text.
        EXPECT_NE((result.out + result.err).find(c.inOutput), std::string::npos)
            << ::testing::PrintToString(c.arguments) << ": " << result.out << result.err;
    }
}

} // namespace
