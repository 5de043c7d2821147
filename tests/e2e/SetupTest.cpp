// `zinth setup` leaves a folder that works: with a user service manager it starts the mount and
// bookmarks the folder once it answers; without one it says how to start it. A stand-in
// systemctl on PATH plays the manager, and mounts as the unit would.

#include "MountFixture.hpp"

namespace e2etest {
namespace {

// A systemctl that answers as a user manager would (`manager`), or as one that finds none; it
// notes every call.
void fakeSystemctl(Corner& corner, bool manager) {
    const auto bin = corner.root() / "bin";
    fs::create_directories(bin);
    const auto units = corner.root() / "config" / "systemd" / "user";
    const auto script = bin / "systemctl";
    writeFile(script, "#!/bin/sh\n"
                      "echo \"$*\" >> '" +
                          (corner.root() / "systemctl.log").string() + "'\n" +
                          (manager ? "" : "echo 'Failed to connect to bus: No medium found' >&2; exit 1\n") +
                          "case \"$*\" in\n"
                          "'--user show-environment'|'--user daemon-reload') exit 0 ;;\n"
                          "'--user enable zinth-mount.service')\n"
                          "  mkdir -p '" +
                          (units / "default.target.wants").string() + "' && ln -sf '" +
                          (units / "zinth-mount.service").string() + "' '" +
                          (units / "default.target.wants" / "zinth-mount.service").string() +
                          "' ;;\n"
                          "'--user start zinth-mount.service'|'--user restart zinth-mount.service')\n"
                          "  exec '" ZINTH_BIN "' mount '" +
                          (corner.root() / "home" / "Phones").string() +
                          "' --poll 0 >/dev/null ;;\n"
                          "'--user disable --now zinth-mount.service')\n"
                          "  rm -f '" +
                          (units / "default.target.wants" / "zinth-mount.service").string() +
                          "'; exec '" ZINTH_BIN "' unmount '" + (corner.root() / "home" / "Phones").string() +
                          "' >/dev/null ;;\n"
                          "*) exit 1 ;;\n"
                          "esac\n");
    fs::permissions(script, fs::perms::owner_all);
    corner.environment["PATH"] = bin.string() + ":" + corner.environment["PATH"];
}

TEST(Setup, StartsTheMountBeforeTheBookmarkWhereAServiceManagerAnswersAndSaysHowElsewhere) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse can't be used here";
    for (const bool manager : {true, false}) {
        SCOPED_TRACE(manager ? "a user service manager" : "no user service manager");
        Corner corner;
        fakeSystemctl(corner, manager);
        const auto phones = corner.root() / "home" / "Phones";
        const auto bookmarks = corner.root() / "config" / "gtk-3.0" / "bookmarks";
        MountGuard guard(corner, phones);

        const auto setup = corner.zinth({"setup", "--notify", "--json"});
        ASSERT_EQ(setup.exitCode, 0) << setup.out << setup.err;
        const auto told = parse(setup);
        EXPECT_EQ(told["service_manager"], manager);
        EXPECT_EQ(told["started"], manager);
        EXPECT_EQ(told["bookmark_added"], true);
        EXPECT_NE(readFile(bookmarks).find("file://" + phones.string()), std::string::npos);
        // The setting reaches the service.
        const auto unit = readFile(corner.root() / "config" / "systemd" / "user" / "zinth-mount.service");
        EXPECT_NE(unit.find(" mount " + phones.string() + " --foreground --notify\n"), std::string::npos) << unit;
        const auto calls = readFile(corner.root() / "systemctl.log");
        if (manager) {
            // Mounted when setup returned: the bookmark's first click finds the phones.
            EXPECT_TRUE(mounted(phones));
            EXPECT_NE(calls.find("--user enable zinth-mount.service\n--user start zinth-mount.service\n"),
                      std::string::npos)
                << calls;
        } else {
            EXPECT_FALSE(mounted(phones));
            EXPECT_EQ(calls, "--user show-environment\n");
            const auto plain = corner.zinth({"setup"});
            EXPECT_NE(plain.out.find("systemctl --user enable --now zinth-mount.service"), std::string::npos)
                << plain.out;
        }

        const auto removed = corner.zinth({"setup", "--remove", "--json"});
        ASSERT_EQ(removed.exitCode, 0) << removed.out << removed.err;
        EXPECT_EQ(parse(removed)["unit_was_enabled"], manager);
        EXPECT_FALSE(mounted(phones));
        if (manager) {
            EXPECT_NE(readFile(corner.root() / "systemctl.log").find("--user disable --now"), std::string::npos);
        }
    }
}

// A service that doesn't come up leaves no bookmark to a folder that isn't there, and says why.
TEST(Setup, AServiceThatDoesNotStartLeavesNoBookmark) {
    Corner corner;
    fakeSystemctl(corner, true);
    // The mount point is a file: the mount can't start there.
    writeFile(corner.root() / "home" / "Phones", "in the way");
    const auto setup = corner.zinth({"setup"});
    EXPECT_EQ(setup.exitCode, 1) << setup.out << setup.err;
    EXPECT_NE(setup.err.find("systemctl --user status zinth-mount.service"), std::string::npos) << setup.err;
    EXPECT_FALSE(fs::exists(corner.root() / "config" / "gtk-3.0" / "bookmarks"));
}

} // namespace
} // namespace e2etest
