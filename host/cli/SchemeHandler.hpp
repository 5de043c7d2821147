#pragma once
// The desktop's handler for arvex: links: a .desktop entry under $XDG_DATA_HOME/applications
// that runs `zinth signin --callback %u`, so the browser's return from the sign-in page finishes
// the sign-in.
//
// The desktop starts the handler with its own environment, not the shell's, so the settings in
// effect at setup (ARVEX_BASE_URL, ZINTH_APP_GROUP, the XDG folders) are written into the Exec
// line through env(1); the handler then finds the sign-in that this shell started.
//
// Setup makes the entry the default for arvex: links (xdg-mime writes that into
// $XDG_CONFIG_HOME/mimeapps.list). Another program that was the default before is named in the
// entry (X-Zinth-Replaced-Default), so taking the entry away gives the links back to it; a
// choice the user made after setup is left alone.

#include <filesystem>
#include <optional>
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
    // The entry's text for running `program`; `replaced` names the default it displaced. Throws
    // host::UsageError when a value can't be written into a desktop entry (a line break in it).
    static std::string entry(const std::filesystem::path& program,
                             const std::optional<std::string>& replaced = std::nullopt);
    // Writes the entry; gives its path.
    static std::filesystem::path install(const std::filesystem::path& program,
                                         const std::optional<std::string>& replaced = std::nullopt);
    // Removes the entry; true when there was one.
    static bool remove();

    // Where the desktop keeps the user's default applications.
    static std::filesystem::path associationsFile();
    // The desktop ID that opens arvex: links now (the user's own choice); none when unset.
    static std::optional<std::string> currentDefault();
    // The default an installed entry displaced; none when there is no entry or it displaced none.
    static std::optional<std::string> replacedDefault();
    // Takes this entry out of the user's associations for arvex: links and makes `replaced` the
    // default again when this entry was it. True when the file changed. Throws std::system_error
    // when it can't be written.
    static bool unregister(const std::optional<std::string>& replaced);

    // One argument of an Exec line, quoted and escaped as desktop entries require.
    static std::string execArgument(std::string_view argument);
};

} // namespace zinth::cli
