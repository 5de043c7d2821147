#include "host/cli/SchemeHandler.hpp"

#include "host/common/HostError.hpp"

#include "platform/Files.hpp"

#include <cstdlib>

namespace zinth::cli {

namespace {

const char* const forwardedSettings[] = {"ARVEX_BASE_URL", "ZINTH_APP_GROUP", "XDG_DATA_HOME", "XDG_STATE_HOME",
                                         "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "TMPDIR"};

} // namespace

std::filesystem::path SchemeHandler::applicationsFolder() {
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data && *data == '/') return std::filesystem::path(data) / "applications";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : "/") / ".local/share/applications";
}

std::string SchemeHandler::execArgument(std::string_view argument) {
    for (char c : argument) {
        if (c == '\n' || c == '\r' || c == '\0') {
            throw host::UsageError("A setting contains a line break and can't be written into the desktop entry.");
        }
    }
    static constexpr std::string_view reserved = " \t\"'\\><~|&;$*?#()`";
    std::string quoted;
    const bool needsQuotes = argument.empty() || argument.find_first_of(reserved) != std::string_view::npos;
    if (needsQuotes) quoted += '"';
    for (char c : argument) {
        if (needsQuotes && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
        quoted += c;
    }
    if (needsQuotes) quoted += '"';
    // Field codes start with "%", and the value as a whole is an escaped string.
    std::string escaped;
    for (char c : quoted) {
        if (c == '%')
            escaped += "%%";
        else if (c == '\\')
            escaped += "\\\\";
        else
            escaped += c;
    }
    return escaped;
}

std::string SchemeHandler::entry(const std::filesystem::path& program) {
    std::string exec;
    std::vector<std::string> settings;
    for (const char* name : forwardedSettings) {
        if (const char* value = std::getenv(name)) settings.push_back(std::string(name) + "=" + value);
    }
    if (!settings.empty()) {
        exec = "env";
        for (const auto& setting : settings)
            exec += " " + execArgument(setting);
        exec += " ";
    }
    exec += execArgument(program.string()) + " signin --callback %u";
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Zinth sign-in\n"
           "Comment=Finishes signing in to Arvex for Zinth phone drives\n"
           "Exec=" +
           exec +
           "\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "MimeType=" +
           std::string(mimeType) + ";\n";
}

std::filesystem::path SchemeHandler::install(const std::filesystem::path& program) {
    const auto folder = applicationsFolder();
    platform::files::createDirectories(folder, 0755);
    const auto file = folder / desktopID;
    platform::files::writeAtomically(file, entry(program), 0644);
    return file;
}

bool SchemeHandler::remove() {
    std::error_code ignored;
    return std::filesystem::remove(applicationsFolder() / desktopID, ignored);
}

} // namespace zinth::cli
