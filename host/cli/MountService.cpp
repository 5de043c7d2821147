/*
 * Builds the text of a systemd user unit from a program path and a mount point, stores it in the
 * user's configuration folder, and answers later questions from that folder alone. The unit file
 * and the link that enables it are the only state, so a later run of the program can query or
 * remove what an earlier one installed. The mount point is written twice: escaped for the Exec
 * lines, and raw in a marked comment line that is read back without undoing any quoting.
 */
#include "host/cli/MountService.hpp"

#include "host/cli/CommandSupport.hpp"

#include "host/common/HostError.hpp"

#include "platform/Files.hpp"

#include <vector>

namespace zinth::cli {

namespace fs = std::filesystem;

namespace {

// Written and searched for with the same text; changing it makes units already on disk unreadable
// here.
const std::string mountpointMark = "# Mount point: ";
// Names both the [Install] target and the folder of the enabling link, which have to agree for
// enabled() to find that link.
const std::string wantedBy = "default.target";

void refuseControlCharacters(std::string_view value) {
    for (unsigned char c : value) {
        // The bytes are compared unsigned, so UTF-8 bytes from 0x80 up pass instead of counting as
        // negative.
        if (c < 0x20 || c == 0x7f)
            throw host::UsageError("A setting or path contains a control character (such as a line break) and can't "
                                   "be written into the systemd unit.");
    }
}

// A value in double quotes, as systemd unquotes it: backslash escapes, "%" doubled (specifiers).
std::string quoted(std::string_view value, bool inExec) {
    std::string text = "\"";
    for (char c : value) {
        // For example, a"b% becomes "a\"b%%".
        if (c == '"' || c == '\\') text += '\\';
        if (c == '%') text += '%';
        // Exec lines expand $NAME; the value means the character itself.
        if (inExec && c == '$') text += '$';
        text += c;
    }
    return text + "\"";
}

std::string specifiersEscaped(std::string_view value) {
    std::string text;
    for (char c : value) {
        if (c == '%') text += '%';
        text += c;
    }
    return text;
}

fs::path wantsLink() {
    return MountService::unitFolder() / (wantedBy + ".wants") / MountService::unitName;
}

} // namespace

fs::path MountService::unitFolder() {
    return platform::files::configHome() / "systemd" / "user";
}

std::string MountService::execArgument(std::string_view argument) {
    refuseControlCharacters(argument);
    static constexpr std::string_view plain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+,:=@";
    // An empty argument has to be quoted, or it would vanish from the command line.
    if (!argument.empty() && argument.find_first_not_of(plain) == std::string_view::npos) return std::string(argument);
    return quoted(argument, true);
}

std::string MountService::unit(const fs::path& program, const fs::path& mountpoint, bool notify) {
    const auto zinth = execArgument(program.string());
    const auto dir = execArgument(mountpoint.string());
    std::string environment;
    for (const auto& setting : forwardedSettings()) {
        refuseControlCharacters(setting);
        environment += "Environment=" + quoted(setting, false) + "\n";
    }
    refuseControlCharacters(mountpoint.string());
    // The mark has to follow a line break, because installedMountpoint() searches for both
    // together. The "-" after ExecStartPre= lets the service start even when that command fails.
    return "# Written by `zinth setup`; `zinth setup --remove` takes it away.\n" + mountpointMark +
           mountpoint.string() +
           "\n"
           "[Unit]\n"
           "Description=Phone drives at " +
           specifiersEscaped(mountpoint.string()) +
           "\n"
           "\n"
           "[Service]\n"
           "Type=notify\n" +
           environment +
           // A mount left behind by a killed daemon is cleared first; a served one stays.
           "ExecStartPre=-" + zinth + " unmount " + dir + " --stale\n" + "ExecStart=" + zinth + " mount " + dir +
           " --foreground" + (notify ? " --notify" : "") + "\n" + "ExecStop=" + zinth + " unmount " + dir + "\n" +
           "Restart=on-failure\n"
           "RestartSec=10\n"
           "\n"
           "[Install]\n"
           "WantedBy=" +
           wantedBy + "\n";
}

bool MountService::install(const fs::path& program, const fs::path& mountpoint, bool notify) {
    // Built first, so a refused value throws before anything on disk changes. The old text is read
    // before it is overwritten; a first install has none and gives false.
    const auto text = unit(program, mountpoint, notify);
    const auto file = unitFile();
    const auto previous = platform::files::readFile(file);
    platform::files::createDirectories(unitFolder(), 0755);
    platform::files::writeAtomically(file, text, 0644);
    return previous && *previous != text;
}

std::optional<fs::path> MountService::installedMountpoint() {
    const auto text = platform::files::readFile(unitFile());
    if (!text) return std::nullopt;
    const auto start = text->find("\n" + mountpointMark);
    if (start == std::string::npos) return std::nullopt;
    // With the line break at 65 and a mark of 15 characters, the path starts at 81.
    const auto from = start + 1 + mountpointMark.size();
    const auto path = text->substr(from, text->find('\n', from) - from);
    if (path.empty() || path[0] != '/') return std::nullopt;
    return fs::path(path);
}

bool MountService::enabled() {
    std::error_code error;
    // Looks at the link itself, so one whose unit file is gone still counts.
    return fs::is_symlink(wantsLink(), error);
}

bool MountService::remove() {
    std::error_code error;
    if (enabled()) fs::remove(wantsLink(), error);
    // The result depends on the unit file alone, not on the link.
    return fs::remove(unitFile(), error);
}

} // namespace zinth::cli
