// Enrollment and the organisation commands of the real zinth program against the simulator
// program: enroll (show, approve, deny, a taken name), members, access, the audit log, presence
// while the simulator's devices come and go, and remove; and demonstration mode without Arvex.

#include "Programs.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <sstream>

namespace {

using namespace e2etest;
using nlohmann::json;
namespace fs = std::filesystem;

// Collects the string under key from each element in list order, so one vector comparison checks
// the values, their order and their number together. An element without the key, or with a value
// that is not a string, throws and ends the test. An empty array gives an empty vector.
std::vector<std::string> field(const json& list, const char* key) {
    std::vector<std::string> values;
    for (const auto& item : list)
        values.push_back(item.at(key).get<std::string>());
    return values;
}

// The seeded organisation: "sim-user" runs its personal organisation with the network net-home;
// ann is a member who may use the phone; the audit log is recorded out of time order.
const char* const seed = R"({
  "users": [{"id": "ann", "email": "ann@example.org", "name": "Ann Example"}],
  "networks": [{"id": "net-home", "name": "Home"}],
  "members": [{"user": "ann", "role": "member"}],
  "access": [{"node": "pixel", "user": "ann", "level": "use"}],
  "audit": [
    {"id": "a2", "action": "fs.write", "actor_id": "sim-user", "target_name": "newer-quill",
     "created_at": "2026-12-15T10:00:00Z", "metadata": {"client_name": "Quill"}},
    {"id": "a1", "action": "fs.read", "actor_id": "sim-user", "target_name": "older-quill",
     "created_at": "2026-12-15T09:00:00.250Z", "metadata": {"client_name": "Quill"}},
    {"id": "a3", "action": "node.list", "actor_id": "sim-user",
     "created_at": "2026-12-15T11:00:00Z", "metadata": {"client_name": "zinth-mac"}},
    {"id": "a4", "action": "fs.list", "actor_id": "sim-user", "target_name": "unnamed\u001b[2J",
     "created_at": "2026-12-15T08:00:00Z"},
    {"id": "a5", "action": "fs.read", "actor_id": "ann", "created_at": "2026-12-15T12:00:00Z",
     "metadata": {"client_name": "Lantern"}},
    {"id": "a6", "action": "fs.read", "actor_id": "sim-user", "created_at": "yesterday",
     "metadata": {"client_name": "Quill"}}
  ]
})";

// arvex-sim reading --control commands from its standard input.
class ControlledSimulator {
  public:
    // Returns only once the simulator has printed its base URL, so a constructed object can be
    // used at once. The phone directory passed here must already hold the sample phone; SetUp()
    // makes it before any test body runs.
    ControlledSimulator(const Corner& corner, const std::vector<std::string>& extra) {
        std::vector<std::string> argv = {ARVEX_SIM_BIN, "--control", "--phone",
                                         "pixel=" + (corner.root() / "phone").string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        child_ = std::make_unique<Child>(argv, corner.environment);
        // The first line has to be the URL; waiting for it also keeps callers from connecting
        // before the simulator has an address.
        auto line = child_->readLine(false, 30s);
        // rfind with position 0 can match only at the start of the line, which makes this a prefix
        // test. No line within 30 seconds counts as a failed start too.
        if (!line || line->rfind("http://", 0) != 0) {
            // A throwing constructor means ~ControlledSimulator() does not run. The finished
            // member child_ is still destroyed. Waiting first collects the error output for the
            // message.
            throw std::runtime_error("arvex-sim did not start: " + child_->wait(5s).err);
        }
        base_ = *line;
    }
    // Asks the process to end and gives it up to ten seconds, so that it is not still using the
    // corner's files when the fixture destroys the corner.
    ~ControlledSimulator() {
        child_->signal(SIGTERM);
        (void)child_->wait(10s);
    }
    const std::string& baseURL() const { return base_; }
    // Sends a command and waits until the simulator says it was carried out.
    void command(const std::string& line) {
        child_->write(line + "\n");
        // Only the first two words come back in the confirmation: "add tablet My-Tablet" is
        // confirmed by "arvex-sim: add tablet", without the name.
        std::istringstream words(line);
        std::string verb, id;
        words >> verb >> id;
        const auto done = "arvex-sim: " + verb + " " + id;
        // Other lines the simulator prints are skipped until the exact confirmation turns up. The
        // limit of 50 lines keeps a talkative simulator from holding the test forever, and a
        // missing line ends the search early; both lead to the throw below.
        for (int lines = 0; lines < 50; ++lines) {
            const auto said = child_->readLine(true, 10s);
            if (!said) break;
            if (*said == done) return;
        }
        throw std::runtime_error("arvex-sim did not carry out: " + line);
    }

  private:
    std::unique_ptr<Child> child_;
    std::string base_;
};

// Each test gets its own fixture object, so files, sign-in and simulator state do not carry over
// between tests. Starting the simulator is left to start(), because the demonstration test must
// run without one.
class Organisation : public ::testing::Test {
  protected:
    // Prepares files only. start() passes both paths to the simulator, so they have to exist
    // before it is called.
    void SetUp() override {
        makeSamplePhone(corner, corner.root() / "phone");
        writeFile(corner.root() / "seed.json", seed);
    }

    // Brings up the simulator with the seed and signs in, which the organisation commands need.
    // The function returns void because ASSERT_EQ requires it; a failed assertion leaves start()
    // itself, not the test that called it.
    void start(std::vector<std::string> extra = {}) {
        extra.insert(extra.end(), {"--approve", "--seed", (corner.root() / "seed.json").string()});
        simulator = std::make_unique<ControlledSimulator>(corner, extra);
        // The address is known only after the simulator has started, and it must be in the
        // environment before the sign-in below, the first command that talks to it.
        corner.environment["ARVEX_BASE_URL"] = simulator->baseURL();
        const auto signin = zinth({"signin", "--follow"});
        ASSERT_EQ(signin.exitCode, 0) << signin.err;
    }

    Result zinth(const std::vector<std::string>& arguments, const std::string& input = "") const {
        return corner.zinth(arguments, input);
    }

    // The session a pairing code leads to (the code is used up).
    std::string claim(const std::string& code) {
        // EXPECT rather than ASSERT, since a function returning a value cannot use ASSERT. If the
        // answer has no session, the caller gets an empty string and the recorded failure explains
        // why.
        const auto shown = zinth({"enroll", code, "--json"});
        EXPECT_EQ(shown.exitCode, 0) << shown.err;
        return parse(shown).value("session", "");
    }

    // Declared before simulator so that it is destroyed after it: the process is stopped while its
    // directory still exists.
    Corner corner;
    std::unique_ptr<ControlledSimulator> simulator;
};

// Follows two registrations to opposite ends, one approved and one denied. A code works once and
// yields a session; the session is what later commands repeat, so it is kept from the first
// answer.
TEST_F(Organisation, EnrollShowsApprovesAndDenies) {
    start({"--enroll", "AB2C", "--enroll", "CD3E"});

    // The code was given to the simulator as AB2C. Surrounding spaces, the hyphen and lower case
    // must all be ignored for this to find it.
    const auto shown = zinth({"enroll", " ab-2c ", "--json"});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    const auto first = parse(shown);
    const std::string session = first["session"];
    // A session has the 8-4-4-4-12 form with four hyphens, 32 + 4 = 36 characters. Everything
    // below depends on it, so the test stops here if it is wrong.
    ASSERT_EQ(session.size(), 36u);
    EXPECT_EQ(first["decision"], nullptr);
    EXPECT_EQ(first["registration"]["hostname"], "new-phone");
    EXPECT_EQ(first["registration"]["status"], "waiting");
    EXPECT_EQ(first["registration"]["orgs"][0]["networks"][0]["id"], "net-home");

    // Showing by session can be repeated, unlike showing by code. The details go to standard
    // output and the advice on what to run next to standard error, so piped output stays free of
    // hints.
    const auto text = zinth({"enroll", session});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    EXPECT_NE(text.out.find("new-phone (android)"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("net-home (Home)"), std::string::npos) << text.out;
    EXPECT_NE(text.err.find("zinth enroll " + session + " --approve"), std::string::npos) << text.err;

    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        std::string inError;
    };
    // These run before the approval and none may decide the registration, or the approval below
    // would fail. Exit code 2 means the arguments are unacceptable, 3 that nothing was found: AB8C
    // is rejected as no pairing code at all, while AB2C is well formed but already used. A wrong
    // network is answered with the ones that can be chosen.
    const std::vector<Case> refused = {
        {{"enroll", "AB2C"}, 3, "fresh code"}, // a code leads to its registration once
        {{"enroll", "AB8C"}, 2, "pairing code"},
        {{"enroll", "https://relay.example/enroll?session=nope"}, 2, "pairing code"},
        {{"enroll", session, "--approve", "--deny"}, 2, "excludes"},
        {{"enroll", session, "--name", "x"}, 2, "--approve"},
        {{"enroll", session, "--approve", "--network", "net-nowhere"}, 2, "net-home (Home, in Personal)"},
        {{"enroll", "00000000-0000-4000-8000-000000000000"}, 3, "start the enrollment again"},
    };
    // EXPECT lets the remaining cases run after one fails; the printed arguments tell which case
    // it was.
    for (const auto& c : refused) {
        const auto result = zinth(c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode) << ::testing::PrintToString(c.arguments) << result.err;
        EXPECT_NE(result.err.find(c.inError), std::string::npos) << ::testing::PrintToString(c.arguments) << result.err;
    }

    const auto approved =
        zinth({"enroll", session, "--approve", "--network", "net-home", "--name", "kitchen", "--json"});
    ASSERT_EQ(approved.exitCode, 0) << approved.err;
    const auto decision = parse(approved);
    EXPECT_EQ(decision["decision"], "approved");
    EXPECT_EQ(decision["name"], "kitchen");
    // The id is assigned during approval, so it has to be taken from the answer. It must not be
    // empty because it becomes an argument of the next command.
    const std::string node = decision["node_id"];
    ASSERT_FALSE(node.empty());
    // The new device is real: its owner may use it.
    const auto access = zinth({"access", node, "--json"});
    ASSERT_EQ(access.exitCode, 0) << access.err;
    // Exactly one entry: ann's seeded access is for pixel and must not extend to a newly enrolled
    // device.
    EXPECT_EQ(field(parse(access), "user_id"), std::vector<std::string>{"sim-user"});

    // A decision is final. The opposite decision on the same session is a conflict, exit code 4,
    // not a change of mind.
    const auto again = zinth({"enroll", session, "--deny"});
    EXPECT_EQ(again.exitCode, 4) << again.err;
    EXPECT_NE(again.err.find("already approved"), std::string::npos) << again.err;

    // The link form of the other registration, denied.
    const auto other = claim("cd3e");
    // The parameter is spelled Session here, so its name must be matched without regard to case.
    const auto denied = zinth({"enroll", "arvex://enroll?Session=" + other, "--deny", "--json"});
    ASSERT_EQ(denied.exitCode, 0) << denied.err;
    EXPECT_EQ(parse(denied)["decision"], "denied");
    // Denying keeps the registration: it can still be shown by its session, now with its final
    // status.
    EXPECT_EQ(parse(zinth({"enroll", other, "--json"}))["registration"]["status"], "denied");
}

// A taken name can be replaced only while the device holding it is offline. The online case must
// come first, because the offline case ends by really replacing the phone. Each case has its own
// code since claim() uses it up.
TEST_F(Organisation, TakenNameShowsTheSuggestionAndWhetherItCanBeReplaced) {
    start({"--enroll", "AB2C", "--enroll", "CD3E"});
    struct Case {
        std::string code;
        bool phoneOnline;
        bool canReplace;
    };
    for (const auto& c : {Case{"AB2C", true, false}, Case{"CD3E", false, true}}) {
        SCOPED_TRACE(c.code);
        simulator->command(c.phoneOnline ? "online pixel" : "offline pixel");
        const auto session = claim(c.code);
        // The sample phone is the device named "pixel".
        const auto taken = zinth({"enroll", session, "--approve", "--name", "pixel", "--json"});
        // The refusal still carries a JSON report. The same session is tried again below, so a
        // taken name must leave the registration undecided.
        EXPECT_EQ(taken.exitCode, 4) << taken.err;
        const auto report = parse(taken)["name_taken"];
        EXPECT_EQ(report["suggested"], "pixel-2");
        EXPECT_EQ(report["can_replace"], c.canReplace);
        const auto text = zinth({"enroll", session, "--approve", "--name", "pixel"});
        EXPECT_EQ(text.exitCode, 4);
        EXPECT_NE(text.err.find("--approve --name pixel-2`"), std::string::npos) << text.err;
        // Compares two truth values: the advice must mention --replace when replacing is possible
        // and must not when it isn't. With the phone online both sides are false, with it offline
        // both are true.
        EXPECT_EQ(text.err.find("--replace") != std::string::npos, c.canReplace) << text.err;

        // Online, --json stands in for --replace, so this is another plain attempt and is refused
        // with 4 again. Offline, --replace makes the approval succeed with 0.
        const auto retried =
            zinth({"enroll", session, "--approve", "--name", "pixel", c.canReplace ? "--replace" : "--json"});
        EXPECT_EQ(retried.exitCode, c.canReplace ? 0 : 4) << retried.err;
    }
    // The offline phone was replaced by the new device of that name.
    EXPECT_EQ(zinth({"access", "pixel"}).exitCode, 3);
}

// The commands here only read the seeded data, so their order is free, except that signing out
// comes last because the others need the sign-in.
TEST_F(Organisation, MembersAccessAndTheAuditLog) {
    start();

    const auto members = zinth({"members", "sim-user", "--json"});
    ASSERT_EQ(members.exitCode, 0) << members.err;
    const auto memberList = parse(members);
    // The seed lists only ann as a member; sim-user, who runs the organisation, must appear as
    // well, and first.
    EXPECT_EQ(field(memberList, "user_id"), (std::vector<std::string>{"sim-user", "ann"}));
    EXPECT_EQ(field(memberList, "role"), (std::vector<std::string>{"owner", "member"}));
    EXPECT_EQ(memberList[0]["runs_org"], true);
    EXPECT_EQ(memberList[1]["runs_org"], false);
    const auto memberText = zinth({"members", "sim-user"});
    EXPECT_NE(memberText.out.find("sim-user  Sim User <sim-user@example.com>  owner (runs the organisation)\n"),
              std::string::npos)
        << memberText.out;
    EXPECT_NE(memberText.out.find("ann  Ann Example <ann@example.org>  member\n"), std::string::npos) << memberText.out;

    const auto access = zinth({"access", "pixel", "--json"});
    ASSERT_EQ(access.exitCode, 0) << access.err;
    // The seed grants only ann's "use". The "control" entry ahead of it is not seeded.
    EXPECT_EQ(field(parse(access), "level"), (std::vector<std::string>{"control", "use"}));
    EXPECT_NE(zinth({"access", "pixel"}).out.find("ann  Ann Example <ann@example.org>  use"), std::string::npos);

    // The whole log, newest first whatever order it was recorded in; an unreadable time goes last.
    const auto log = zinth({"audit", "sim-user", "--json"});
    ASSERT_EQ(log.exitCode, 0) << log.err;
    // By time: a5 at 12:00, a3 at 11:00, a2 at 10:00, a1 at 09:00:00.250, a4 at 08:00, then a6
    // with "yesterday". If fractions of a second were not understood, a1 would fall behind a4.
    EXPECT_EQ(field(parse(log)["entries"], "id"), (std::vector<std::string>{"a5", "a3", "a2", "a1", "a4", "a6"}));

    // user is the argument of --by-client and actor the id the answer must report, so "me" has to
    // become sim-user. ids runs parallel to clients: for sim-user, Quill has a2 and a1, and
    // Unnamed AI has a4.
    struct Case {
        std::string user;
        std::string actor;
        std::vector<std::string> clients;
        std::vector<std::vector<std::string>> ids;
    };
    // The app's own client (zinth-mac) is left out, and its presence makes the unnamed actions
    // count; the other user's action and the one without a readable time are not sim-user's.
    const std::vector<Case> cases = {
        {"me", "sim-user", {"Quill", "Unnamed AI"}, {{"a2", "a1"}, {"a4"}}},
        {"ann", "ann", {"Lantern"}, {{"a5"}}},
        {"nobody", "nobody", {}, {}},
    };
    for (const auto& c : cases) {
        const auto result = zinth({"audit", "sim-user", "--by-client", c.user, "--json"});
        ASSERT_EQ(result.exitCode, 0) << c.user << ": " << result.err;
        const auto grouped = parse(result);
        EXPECT_EQ(grouped["actor"], c.actor);
        EXPECT_EQ(field(grouped["clients"], "client"), c.clients) << c.user;
        std::vector<std::vector<std::string>> ids;
        for (const auto& group : grouped["clients"])
            ids.push_back(field(group["entries"], "id"));
        // Comparing the nested lists checks the number of groups and the order inside each. For
        // "nobody" both are empty: a user without actions is an empty answer with exit code 0, not
        // an error.
        EXPECT_EQ(ids, c.ids) << c.user;
    }
    const auto text = zinth({"audit", "sim-user", "--by-client", "sim-user"}).out;
    // Offsets in the text stand for the printed order: the Quill heading, its newer action, its
    // older one, then the Unnamed AI heading. Quill counts 2 actions, because a6 has no readable
    // time.
    const auto quill = text.find("Quill  (2 actions)\n"), newer = text.find("newer-quill"),
               older = text.find("older-quill"), unnamed = text.find("Unnamed AI  (1 action)\n");
    ASSERT_NE(quill, std::string::npos) << text;
    EXPECT_LT(quill, newer);
    EXPECT_LT(newer, older);
    EXPECT_LT(older, unnamed);
    // The text form puts a space where the recorded time 2026-12-15T10:00:00Z has its T.
    EXPECT_NE(text.find("2026-12-15 10:00:00Z  fs.write  newer-quill\n"), std::string::npos) << text;
    // A name from the relay can't send escape sequences to the terminal; JSON keeps it as sent.
    EXPECT_NE(text.find("fs.list  unnamed?[2J\n"), std::string::npos) << text;
    // Looks through the whole output, not only the line of a4, for a raw escape character.
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    // Index 4 is a4, after a5, a3, a2 and a1 in the sorted log.
    EXPECT_EQ(parse(log)["entries"][4]["target_name"], "unnamed\x1b[2J");

    struct Failure {
        std::vector<std::string> arguments;
        int exitCode;
    };
    // Exit code 3 is for a device or organisation that isn't found, 4 for an organisation the
    // signed-in user may not see, and 2 for a missing argument.
    const std::vector<Failure> failures = {
        {{"access", "nosuch"}, 3}, {{"members", "no-org"}, 3},
        {{"members", "ann"}, 4}, // ann's own organisation: not a member
        {{"audit", "ann"}, 4},     {{"audit"}, 2},
    };
    for (const auto& f : failures) {
        const auto result = zinth(f.arguments);
        EXPECT_EQ(result.exitCode, f.exitCode) << ::testing::PrintToString(f.arguments) << result.err;
    }
    // Must succeed, or the next command would run signed in and the check for exit code 5 would
    // say nothing about being signed out.
    ASSERT_EQ(zinth({"signout"}).exitCode, 0);
    const auto signedOut = zinth({"members", "sim-user"});
    EXPECT_EQ(signedOut.exitCode, 5) << signedOut.err;
    EXPECT_NE(signedOut.err.find("zinth signin"), std::string::npos) << signedOut.err;
}

// Does not call start(), so there is neither a simulator nor a sign-in. With the base URL on a
// closed port, a command that needed the network could not succeed, and exit code 0 shows that the
// answer came from the program itself.
TEST_F(Organisation, DemonstrationModeNeedsNoNetwork) {
    corner.environment["ARVEX_BASE_URL"] = closedPortURL();
    // Each zinth call is a process of its own, so the mode has to be remembered between runs for
    // the commands below to see it.
    ASSERT_EQ(zinth({"demo", "on"}).exitCode, 0);

    const auto log = zinth({"audit", "any-org", "--json"});
    ASSERT_EQ(log.exitCode, 0) << log.err;
    const auto entries = parse(log)["entries"];
    // Stops here on a wrong count, since the next line reads the first entry.
    ASSERT_EQ(entries.size(), 8u);
    EXPECT_EQ(entries[0]["id"], "aud-0009");

    const auto grouped = zinth({"audit", "any-org", "--by-client", "me", "--json"});
    ASSERT_EQ(grouped.exitCode, 0) << grouped.err;
    const auto clients = parse(grouped)["clients"];
    EXPECT_EQ(field(clients, "client"),
              (std::vector<std::string>{"Quill Notes Assistant", "Lantern Research Agent", "Unnamed AI"}));
    EXPECT_EQ(field(clients[0]["entries"], "id"), (std::vector<std::string>{"aud-0009", "aud-0006"}));

    // The same code is shown twice, here as JSON and below as text: in demonstration mode a code
    // is not used up.
    const auto enroll = zinth({"enroll", "AB2C", "--json"});
    ASSERT_EQ(enroll.exitCode, 0) << enroll.err;
    EXPECT_EQ(parse(enroll)["demonstration"], true);
    EXPECT_EQ(parse(enroll)["registration"]["hostname"], "kitchen-tablet");
    EXPECT_NE(zinth({"enroll", "AB2C"}).out.find("net-studio (Studio)"), std::string::npos);

    // Nothing goes to Arvex: what has no demonstration data is refused, not sent.
    for (const auto& command : std::vector<std::vector<std::string>>{{"enroll", "AB2C", "--approve"},
                                                                     {"members", "x"},
                                                                     {"access", "x"},
                                                                     {"presence", "x"},
                                                                     {"remove", "x", "--force"}}) {
        // remove is given --force so that the refusal comes from the demonstration mode and not
        // from the missing confirmation, which would be exit code 2.
        const auto result = zinth(command);
        EXPECT_EQ(result.exitCode, 4) << ::testing::PrintToString(command) << result.err;
        EXPECT_NE(result.err.find("zinth demo off"), std::string::npos) << result.err;
    }
}

// Runs the same steps twice against one simulator, first with text and then with JSON output. The
// steps end as they began, with pixel online and no tablet, so the second watch also starts from
// one device.
TEST_F(Organisation, PresencePrintsDevicesComingAndGoingUntilInterrupted) {
    start();
    for (const bool asJSON : {false, true}) {
        SCOPED_TRACE(asJSON ? "json" : "text");
        std::vector<std::string> arguments = {ZINTH_BIN, "presence", "sim-user"};
        if (asJSON) arguments.push_back("--json");
        // Started as a child instead of through zinth(), because the command runs until it is
        // interrupted and its lines are needed while it runs.
        Child watch(arguments, corner.environment);
        // The watch says when it has started, with the devices it starts from.
        const auto started = watch.readLine(asJSON ? false : true, 20s);
        ASSERT_TRUE(started);
        // Waiting for this line before the first step matters: a change made earlier could become
        // part of the starting devices and never be reported. The JSON is compared as raw text, so
        // the order of the keys and the absence of spaces count too.
        EXPECT_NE(started->find(asJSON ? R"("devices":["pixel"],"event":"watching")" : "(1 device now)"),
                  std::string::npos)
            << *started;
        const std::vector<std::pair<std::string, std::string>> steps = {
            {"offline pixel", asJSON ? R"("event":"offline","name":"Pixel","node":"pixel","online":false)"
                                     : "pixel (Pixel) went offline"},
            {"add tablet My-Tablet", asJSON ? R"("event":"added","name":"My-Tablet","node":"tablet","online":true)"
                                            : "tablet (My-Tablet) was added, online"},
            {"remove tablet", asJSON ? R"("event":"removed")" : "tablet (My-Tablet) was removed"},
            {"online pixel", asJSON ? R"("event":"online")" : "pixel (Pixel) came online"},
        };
        for (const auto& [command, expected] : steps) {
            // Each command must produce exactly one line. One line is read per step, so an extra
            // line would be taken for the answer to the next step.
            simulator->command(command);
            const auto line = watch.readLine(false, 20s);
            ASSERT_TRUE(line) << command;
            EXPECT_NE(line->find(expected), std::string::npos) << *line;
            if (asJSON) {
                // With exceptions turned off, bad JSON gives a discarded value instead of
                // throwing. Parsing line by line shows that each event is a complete document.
                EXPECT_FALSE(json::parse(*line, nullptr, false).is_discarded()) << *line;
            }
        }
        // The interrupt ends the long poll at once, not when the relay would answer it.
        watch.signal(asJSON ? SIGTERM : SIGINT);
        // The text pass is stopped by SIGINT and the JSON pass by SIGTERM. Either way the watch
        // counts as finished normally, with exit code 0.
        const auto ended = watch.wait(10s);
        EXPECT_FALSE(ended.timedOut);
        EXPECT_EQ(ended.exitCode, 0) << ended.err;
    }
}

TEST_F(Organisation, RemoveAsksUnlessForcedAndNeedsATerminalToAsk) {
    start();
    // Adds a drive for the phone so that removing the phone later has something to remind the user
    // of.
    ASSERT_EQ(zinth({"drives", "add", "pixel"}).exitCode, 0);

    // The "y" arrives through redirected input, not from a terminal, so it must not count as a
    // confirmation. The command refuses with exit code 2 and points to --force.
    const auto unconfirmed = zinth({"remove", "pixel"}, "y\n");
    EXPECT_EQ(unconfirmed.exitCode, 2) << unconfirmed.err;
    EXPECT_NE(unconfirmed.err.find("Add --force"), std::string::npos) << unconfirmed.err;
    EXPECT_EQ(zinth({"access", "pixel"}).exitCode, 0) << "the phone was removed without confirmation";

    // The phone is online: only --force removes it without asking.
    const auto removed = zinth({"remove", "pixel", "--force"});
    ASSERT_EQ(removed.exitCode, 0) << removed.err;
    EXPECT_NE(removed.out.find("Removed the device \"pixel\""), std::string::npos) << removed.out;
    // The drive added above is not removed along with the device; the message names the command
    // that does it.
    EXPECT_NE(removed.err.find("zinth drives remove pixel"), std::string::npos) << removed.err;
    EXPECT_EQ(zinth({"access", "pixel"}).exitCode, 3);

    // --force skips the question but does not turn a missing device into a success.
    const auto gone = zinth({"remove", "pixel", "--force", "--json"});
    EXPECT_EQ(gone.exitCode, 3) << gone.err;
}

} // namespace
