// The mount's trash: `gio trash` moves a file of "To <phone>" or "From <phone>" into
// .Trash-<uid> at the mount's top, kept on this computer, and the phone deletes it; a rename
// back puts it on the phone again under a free name; emptying the trash frees its room. Files
// over --trash-size stay where they are (EXDEV), as across file systems.

#include "MountFixture.hpp"

namespace e2etest {
namespace {

class Trash : public Mount {
  protected:
    void SetUp() override {
        Mount::SetUp();
        if (IsSkipped()) return;
        if (run({"sh", "-c", "command -v gio"}, corner.environment).exitCode != 0) GTEST_SKIP() << "gio is needed";
        fs::create_directories(drive / "Outbox");
        startSimulator();
        signIn();
        mount({"--poll", "1", "--trash-size", "1K"});
        ASSERT_EQ(sh({"ls", at("Pixel/To Pixel").string(), at("Pixel/From Pixel").string()}).exitCode, 0);
    }

    // Where the trash keeps what it holds on this computer: the mount's state folder.
    std::vector<fs::path> kept() const {
        std::vector<fs::path> files;
        std::error_code error;
        const auto root = corner.stateHome() / "zinth" / "trash";
        for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error))
            if (it->is_regular_file()) files.push_back(it->path());
        return files;
    }
    fs::path trash() const { return at(".Trash-" + std::to_string(::getuid())); }
};

TEST_F(Trash, GioTrashKeepsTheBytesHereDeletesOnThePhoneAndARenameBackRestoresUnderAFreeName) {
    struct Case {
        std::string phoneFolder;
        std::string shown;
    };
    for (const auto& each : {Case{"Inbox", "To Pixel"}, Case{"Outbox", "From Pixel"}}) {
        SCOPED_TRACE(each.shown);
        const auto onPhone = drive / each.phoneFolder;
        const auto shown = at("Pixel/" + each.shown);
        const std::string name = "note " + each.phoneFolder + ".txt";
        writeFile(onPhone / name, "the bytes of " + name);
        ASSERT_TRUE(eventually([&] { return sh({"ls", (shown / name).string()}).exitCode == 0; }, 15s)) << log();

        // There before anyone makes it: a user other than root could not add it to the top folder.
        EXPECT_TRUE(fs::is_directory(trash()));
        const auto trashed = sh({"gio", "trash", (shown / name).string()});
        ASSERT_EQ(trashed.exitCode, 0) << trashed.err << log();
        EXPECT_FALSE(fs::exists(onPhone / name));
        EXPECT_FALSE(fs::exists(shown / name));
        EXPECT_EQ(readFile(trash() / "files" / name), "the bytes of " + name);
        const auto info = readFile(trash() / "info" / (name + ".trashinfo"));
        EXPECT_NE(info.find("Path=Pixel/" + std::string(each.phoneFolder == "Inbox" ? "To%20Pixel" : "From%20Pixel") +
                            "/note%20" + each.phoneFolder + ".txt\n"),
                  std::string::npos)
            << info;
        // Kept on this computer, and in no listing of the drive.
        EXPECT_EQ(kept().size(), 2u);
        EXPECT_EQ(sh({"ls", "-a", shown.string()}).out.find(name), std::string::npos);

        // Put back where a file of that name arrived meanwhile: beside it, under a free name.
        writeFile(onPhone / name, "newer");
        ASSERT_TRUE(eventually([&] { return sh({"cat", (shown / name).string()}).out == "newer"; }, 15s)) << log();
        const auto restored = sh({"mv", (trash() / "files" / name).string(), (shown / name).string()});
        ASSERT_EQ(restored.exitCode, 0) << restored.err << log();
        const std::string variant = "note " + each.phoneFolder + " 2.txt";
        EXPECT_EQ(readFile(onPhone / name), "newer");
        EXPECT_EQ(readFile(onPhone / variant), "the bytes of " + name);
        EXPECT_EQ(readFile(shown / variant), "the bytes of " + name);
        EXPECT_EQ(readFile(shown / name), "newer");
        EXPECT_FALSE(fs::exists(trash() / "files" / name));

        // Emptied: nothing is kept.
        fs::remove(trash() / "info" / (name + ".trashinfo"));
        EXPECT_TRUE(kept().empty());
    }
}

TEST_F(Trash, WhatCannotMoveToTheTrashStaysWhereItWas) {
    writeFile(drive / "Inbox" / "big.bin", pattern(4096, 1));
    ASSERT_TRUE(eventually([&] { return sh({"ls", at("Pixel/To Pixel/big.bin").string()}).exitCode == 0; }, 15s));
    struct Case {
        std::string what;
        fs::path path;
        fs::path onPhone;
    };
    for (const auto& each :
         {Case{"larger than --trash-size", at("Pixel/To Pixel/big.bin"), drive / "Inbox" / "big.bin"},
          Case{"a photo, which the user may not delete", at("Pixel/Recent Photos/IMG_0001.jpg"),
               drive / "Photos" / "IMG_0001.jpg"}}) {
        SCOPED_TRACE(each.what);
        const auto trashed = sh({"gio", "trash", each.path.string()});
        EXPECT_NE(trashed.exitCode, 0);
        EXPECT_TRUE(fs::exists(each.onPhone));
        EXPECT_TRUE(fs::exists(each.path));
        EXPECT_TRUE(kept().empty());
    }
}

} // namespace
} // namespace e2etest
