// Several programs writing at once: no writer's data replaces another's, whether they create
// one name in one folder of a phone or change the shared drive list.

#include "Programs.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

namespace {

using namespace e2etest;
namespace fs = std::filesystem;

// Used both as the number of parallel puts and as the number of files expected on the phone
// afterwards, so the two stay equal when it changes.
constexpr int writers = 8;

// Starts every command first, then waits for all of them, so they really run together.
std::vector<Result> runTogether(const std::vector<std::vector<std::string>>& commands, const Environment& environment) {
    std::vector<std::unique_ptr<Child>> children;
    for (const auto& arguments : commands) {
        std::vector<std::string> argv = {ZINTH_BIN};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        children.push_back(std::make_unique<Child>(argv, environment));
        children.back()->closeInput();
    }
    // Results keep the order of the commands, whichever program ends first, so results[i] belongs
    // to commands[i]; the put test depends on that. The 120 s limit is given to each wait in turn,
    // not to the whole group.
    std::vector<Result> results;
    for (auto& child : children)
        results.push_back(child->wait(120s));
    return results;
}

TEST(Writers, ParallelPutsOfOneNameKeepEveryFile) {
    Corner corner;
    const auto phone = corner.root() / "phone";
    makeSamplePhone(corner, phone);
    ASSERT_EQ(corner.zinth({"drives", "add", "pixel", "--name", "Pixel"}).exitCode, 0);
    Simulator simulator(corner, {{"pixel", phone}});
    // A copy, so the relay's address goes only to the programs started with it here: the sign-in
    // and then the puts, which rely on that sign-in having succeeded.
    auto environment = corner.environment;
    environment["ARVEX_BASE_URL"] = simulator.baseURL();
    const auto signIn = run({ZINTH_BIN, "signin", "--follow"}, environment);
    ASSERT_EQ(signIn.exitCode, 0) << signIn.err;

    std::vector<std::vector<std::string>> puts;
    std::map<std::string, std::string> bytesOf; // source file → its bytes
    for (int i = 0; i < writers; ++i) {
        // A folder per writer lets every source be called same.bin, so that all the puts ask for
        // the same name in Inbox.
        const auto folder = corner.root() / ("source" + std::to_string(i));
        fs::create_directories(folder);
        // Length and letter both depend on i: writer 0 sends 20000 times 'a', writer 7 sends 27000
        // times 'h'. A file that is cut short, mixed or swapped with another writer's therefore
        // can't compare equal.
        std::string bytes(20000 + i * 1000, static_cast<char>('a' + i));
        writeFile(folder / "same.bin", bytes);
        bytesOf[(folder / "same.bin").string()] = bytes;
        puts.push_back({"put", (folder / "same.bin").string(), "pixel:Inbox", "--json"});
    }
    const auto results = runTogether(puts, environment);

    std::set<std::string> names;
    for (int i = 0; i < writers; ++i) {
        ASSERT_EQ(results[i].exitCode, 0) << results[i].err;
        const auto name = parse(results[i])["name"].get<std::string>();
        // insert gives false in second when the name is already in the set, which would mean that
        // two puts claim one file.
        EXPECT_TRUE(names.insert(name).second) << name << " was reported twice";
        // Every reported name holds exactly the bytes of the put that reported it.
        EXPECT_EQ(readFile(phone / "Zinth" / "Inbox" / name), bytesOf[puts[i][1]]) << name;
    }
    // Counts the files themselves, since distinct reported names would not reveal an extra copy
    // left behind. Each comparison adds 0 or 1, and entries that don't start with "same" are
    // ignored.
    std::size_t onPhone = 0;
    for (const auto& entry : fs::directory_iterator(phone / "Zinth" / "Inbox")) {
        onPhone += entry.path().filename().string().starts_with("same");
    }
    EXPECT_EQ(onPhone, static_cast<std::size_t>(writers));
}

TEST(Writers, ParallelDriveAddsKeepEveryDrive) {
    Corner corner;
    // The ids run from phone0 to phone9, so no add has a reason to be turned down as a duplicate.
    // A writer that saved an outdated list would drop another's drive and leave fewer than ten.
    constexpr int adds = 10;
    std::vector<std::vector<std::string>> commands;
    for (int i = 0; i < adds; ++i)
        commands.push_back({"drives", "add", "phone" + std::to_string(i)});
    for (const auto& result : runTogether(commands, corner.environment))
        EXPECT_EQ(result.exitCode, 0) << result.err;

    const auto list = corner.zinth({"drives", "list", "--json"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    // A set, so that a repeated id can't make up for a lost one: ten entries with one id twice
    // would count as nine.
    std::set<std::string> ids;
    for (const auto& drive : parse(list))
        ids.insert(drive["id"].get<std::string>());
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(adds));
}

} // namespace
