// With --notify, new files the phone sends ("From <phone>", "Recent Photos") are told on the
// desktop: one notice per drive and poll, none for what the user's own folders gain, none
// without --notify.

#include "MountFixture.hpp"

namespace e2etest {
namespace {

TEST_F(Mount, NewFilesFromThePhoneAreToldOnTheDesktopOncePerPollWhenAskedFor) {
    SessionBus bus(corner.environment);
    ASSERT_TRUE(bus.ready()) << "dbus-daemon and dbus-monitor are needed";
    startSimulator();
    signIn();
    const auto outbox = drive / "Outbox";
    fs::create_directories(outbox);

    struct Case {
        bool notify;
        std::string heard; // empty: nothing about new files
    };
    for (const auto& each : {Case{false, ""}, Case{true, "3 new files from Pixel"}}) {
        SCOPED_TRACE(each.notify ? "--notify" : "without --notify");
        const std::string tag = each.notify ? "b" : "a";
        mount(each.notify ? std::vector<std::string>{"--poll", "1", "--notify"}
                          : std::vector<std::string>{"--poll", "1"});
        ASSERT_EQ(sh({"ls", at("Pixel/From Pixel").string(), at("Pixel/Recent Photos").string()}).exitCode, 0);
        // All of it found by one poll: the phone is away while it changes.
        simulator->command("offline pixel");
        std::this_thread::sleep_for(1500ms);
        writeFile(outbox / (tag + "1.txt"), "one");
        writeFile(outbox / (tag + "2.txt"), "two");
        fs::copy_file(drive / "Photos" / "IMG_0001.jpg", drive / "Photos" / ("IMG_" + tag + ".jpg"));
        writeFile(drive / "Inbox" / (tag + "-mine.txt"), "the user's own folder: not news");
        simulator->command("online pixel");
        ASSERT_TRUE(eventually([&] { return fs::exists(at("Pixel/Recent Photos/IMG_" + tag + ".jpg")); })) << log();
        const auto heard = bus.heard(2500ms);
        if (each.heard.empty()) {
            EXPECT_EQ(heard.find("new file"), std::string::npos) << heard;
        } else {
            EXPECT_EQ(occurrences(heard, "new file"), 1u) << heard;
            EXPECT_EQ(occurrences(heard, each.heard), 1u) << heard;
            for (const auto& name : {tag + "1.txt", tag + "2.txt", "IMG_" + tag + ".jpg"})
                EXPECT_NE(heard.find(name), std::string::npos) << name << " missing from: " << heard;
            EXPECT_EQ(heard.find("mine"), std::string::npos) << heard;
        }
        ASSERT_EQ(corner.zinth({"unmount", dir.string()}).exitCode, 0);
    }
}

} // namespace
} // namespace e2etest
