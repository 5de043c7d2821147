#pragma once
// The desktop's handler for arvex: links: a .desktop entry under $XDG_DATA_HOME/applications
// that runs `zinth signin --callback %u`, so the browser's return from the sign-in page finishes
// the sign-in.
//
// The desktop starts the handler with its own environment, not the shell's, so the settings in
// effect at setup (ARVEX_BASE_URL, ZINTH_APP_GROUP, the XDG folders) are written into the Exec
// line through env(1); the handler then finds the sign-in that this shell started.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zinth::cli {

class SchemeHandler {
  public:
    static constexpr const char* desktopID = "zinth-arvex-handler.desktop";
    static constexpr const char* mimeType = "x-scheme-handler/arvex";

    // $XDG_DATA_HOME/applications ($HOME/.local/share/applications by default).
    static std::filesystem::path applicationsFolder();
    // The entry's text for running `program`. Throws host::UsageError when a value can't be
    // written into a desktop entry (a line break in it).
    static std::string entry(const std::filesystem::path& program);
    // Writes the entry; gives its path.
    static std::filesystem::path install(const std::filesystem::path& program);
    // Removes the entry; true when there was one.
    static bool remove();

    // One argument of an Exec line, quoted and escaped as desktop entries require.
    static std::string execArgument(std::string_view argument);
};

} // namespace zinth::cli
