// arvex-sim: serves the relay simulator on 127.0.0.1 until SIGINT or SIGTERM.
// The first line of stdout is the base URL, so scripts can read it and point clients at it.

#include "sample/SamplePhone.hpp"
#include "sim/Simulator.hpp"

#include <CLI/CLI.hpp>

#include <nlohmann/json.hpp>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

namespace {

// Splits "ID=VALUE"; throws CLI::ValidationError naming the option otherwise.
std::pair<std::string, std::string> keyValue(const std::string& option, const std::string& text) {
    // The first "=" splits, so a value may hold more of them: "p1=/tmp/a=b" gives "p1" and
    // "/tmp/a=b". Text without "=", or with nothing before or after it, is refused, so callers
    // never get an empty half.
    auto equals = text.find('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == text.size())
        throw CLI::ValidationError(option, "expected ID=VALUE, got \"" + text + "\"");
    return {text.substr(0, equals), text.substr(equals + 1)};
}

// Cuts the text at commas and drops empty pieces: "/a,,/b," gives "/a" and "/b". Spaces around a
// piece stay part of it.
std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // With "a,b" (size 3) the passes start at 0 and 2; the last finds no comma, takes the end of
    // the text instead and moves start to 4, which ends the loop. After a trailing comma start
    // equals the size, and that extra pass finds an empty piece and adds nothing.
    while (start <= text.size()) {
        auto end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Users, members, device access and audit entries from a JSON file (see --seed).
void seed(arvexsim::Simulator& simulator, const std::string& file) {
    // What was added before something throws stays in the simulator, so a caller must treat a
    // failure as final; main stops the simulator and exits with 1.
    std::ifstream in(file);
    if (!in) throw std::runtime_error("can't read " + file);
    const auto data = nlohmann::json::parse(in);
    // A missing key gives the fallback, but a key that is present with another type, null
    // included, makes get throw. A number where a string belongs therefore ends the seeding
    // instead of being converted.
    auto text = [](const nlohmann::json& object, const char* key, const std::string& fallback = {}) {
        return object.contains(key) ? object.at(key).get<std::string>() : fallback;
    };
    // Every section is optional: a missing one becomes an empty array and its loop does nothing.
    for (const auto& user : data.value("users", nlohmann::json::array()))
        simulator.addUser({text(user, "id"), text(user, "email"), text(user, "name")});
    for (const auto& network : data.value("networks", nlohmann::json::array()))
        simulator.addNetwork(text(network, "org", arvexsim::defaultUser), {text(network, "id"), text(network, "name")});
    for (const auto& member : data.value("members", nlohmann::json::array()))
        simulator.addMember(text(member, "org", arvexsim::defaultUser), text(member, "user"),
                            text(member, "role", "member"));
    for (const auto& grant : data.value("access", nlohmann::json::array())) {
        // The device has to be known to the simulator already, since a grant only extends one. It
        // is fetched, given one more access entry and handed back through setNode, so the entries
        // it had are kept.
        auto node = simulator.node(text(grant, "node"));
        if (!node) throw std::runtime_error("no device " + text(grant, "node") + " to give access to");
        node->access.push_back({text(grant, "user"), text(grant, "level", "use")});
        simulator.setNode(*node);
    }
    for (const auto& row : data.value("audit", nlohmann::json::array())) {
        arvexsim::AuditEntry entry;
        entry.id = text(row, "id");
        entry.action = text(row, "action");
        entry.actorId = text(row, "actor_id");
        entry.targetType = text(row, "target_type");
        entry.targetId = text(row, "target_id");
        entry.targetName = text(row, "target_name");
        // These two are set only when the row has them; otherwise the defaults of AuditEntry
        // stand. The text fields, in contrast, become empty when missing.
        if (row.contains("target_deleted")) entry.targetDeleted = row.at("target_deleted").get<bool>();
        if (row.contains("ok")) entry.ok = row.at("ok").get<bool>();
        entry.code = text(row, "code");
        entry.createdAt = text(row, "created_at");
        // The metadata must be an object whose values are all strings; any other type in it throws
        // and ends the seeding.
        if (row.contains("metadata")) entry.metadata = row.at("metadata").get<std::map<std::string, std::string>>();
        simulator.addAuditEntry(text(row, "org", arvexsim::defaultUser), std::move(entry));
    }
}

// One line of --control input: "online ID", "offline ID", "add ID [NAME]", "remove ID", and for
// tests "count TARGET" (answered on standard output as "count TARGET N": tool calls of a tool,
// or GETs of transfer addresses for "transfer"), "delay TARGET MS", "late TOOL MS" (the answer is
// made at once and sent MS later), "fail TARGET STATUS" (answer every request to it with that
// status and the relay's error body), "page TARGET STATUS" (the same with a gateway's HTML page),
// "garbage TARGET" (a 200 that is not JSON), "nested TARGET DEPTH" (JSON nested that deep), "wire
// TARGET reset|reset-mid-body|short-body|huge [SIZE]" (the connection goes wrong; see WireFault),
// "clear TARGET", "hold transfer BYTES" (transfer GETs send a file's bytes before that position,
// the rest waits) and "release transfer".
void control(arvexsim::Simulator& simulator, const std::string& line) {
    // The line is cut into a command, one word for the target and the whole rest as name, so the
    // rest may contain spaces: "add p1 Blue phone" gives "add", "p1" and "Blue phone". A blank
    // line is ignored without a message.
    std::istringstream words(line);
    std::string command, id, name;
    words >> command >> id;
    std::getline(words >> std::ws, name);
    if (command.empty()) return;
    // This runs on the controller thread, where an escaping exception would end the process.
    // Whatever is thrown below, including by std::stoi on text that is not a number, becomes one
    // message on standard error, and the next command is still read.
    try {
        if (id.empty()) throw std::invalid_argument("a device id is missing");
        if (command == "online" || command == "offline") {
            simulator.setOffline(id, command == "offline");
        } else if (command == "add") {
            // Only the id and name are filled in; everything else about the device keeps the
            // defaults of Node.
            arvexsim::Node node;
            node.id = id;
            node.name = name;
            simulator.setNode(std::move(node));
        } else if (command == "remove") {
            simulator.removeNode(id);
        } else if (command == "count") {
            const auto count = id == "transfer" ? simulator.transferCount("GET") : simulator.toolCallCount(id);
            // std::endl flushes, so a script reading through a pipe gets the answer at once
            // instead of when a buffer fills.
            std::cout << "count " << id << " " << count << std::endl;
        } else if (command == "delay" || command == "late") {
            // Both commands take milliseconds and differ only in the field they set: "delay
            // fs_list 250" puts 250 ms in fault.delay, "late fs_list 250" puts it in fault.late.
            arvexsim::Fault fault;
            (command == "delay" ? fault.delay : fault.late) = std::chrono::milliseconds(std::stol(name));
            simulator.injectFault(id, fault);
        } else if (command == "fail") {
            arvexsim::Fault fault;
            fault.status = std::stoi(name);
            fault.body = R"({"error":{"code":"refused","message":"Refused by the simulator's control."}})";
            simulator.injectFault(id, fault);
        } else if (command == "page") {
            // The rest of the line serves twice, as status and as page text: "page fs_list 502"
            // answers with status 502 and the body "<html><body>502</body></html>".
            arvexsim::Fault fault;
            fault.status = std::stoi(name);
            fault.body = "<html><body>" + name + "</body></html>";
            fault.contentType = "text/html";
            simulator.injectFault(id, fault);
        } else if (command == "garbage") {
            arvexsim::Fault fault;
            fault.garbage = true;
            simulator.injectFault(id, fault);
        } else if (command == "nested") {
            simulator.injectFault(id, arvexsim::Fault::nested(std::stoi(name)));
        } else if (command == "wire") {
            static const std::map<std::string, arvexsim::WireFault> kinds = {
                {"reset", arvexsim::WireFault::resetBeforeHeaders},
                {"reset-mid-body", arvexsim::WireFault::resetMidBody},
                {"short-body", arvexsim::WireFault::shortBody},
                {"huge", arvexsim::WireFault::hugeBody}};
            // Here name holds the kind and perhaps a size, as in "huge 1000000". When the size is
            // left out, the extraction fails without touching the variable, so 64 * 1024 = 65536
            // stays in force.
            std::istringstream words(name);
            std::string kind;
            std::uint64_t size = 64 * 1024;
            words >> kind >> size;
            auto it = kinds.find(kind);
            if (it == kinds.end()) throw std::invalid_argument("unknown wire fault " + kind);
            arvexsim::Fault fault;
            fault.wire = it->second;
            fault.size = size;
            simulator.injectFault(id, fault);
        } else if (command == "clear") {
            simulator.clearFaults(id);
        } else if (command == "hold" && id == "transfer") {
            // Holding and releasing exist only for "transfer". With another target these two
            // commands fall through to the last branch and are reported as unknown.
            simulator.holdTransfers(std::stoull(name));
        } else if (command == "release" && id == "transfer") {
            simulator.holdTransfers(std::nullopt);
        } else {
            throw std::invalid_argument("unknown command " + command);
        }
        // The confirmation goes to standard error, which leaves standard output to the base URL
        // and the answers of "count". It is printed only when nothing above threw.
        std::cerr << "arvex-sim: " << command << " " << id << "\n";
    } catch (const std::exception& error) {
        std::cerr << "arvex-sim: --control: " << error.what() << "\n";
    }
}

// Everything the command line says, bound once by `bindOptions` and applied by `configure`.
struct Settings {
    // The initial values here are the defaults of the options, because an option that isn't given
    // leaves its field alone.
    int port = 0;
    std::vector<std::string> phoneSpecs, storageSpecs, shareSpecs, allowSpecs, offline, nameSpecs, cameraSpecs,
        enrollCodes;
    bool approve = false, envelope = false, plainTransfers = false, noRanges = false, common = false,
         nestedAccess = false, controlled = false;
    std::string seedFile;
    // Milliseconds, used for every phone's camera; the token lifetime below is in seconds, 15 * 60
    // = 900.
    long cameraDelay = 1500;
    long tokenLifetime = 15 * 60;
    std::string transferURI = "path";
    // Taken from the simulator's own options, so that the default shown in the help and the one in
    // effect can't drift apart.
    std::string callbackAddress = arvexsim::Simulator::Options().callbackAddress;
    std::string pagePositions = "index";
    bool ignorePagePositions = false;
    std::string sampleDir, driveFolder = sample::defaultDriveFolder;
};

// The options keep references to the fields of settings, so settings must live until parsing is
// over. Nothing is written here; app.parse fills the fields and runs the checks, and a value
// outside a range or list ends in main's handler before configure sees it.
void bindOptions(CLI::App& app, Settings& settings) {
    app.add_option("--port", settings.port, "Port to listen on (0 picks a free one)")->check(CLI::Range(0, 65535));
    app.add_option("--phone", settings.phoneSpecs,
                   "A phone: its node id and the folder standing for its disk (repeatable)")
        ->type_name("ID=DIR");
    app.add_option("--storage", settings.storageSpecs, "The folder of a phone's storage tree (repeatable)")
        ->type_name("ID=DIR");
    app.add_option("--share", settings.shareSpecs, "A shared network folder (repeatable)")->type_name("NETWORK=DIR");
    app.add_option("--allow-roots", settings.allowSpecs, "Limit a phone to these phone folders (repeatable)")
        ->type_name("ID=/a,/b");
    app.add_option("--offline", settings.offline,
                   "Start with this phone offline: node_list shows it offline and file tools refuse it (repeatable)")
        ->type_name("ID");
    app.add_option("--phone-name", settings.nameSpecs, "The device name node_list gives a phone (default: its id)")
        ->type_name("ID=NAME");
    app.add_option(
           "--camera", settings.cameraSpecs,
           "What a phone's camera does with a photo request: photo (the default), silent, or error:TEXT (repeatable)")
        ->type_name("ID=MODE");
    // The L suffix gives the bounds the type of the field, long. The upper limit of 600000 ms is
    // ten minutes.
    app.add_option("--camera-delay", settings.cameraDelay, "Milliseconds before a camera answers")
        ->check(CLI::Range(0L, 600000L));
    app.add_flag("--common", settings.common, "node_list sends the values all devices share once, under \"common\"");
    app.add_flag("--nested-access", settings.nestedAccess,
                 "node_access_list answers {\"node_access\": {\"entries\": [...]}}");
    app.add_option("--enroll", settings.enrollCodes,
                   "A device waiting to be enrolled, reached with this pairing code (repeatable)")
        ->type_name("CODE");
    // Parsing only checks that the file exists. Its content is read by seed after the simulator
    // has started, so a malformed file shows up later than a wrong path.
    app.add_option("--seed", settings.seedFile,
                   "Users, members, device access and audit entries to start with, from a JSON file")
        ->type_name("FILE")
        ->check(CLI::ExistingFile);
    app.add_flag("--control", settings.controlled,
                 "Read commands from standard input while serving, one a line: online ID, offline ID, add ID [NAME], "
                 "remove ID (presence subscribers see each change); count TARGET, delay TARGET MS, late TOOL MS, "
                 "fail TARGET STATUS, clear TARGET, hold transfer BYTES, release transfer");
    app.add_flag("--approve", settings.approve,
                 "Approve sign-ins at once: auth/login redirects straight back to the app");
    app.add_option("--callback-address", settings.callbackAddress,
                   "Where the sign-in returns to the app; the code is added as \"code\" to its query")
        ->type_name("URL")
        ->capture_default_str();
    app.add_option("--token-lifetime", settings.tokenLifetime, "Lifetime of access tokens in seconds")
        ->check(CLI::Range(1L, 365L * 24 * 3600));
    app.add_flag("--envelope", settings.envelope, "Wrap every tool reply as {\"<tool>\": reply}");
    app.add_option("--transfer-uri", settings.transferURI, "Form of transfer addresses")
        ->check(CLI::IsMember({"absolute", "path", "relative"}));
    app.add_option("--page-positions", settings.pagePositions,
                   "What a listing's \"next\" is: index (entries before the next page) or token")
        ->check(CLI::IsMember({"index", "token"}));
    app.add_flag("--ignore-page-positions", settings.ignorePagePositions,
                 "A fault: fs_list ignores \"offset\" and always answers with the first page");
    app.add_flag("--plain-transfers", settings.plainTransfers, "Transfer addresses need no bearer token");
    app.add_flag("--no-ranges", settings.noRanges,
                 "Transfer GETs ignore Range headers and answer 200 with the whole file");
    app.add_option("--make-sample-phone", settings.sampleDir, "Fill DIR with a sample phone and exit")
        ->type_name("DIR");
    app.add_option("--drive-folder", settings.driveFolder, "Folder of the drive on the sample phone");
    app.footer(
        "Environment: ARVEX_SIM_SIGNING_SECRET sets the key that signs access tokens\n"
        "(default: a random key per run).\n\n"
        "Phones are devices of the signed-in user \"sim-user\" (personal organisation \"sim-user\"),\n"
        "online unless --offline. A photo request is a file <folder>/.camera/request on a phone.\n\n"
        "A --seed file: {\"users\": [{\"id\", \"email\", \"name\"}], \"networks\": [{\"org\", \"id\", "
        "\"name\"}],\n\"members\": [{\"org\", \"user\", \"role\"}],\n"
        "\"access\": [{\"node\", \"user\", \"level\"}], \"audit\": [{\"org\", \"id\", \"action\", \"actor_id\",\n"
        "\"created_at\", \"metadata\": {\"client_name\"}, ...}]}; \"org\" defaults to \"sim-user\".\n\n"
        "Example:\n"
        "  arvex-sim --make-sample-phone /tmp/pixel\n"
        "  arvex-sim --approve --phone pixel=/tmp/pixel --phone-name pixel=anns-pixel --enroll AB2C");
}

// Turns a mode that configure has already checked into a Camera. "photo" changes nothing, so the
// default mode of Camera applies. "error:no film" sets the error text to "no film", the part after
// the six characters of "error:"; a bare "error" or "error:" keeps the default text.
arvexsim::Camera cameraOf(const std::string& mode, long delay) {
    arvexsim::Camera camera;
    camera.delay = std::chrono::milliseconds(delay);
    if (mode == "silent") camera.mode = arvexsim::CameraMode::silent;
    if (mode.starts_with("error")) {
        camera.mode = arvexsim::CameraMode::error;
        if (mode.size() > 6) camera.error = mode.substr(6);
    }
    return camera;
}

// The simulator the settings describe, not yet serving. Throws CLI::ValidationError for a
// setting that can't be used.
std::unique_ptr<arvexsim::Simulator> configure(const Settings& settings) {
    // All settings are checked and collected before the simulator is built, so a setting that
    // can't be used throws while there is nothing to undo. What belongs in Options must be set
    // before the constructor call; the rest follows through methods of the simulator.
    arvexsim::Simulator::Options options;
    options.approveLogins = settings.approve;
    options.callbackAddress = settings.callbackAddress;
    // It serves for as long as a demo or a test runs: what the control's "count" asks is counted,
    // the requests themselves are not kept.
    options.keepRequests = false;
    options.tokenLifetime = std::chrono::seconds(settings.tokenLifetime);
    // The command line names the exceptions, the options name the normal behaviour, hence the
    // negations.
    options.transfers.bearer = !settings.plainTransfers;
    options.transfers.ranges = !settings.noRanges;
    // The parser admits only "absolute", "path" and "relative", so the last branch stands for
    // "path", which is also the default.
    options.transfers.uri = settings.transferURI == "absolute"   ? arvexsim::TransferURI::absolute
                            : settings.transferURI == "relative" ? arvexsim::TransferURI::relativePath
                                                                 : arvexsim::TransferURI::absolutePath;
    if (const char* secret = std::getenv("ARVEX_SIM_SIGNING_SECRET")) options.signingSecret = secret;

    // Sorted by id, so phones are listed and handed over in that order, not in the order of the
    // command line. Repeating --phone with the same id replaces the folder.
    std::map<std::string, arvexsim::Phone> phones;
    std::map<std::string, std::string> cameras; // phone -> mode
    for (const auto& spec : settings.phoneSpecs) {
        auto [id, dir] = keyValue("--phone", spec);
        if (!std::filesystem::is_directory(dir))
            throw CLI::ValidationError("--phone",
                                       "the folder " + dir + " of phone " + id +
                                           " doesn't exist; create it, or fill it with --make-sample-phone " + dir);
        phones[id].id = id;
        phones[id].disk = dir;
        cameras[id] = "photo";
    }
    // Gives a reference into the map, so the loops below assign straight to the phone's entry.
    // Because every --phone is handled first, the other options may stand before or after it on
    // the command line, but an id without a --phone is refused.
    auto phone = [&](const std::string& option, const std::string& id) -> arvexsim::Phone& {
        auto it = phones.find(id);
        if (it == phones.end()) throw CLI::ValidationError(option, "no --phone with the id " + id);
        return it->second;
    };
    for (const auto& spec : settings.storageSpecs) {
        auto [id, dir] = keyValue("--storage", spec);
        phone("--storage", id).storage = dir;
    }
    for (const auto& spec : settings.allowSpecs) {
        auto [id, list] = keyValue("--allow-roots", spec);
        phone("--allow-roots", id).allowRoots = splitList(list);
    }
    for (const auto& id : settings.offline)
        phone("--offline", id).offline = true;
    for (const auto& spec : settings.nameSpecs) {
        auto [id, name] = keyValue("--phone-name", spec);
        phone("--phone-name", id).name = name;
    }
    for (const auto& spec : settings.cameraSpecs) {
        auto [id, mode] = keyValue("--camera", spec);
        // Called only for its check that the phone exists; the mode is kept in cameras, not in the
        // phone.
        phone("--camera", id);
        if (mode != "photo" && mode != "silent" && !mode.starts_with("error"))
            throw CLI::ValidationError("--camera", "the mode must be photo, silent or error:TEXT, not " + mode);
        cameras[id] = mode;
    }
    for (const auto& code : settings.enrollCodes) {
        // "AB2C" passes; "AB1C" fails because 1 lies outside 2 to 7, and "AB2" because it is too
        // short. The cast matters because std::isalpha is undefined for negative values, which a
        // plain char can hold.
        bool base32 = code.size() == 4 && std::all_of(code.begin(), code.end(), [](char c) {
                          return std::isalpha(static_cast<unsigned char>(c)) || (c >= '2' && c <= '7');
                      });
        if (!base32) throw CLI::ValidationError("--enroll", "a pairing code is 4 of A-Z and 2-7, not " + code);
    }
    // Split here although they are used only after the simulator exists, so that a malformed
    // --share is refused before anything is built.
    std::vector<std::pair<std::string, std::string>> shares;
    for (const auto& spec : settings.shareSpecs)
        shares.push_back(keyValue("--share", spec));

    for (auto& [id, phone] : phones) {
        std::cerr << "arvex-sim: phone " << id << " serves " << phone.disk.string()
                  << (phone.offline ? " (offline)" : "") << ", camera " << cameras[id] << "\n";
        // Copied only now, when every option that changes a phone has been applied; a later change
        // to the map would not reach the simulator.
        options.phones.push_back(phone);
    }
    if (phones.empty()) std::cerr << "arvex-sim: no phones; add one with --phone ID=DIR\n";

    // The options are moved from here on and must not be read again.
    auto simulator = std::make_unique<arvexsim::Simulator>(std::move(options));
    for (const auto& [network, dir] : shares)
        simulator->addShare(network, dir);
    simulator->setEnvelope(settings.envelope);
    simulator->setNodeListCommon(settings.common);
    simulator->setNodeAccessNested(settings.nestedAccess);
    simulator->setPagePositions(settings.pagePositions == "token" ? arvexsim::PagePositions::token
                                                                  : arvexsim::PagePositions::index);
    simulator->setIgnorePagePositions(settings.ignorePagePositions);
    // Each phone has an entry, "photo" unless --camera said otherwise, so every camera is set,
    // also to pass on the delay.
    for (const auto& [id, mode] : cameras)
        simulator->setCamera(id, cameraOf(mode, settings.cameraDelay));
    for (const auto& code : settings.enrollCodes) {
        arvexsim::Enrollment enrollment;
        enrollment.code = code;
        auto session = simulator->addEnrollment(enrollment);
        std::cerr << "arvex-sim: a device waits to be enrolled: code " << code << ", session " << session << "\n";
    }
    return simulator;
}

// Serves until SIGINT or SIGTERM (blocked in every thread: only sigwait sees them), reading
// --control commands meanwhile.
void serveUntilStopped(arvexsim::Simulator& simulator, bool controlled, sigset_t& stopSignals) {
    // Polls, so that the thread notices the end of serving without a read to interrupt.
    std::atomic<bool> serving = true;
    // Without --control this stays an empty thread object, which is why joinable is asked before
    // the join.
    std::thread controller;
    if (controlled) {
        controller = std::thread([&] {
            std::string buffer;
            while (serving) {
                pollfd input{STDIN_FILENO, POLLIN, 0};
                // Waits at most 100 ms at a time, then looks at serving again, so the join below
                // is not held up by an idle input. A timeout and an interrupted poll both just
                // start the next round.
                if (::poll(&input, 1, 100) <= 0) continue;
                char chunk[512];
                const auto count = ::read(STDIN_FILENO, chunk, sizeof chunk);
                // End of input or a read error ends only this thread. The simulator goes on
                // serving, so a script may close its end after the last command.
                if (count <= 0) return;
                buffer.append(chunk, static_cast<std::size_t>(count));
                // A read may bring several lines or a part of one. Whole lines run in order and
                // the remainder waits for the next read: "count transfer\nrel" runs the first
                // command and keeps "rel".
                for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
                    control(simulator, buffer.substr(0, end));
                    buffer.erase(0, end + 1);
                }
            }
        });
    }
    int received = 0;
    // Relies on main having blocked these signals before any thread started; unblocked, their
    // default action would end the process without the steps below.
    sigwait(&stopSignals, &received);
    // The order matters: the controller uses the simulator and locals of this function, so it must
    // be finished before the simulator stops and the locals go. Destroying a thread that is still
    // joinable would also terminate the process.
    serving = false;
    if (controller.joinable()) controller.join();
    simulator.stop();
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"arvex-sim: a relay simulator on 127.0.0.1 that serves phones kept in local folders.\n"
                 "It prints its base URL as the first line of standard output, then serves until\n"
                 "interrupted. Point clients at it with ARVEX_BASE_URL=<that URL>."};
    Settings settings;
    bindOptions(app, settings);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // A request for --help arrives here too, as a ParseError with exit code 0; app.exit prints
        // the fitting text and returns the code.
        return app.exit(error);
    }

    // Making a sample phone is a run of its own: nothing is served and the other settings are not
    // looked at, apart from the drive folder.
    if (!settings.sampleDir.empty()) {
        try {
            sample::makeSamplePhone(settings.sampleDir, settings.driveFolder);
        } catch (const std::exception& error) {
            std::cerr << "arvex-sim: could not make the sample phone in " << settings.sampleDir << ": " << error.what()
                      << "\n";
            return 1;
        }
        std::cerr << "arvex-sim: sample phone written to " << settings.sampleDir << " (drive folder \""
                  << settings.driveFolder << "\")\n";
        return 0;
    }

    // Block the stop signals before any thread exists, so every thread inherits the block.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Without this, writing to a connection or pipe whose reader has gone would kill the process;
    // now the write fails with EPIPE instead.
    signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<arvexsim::Simulator> simulator;
    try {
        simulator = configure(settings);
    } catch (const CLI::ParseError& error) {
        // A setting refused by configure is a CLI::ValidationError, which is a ParseError, so it
        // is reported just like a mistake found while parsing.
        return app.exit(error);
    }
    try {
        simulator->start(settings.port);
    } catch (const std::exception& error) {
        std::cerr << "arvex-sim: could not listen on 127.0.0.1 port " << settings.port << ": " << error.what()
                  << ". Choose another --port, or 0 for any free one.\n";
        return 1;
    }
    // Seeding comes before the URL is printed, so a client that waits for that line finds the
    // seeded data in place. The simulator is already running by then, hence the stop on failure.
    if (!settings.seedFile.empty()) {
        try {
            seed(*simulator, settings.seedFile);
        } catch (const std::exception& error) {
            std::cerr << "arvex-sim: the seed file " << settings.seedFile << " can't be used: " << error.what() << "\n";
            simulator->stop();
            return 1;
        }
    }
    // Printed after start, when a port of 0 has been replaced by a real one. The flush is needed
    // because a script waits for this line while the process keeps running.
    std::cout << simulator->baseURL() << std::endl;
    serveUntilStopped(*simulator, settings.controlled, stopSignals);
    return 0;
}
