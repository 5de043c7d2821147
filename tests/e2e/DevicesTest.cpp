// The device commands of the real zinth program against the simulator program: who is signed
// in, the device list, phone features and photo capture; demonstration mode without a network;
// and the exits of a signed-out or unreachable service.

#include "Programs.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <algorithm>
#include <regex>
#include <thread>

namespace {

using namespace e2etest;
using nlohmann::json;
namespace fs = std::filesystem;

// Runs the device commands as real processes and checks what they print, what they save and what
// they leave on the simulated phones. The fixture begins with no simulator: a test calls start and
// then signIn, in that order, or leaves one out to meet an unreachable or signed-out service.
// Camera tests look into the phone's own folder through cameraFolder and filesIn, which lets them
// act while a command is still running. byID finds a device whatever its place in the list, and
// for an unknown id records a failure and returns an empty object.
json byID(const json& devices, const std::string& id) {
    for (const auto& device : devices) {
        if (device["id"] == id) return device;
    }
    ADD_FAILURE() << "no device " << id << " in " << devices.dump();
    return json::object();
}

// Errors go into a code instead of being thrown, both on opening and on each step. A folder that
// doesn't exist yet gives an empty list, which the polling loops below depend on.
std::vector<fs::path> filesIn(const fs::path& folder, const std::string& extension) {
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (it->path().extension() == extension) found.push_back(it->path());
    }
    return found;
}

// Sample phones shown by a simulator program; signed in unless a test says otherwise.
class Devices : public ::testing::Test {
  protected:
    void start(const std::vector<std::string>& phoneIDs, const std::vector<std::string>& extra) {
        std::map<std::string, fs::path> phones;
        // Each phone's folder is filled before the simulator is started on it.
        for (const auto& id : phoneIDs) {
            phones[id] = corner.root() / id;
            makeSamplePhone(corner, phones[id]);
        }
        // Copied so that --approve can be added; that option goes with every simulator here, since
        // signIn has nobody to approve the login by hand.
        auto arguments = extra;
        arguments.push_back("--approve");
        simulator = std::make_unique<Simulator>(corner, phones, arguments);
        // Up to this point the variable holds the address of a closed port.
        corner.environment["ARVEX_BASE_URL"] = simulator->baseURL();
    }

    void signIn() {
        const auto result = corner.zinth({"signin", "--follow"});
        ASSERT_EQ(result.exitCode, 0) << result.err;
    }

    // zinth puts its request here and the camera answers with a .jpg or an .err file, so this
    // folder shows both sides of a capture.
    fs::path cameraFolder(const std::string& phone) const { return corner.root() / phone / "Zinth" / ".camera"; }

    Result zinth(const std::vector<std::string>& arguments) const { return corner.zinth(arguments); }

    // Declared first and so destroyed last, after the simulator that works on its folders.
    Corner corner;
    std::unique_ptr<Simulator> simulator;
};

TEST_F(Devices, WhoamiAndTheDeviceListFromTheSimulator) {
    // A name is the device's to choose, control characters included.
    start({"pixel", "tablet", "odd"},
          {"--phone-name", "pixel=anns-pixel", "--offline", "tablet", "--phone-name", "odd=odd\x1b[2Jphone"});
    signIn();

    const auto who = zinth({"whoami", "--json"});
    ASSERT_EQ(who.exitCode, 0) << who.err;
    // The simulator's user belongs to one organisation with the same id as the user.
    EXPECT_EQ(parse(who)["user_id"], "sim-user");
    EXPECT_EQ(parse(who)["orgs"][0]["id"], "sim-user");
    EXPECT_NE(zinth({"whoami"}).out.find("sim-user"), std::string::npos);

    const auto listed = zinth({"devices", "--json"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    const auto devices = parse(listed);
    ASSERT_EQ(devices.size(), 3u) << devices.dump();
    const auto pixel = byID(devices, "pixel");
    // Made from the name "anns-pixel": the hyphen becomes a space and each word gets a capital.
    EXPECT_EQ(pixel["display_name"], "Anns Pixel");
    EXPECT_EQ(pixel["online"], true);
    // A device that is online has no time of last contact; the offline tablet below has one, as a
    // string.
    EXPECT_TRUE(pixel["last_seen"].is_null());
    EXPECT_EQ(pixel["phone"], true);
    EXPECT_EQ(pixel["features"], json::array());
    const auto tablet = byID(devices, "tablet");
    EXPECT_EQ(tablet["online"], false);
    EXPECT_TRUE(tablet["last_seen"].is_string()) << tablet.dump();
    // JSON output keeps the name exactly, because the escape character is written as an escape
    // sequence and comes back when parsed.
    EXPECT_EQ(byID(devices, "odd")["name"], "odd\x1b[2Jphone");

    const auto text = zinth({"devices"});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    EXPECT_NE(text.out.find("Anns Pixel (pixel): Phone, online"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("Tablet (tablet): Phone, last seen "), std::string::npos) << text.out;
    // In text output the escape character becomes "?" and the rest stays, so "\x1b[2J" is shown as
    // "?[2J". Left as it was, it would tell the terminal to clear the screen.
    EXPECT_NE(text.out.find("odd?[2Jphone (odd)"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find('\x1b'), std::string::npos) << text.out;
}

TEST_F(Devices, FeaturesArePublishedAndUnpublished) {
    start({"pixel"}, {});
    signIn();
    // Asks for the device list anew each time, so a step is judged by what the service holds and
    // not by what the command said of itself.
    auto features = [&] { return byID(parse(zinth({"devices", "--json"})), "pixel")["features"]; };

    struct Step {
        std::vector<std::string> arguments;
        bool changed;
        json featuresAfter;
    };
    // The steps build on one another and must stay in this order: publishing the camera a second
    // time changes nothing because the first step did it. A braced list of plain names becomes a
    // JSON array, here ["camera", "files"], and not a key with its value.
    const std::vector<Step> steps = {
        {{"publish", "camera"}, true, {"camera"}},         {{"publish", "camera"}, false, {"camera"}},
        {{"publish", "files"}, true, {"camera", "files"}}, {{"unpublish", "camera"}, true, {"files"}},
        {{"unpublish", "camera"}, false, {"files"}},
    };
    for (const auto& step : steps) {
        auto arguments = std::vector<std::string>{"features", "pixel"};
        // The feature command goes between the phone and --json, giving "features pixel publish
        // camera --json".
        arguments.insert(arguments.end(), step.arguments.begin(), step.arguments.end());
        arguments.push_back("--json");
        const auto result = zinth(arguments);
        ASSERT_EQ(result.exitCode, 0) << ::testing::PrintToString(step.arguments) << result.err;
        EXPECT_EQ(parse(result)["changed"], step.changed) << ::testing::PrintToString(step.arguments);
        EXPECT_EQ(features(), step.featuresAfter) << ::testing::PrintToString(step.arguments);
    }
    const auto shown = zinth({"features", "pixel", "--json"});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    // This command names all three features with true or false, while the device list holds just
    // the published ones. Braced pairs that start with a string make a JSON object.
    EXPECT_EQ(parse(shown)["published"], (json{{"photos", false}, {"camera", false}, {"files", true}}));

    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        std::string inError;
    };
    // Words that can't be right for any phone are wrong usage (2), "Camera" among them because
    // case counts. A well-formed command for an unknown phone is "not found" (3).
    const std::vector<Case> cases = {
        {{"features", "pixel", "publish", "flash"}, 2, "photos, camera and files"},
        {{"features", "pixel", "publish", "Camera"}, 2, "photos, camera and files"},
        {{"features", "pixel", "publish"}, 2, "photos, camera or files"},
        {{"features", "pixel", "enable", "camera"}, 2, "publish or unpublish"},
        {{"features", "nosuch", "publish", "camera"}, 3, "zinth devices"},
    };
    for (const auto& c : cases) {
        const auto result = zinth(c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode) << ::testing::PrintToString(c.arguments) << result.err;
        EXPECT_NE(result.err.find(c.inError), std::string::npos) << ::testing::PrintToString(c.arguments) << result.err;
    }
    // Still the result of the last step, so none of the refused commands changed anything.
    EXPECT_EQ(features(), json{"files"});
}

TEST_F(Devices, PhotoIsSavedAsTheCameraWroteItAndNothingIsReplaced) {
    start({"pixel"}, {"--camera-delay", "0"});
    signIn();
    const auto camera = cameraFolder("pixel");
    const auto saved = corner.root() / "desk.jpg";

    // An existing file stops the command before anyone is asked for a photo.
    writeFile(saved, "mine");
    const auto refused = zinth({"photo", "pixel", "-o", saved.string()});
    EXPECT_EQ(refused.exitCode, 2) << refused.err;
    EXPECT_NE(refused.err.find("--force"), std::string::npos) << refused.err;
    EXPECT_EQ(readFile(saved), "mine");
    // No request on the phone shows that the refusal came before the phone was involved.
    EXPECT_FALSE(fs::exists(camera / "request"));

    // What the camera leaves on the phone, read while zinth waits; it is gone once zinth is done.
    Child photo({ZINTH_BIN, "photo", "pixel", "-o", saved.string(), "--force", "--json"}, corner.environment);
    std::string written;
    bool seen = false;
    // At most 1500 rounds of 20 ms, about 30 seconds. The loop normally ends earlier, once a photo
    // was seen and is gone again.
    for (int i = 0; i < 1500; ++i) {
        const auto photos = filesIn(camera, ".jpg");
        if (photos.empty() && seen) break;
        if (!photos.empty()) {
            seen = true;
            const auto bytes = readFile(photos.front());
            // A read may catch the file half written, so the longest content wins: after reads of
            // 0, 4000 and 9000 bytes, the 9000 are kept.
            if (bytes.size() >= written.size()) written = bytes;
        }
        std::this_thread::sleep_for(20ms);
    }
    const auto result = photo.wait(60s);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    ASSERT_GT(written.size(), 2u);
    // The two bytes with which every JPEG file begins.
    EXPECT_EQ(written.substr(0, 2), "\xFF\xD8");
    const auto kept = readFile(saved);
    // Compared inside EXPECT_TRUE so that a failure prints two sizes and not the bytes of two
    // photos.
    EXPECT_TRUE(kept == written) << "saved " << kept.size() << " bytes, the camera wrote " << written.size();
    EXPECT_EQ(parse(result)["saved_to"], saved.string());
    EXPECT_EQ(parse(result)["size"], written.size());
    // The photo clean-up finished before zinth exited; the request stays, as the phone expects.
    EXPECT_TRUE(filesIn(camera, ".jpg").empty());
    // regex_match has to cover the whole content, so the request is exactly 16 lowercase hex
    // digits, without a newline.
    EXPECT_TRUE(std::regex_match(readFile(camera / "request"), std::regex("[0-9a-f]{16}")));

    // A file that appears at the destination while the phone is busy is kept, and so is the photo.
    const auto late = corner.root() / "late.jpg";
    // No --force this time, and the destination doesn't exist yet, so the check at the start lets
    // the command through.
    Child racing({ZINTH_BIN, "photo", "pixel", "-o", late.string(), "--json"}, corner.environment);
    for (int i = 0; i < 1500 && filesIn(camera, ".jpg").empty(); ++i)
        std::this_thread::sleep_for(20ms);
    // Written once the photo is on the phone and before zinth has finished, which leaves the name
    // free at the start and taken at the end.
    writeFile(late, "mine");
    const auto raced = racing.wait(60s);
    ASSERT_EQ(raced.exitCode, 0) << raced.err;
    EXPECT_TRUE(readFile(late) == "mine") << "late.jpg was replaced";
    // The clash is no failure: the command exits with 0, puts the photo beside the other file as
    // "late 2.jpg" and says so.
    EXPECT_EQ(parse(raced)["renamed"], true);
    EXPECT_EQ(parse(raced)["saved_to"], (corner.root() / "late 2.jpg").string());
    EXPECT_EQ(readFile(corner.root() / "late 2.jpg").substr(0, 2), "\xFF\xD8");

    // Without -o: a new file in the current folder, named after the phone.
    const auto here = corner.root() / "here";
    fs::create_directories(here);
    // The folder and the program reach the shell as $0 and $1, so their paths need no quoting
    // inside the script. With exec, zinth takes the shell's place and its exit code is the one
    // seen here.
    const auto plain =
        run({"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" photo pixel", here.string(), ZINTH_BIN}, corner.environment);
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    const auto named = filesIn(here, ".jpg");
    ASSERT_EQ(named.size(), 1u);
    // The phone's id, eight digits and six digits, joined by hyphens.
    EXPECT_TRUE(std::regex_match(named.front().filename().string(), std::regex("pixel-[0-9]{8}-[0-9]{6}\\.jpg")))
        << named.front();
    EXPECT_EQ(readFile(named.front()).substr(0, 2), "\xFF\xD8");
    EXPECT_NE(plain.out.find(named.front().filename().string()), std::string::npos) << plain.out;
}

TEST_F(Devices, PhotoFailuresSayWhyAndTidyThePhone) {
    // One phone answers with an error, one never answers and one is offline, so each fails at a
    // different stage.
    start({"busy", "quiet", "away"}, {"--camera", "busy=error:Lens covered", "--camera", "quiet=silent",
                                      "--camera-delay", "0", "--offline", "away"});
    signIn();

    struct Case {
        std::string phone;
        std::vector<std::string> extra;
        int exitCode;
        std::string kind;
        std::string inMessage;
    };
    const std::vector<Case> cases = {
        {"busy", {}, 4, "refused", "Lens covered"},
        {"quiet", {"--timeout", "1"}, 1, "failure", "No one took the photo"},
        {"away", {}, 6, "unreachable", "Try again when it is online"},
        {"nosuch", {}, 3, "not_found", "zinth devices"},
    };
    for (const auto& c : cases) {
        const auto destination = corner.root() / (c.phone + ".jpg");
        // With --json a failure is reported as JSON too, on standard error.
        auto arguments = std::vector<std::string>{"photo", c.phone, "-o", destination.string(), "--json"};
        arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
        const auto result = zinth(arguments);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.phone << ": " << result.err;
        // With the last argument false, parse returns a discarded value instead of throwing, so
        // the check below can show the text that wasn't JSON.
        const auto error = json::parse(result.err, nullptr, false);
        ASSERT_FALSE(error.is_discarded()) << c.phone << ": " << result.err;
        EXPECT_EQ(error["error"]["kind"], c.kind) << c.phone;
        EXPECT_NE(error["error"]["message"].get<std::string>().find(c.inMessage), std::string::npos)
            << c.phone << ": " << result.err;
        EXPECT_FALSE(fs::exists(destination)) << c.phone;
        // Nothing of this capture is left on the phone: request, photo or reason.
        EXPECT_TRUE(filesIn(cameraFolder(c.phone), ".err").empty()) << c.phone;
        // A failed capture takes its request back, unlike a successful one, which leaves it in
        // place.
        EXPECT_FALSE(fs::exists(cameraFolder(c.phone) / "request")) << c.phone;
    }
    const auto text = zinth({"photo", "busy", "-o", (corner.root() / "busy.jpg").string()});
    EXPECT_EQ(text.exitCode, 4);
    // The same refusal as text: the phone appears under its display name, "Busy", with the
    // camera's own reason after the colon.
    EXPECT_NE(text.err.find("zinth: Busy didn't take the photo: Lens covered\n"), std::string::npos) << text.err;
}

TEST_F(Devices, InterruptingAPhotoCancelsTheRequest) {
    start({"quiet"}, {"--camera", "quiet=silent"});
    signIn();
    const auto request = cameraFolder("quiet") / "request";
    Child photo({ZINTH_BIN, "photo", "quiet", "-o", (corner.root() / "never.jpg").string()}, corner.environment);
    // Up to 20 seconds (1000 times 20 ms) for the request to appear. The signal must not come
    // earlier, or there would be no request to cancel.
    for (int i = 0; i < 1000 && !fs::exists(request); ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(request));
    photo.signal(SIGINT);
    const auto result = photo.wait(30s);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 130) << result.err;
    EXPECT_NE(result.err.find("Interrupted"), std::string::npos) << result.err;
    // Checked after the process has ended, so the request was withdrawn before zinth exited.
    EXPECT_FALSE(fs::exists(request));
    EXPECT_FALSE(fs::exists(corner.root() / "never.jpg"));
}

TEST_F(Devices, DemonstrationModeNeedsNoNetwork) {
    // No simulator: ARVEX_BASE_URL points at a closed port, so any request would exit with 6.
    ASSERT_EQ(zinth({"demo", "on"}).exitCode, 0);

    const auto listed = zinth({"devices", "--json"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    const auto devices = parse(listed);
    // The list may hold other devices too; one phone is enough.
    EXPECT_TRUE(std::any_of(devices.begin(), devices.end(), [](const json& d) { return d["phone"] == true; }))
        << devices.dump();
    EXPECT_EQ(byID(devices, "n-7c1e55d0")["display_name"], "Robins Pixel");
    const auto text = zinth({"devices"});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    EXPECT_NE(text.out.find("Robins Pixel (n-7c1e55d0): Phone, online"), std::string::npos) << text.out;
    // The reminder goes to standard error, which keeps the list on standard output free of it.
    EXPECT_NE(text.err.find("zinth demo off"), std::string::npos) << text.err;

    const auto who = zinth({"whoami", "--json"});
    ASSERT_EQ(who.exitCode, 0) << who.err;
    EXPECT_EQ(parse(who)["user_id"], "3f9d2c1a-7b4e-4e2a-9c61-0a5b8d2e1f00");
    EXPECT_EQ(parse(who)["demonstration"], true);
    // Reading a phone's features is allowed in this mode; only the commands below, which would act
    // on the phone, are refused.
    EXPECT_EQ(zinth({"features", "n-7c1e55d0"}).exitCode, 0);

    // What would change a real phone is refused rather than sent.
    for (const auto& command :
         std::vector<std::vector<std::string>>{{"features", "n-7c1e55d0", "publish", "camera"},
                                               {"photo", "n-7c1e55d0", "-o", (corner.root() / "p.jpg").string()}}) {
        const auto result = zinth(command);
        EXPECT_EQ(result.exitCode, 4) << command[0] << ": " << result.err;
        EXPECT_NE(result.err.find("zinth demo off"), std::string::npos) << result.err;
    }

    ASSERT_EQ(zinth({"demo", "off"}).exitCode, 0);
    // The same command now exits with 6, which shows that the port really was closed and the
    // earlier answers didn't come from it.
    EXPECT_EQ(zinth({"devices"}).exitCode, 6);
}

TEST_F(Devices, SignedOutAndUnreachableExits) {
    const auto out = (corner.root() / "p.jpg").string();
    const std::vector<std::vector<std::string>> commands = {
        {"whoami"},
        {"devices"},
        {"features", "pixel"},
        {"features", "pixel", "publish", "photos"},
        {"photo", "pixel", "-o", out},
    };
    // Used twice on the same commands, so that the state of the service is all that differs
    // between the two results.
    auto expectAll = [&](int exitCode, const std::string& inError) {
        for (const auto& command : commands) {
            const auto result = zinth(command);
            EXPECT_EQ(result.exitCode, exitCode) << ::testing::PrintToString(command) << result.err;
            EXPECT_NE(result.err.find(inError), std::string::npos) << ::testing::PrintToString(command) << result.err;
        }
    };
    // Nothing has been started yet, so every command meets the closed port.
    expectAll(6, "can’t be reached");
    start({"pixel"}, {});
    // The service answers now, but signIn was not called, so the same commands exit with 5 and
    // name the way to sign in.
    expectAll(5, "zinth signin");
    EXPECT_FALSE(fs::exists(out));
    // The photo command must stop before it leaves a request, not merely fail to save a picture.
    EXPECT_FALSE(fs::exists(cameraFolder("pixel") / "request"));
}

TEST(DeviceCommandLine, HelpAndUsage) {
    Corner corner;
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        std::string inOutput;
    };
    // This corner has no simulator and nobody signed in, so a 2 also shows that the arguments are
    // checked before the service is asked; otherwise the exit would be 5 or 6. "inf" is among them
    // because the C library's number parsing accepts it as infinity.
    const std::vector<Case> cases = {
        {{"photo", "--help"}, 0, "Zinth"},
        {{"features", "--help"}, 0, "publish camera"},
        {{"devices", "--help"}, 0, "--json"},
        {{"photo"}, 2, "NODE"},
        {{"photo", "pixel", "--timeout", "0"}, 2, "--timeout"},
        {{"photo", "pixel", "--timeout", "inf"}, 2, "--timeout"},
        {{"photo", "pixel", "--folder", "a/../../etc"}, 2, ".."},
        {{"photo", "pixel", "-o", (corner.root() / "no" / "such" / "x.jpg").string()}, 2, "no folder"},
    };
    for (const auto& c : cases) {
        const auto result = corner.zinth(c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode) << ::testing::PrintToString(c.arguments) << result.err;
        EXPECT_NE((result.out + result.err).find(c.inOutput), std::string::npos)
            << ::testing::PrintToString(c.arguments) << ": " << result.out << result.err;
    }
}

} // namespace
