#pragma once
// The systemd user unit that mounts the drives at login: `zinth mount DIR --foreground` as a
// Type=notify service (the mount says when it answers), unmounted cleanly on stop, restarted
// when it fails. The unit lives in $XDG_CONFIG_HOME/systemd/user.
//
// Like the desktop handler, the service starts outside this shell, so the settings in effect at
// setup (ARVEX_BASE_URL, ZINTH_APP_GROUP, the XDG folders, TMPDIR) are written into it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zinth::cli {

class MountService {
  public:
    static constexpr const char* unitName = "zinth-mount.service";
    static constexpr const char* enableCommand = "systemctl --user enable --now zinth-mount.service";

    // $XDG_CONFIG_HOME/systemd/user ($HOME/.config/systemd/user by default).
    static std::filesystem::path unitFolder();
    static std::filesystem::path unitFile() { return unitFolder() / unitName; }

    // The unit's text for running `program` with the mount at `mountpoint` (absolute). Throws
    // host::UsageError when a value can't be written into a unit (a control character in it).
    // `notify`: the mount tells the desktop of new files (`zinth mount --notify`).
    static std::string unit(const std::filesystem::path& program, const std::filesystem::path& mountpoint,
                            bool notify = false);
    // Writes the unit; true when it replaced a different one (systemd must reload it).
    static bool install(const std::filesystem::path& program, const std::filesystem::path& mountpoint,
                        bool notify = false);
    // The mount point an installed unit serves.
    static std::optional<std::filesystem::path> installedMountpoint();
    // Whether the unit is enabled in this configuration folder (the link systemctl enable made).
    static bool enabled();
    // Removes the unit and the link that enabled it; true when there was a unit.
    static bool remove();

    // One argument of an Exec line: quoted and escaped as systemd reads it.
    static std::string execArgument(std::string_view argument);
};

} // namespace zinth::cli
