#pragma once
// The file manager's bookmarks ($XDG_CONFIG_HOME/gtk-3.0/bookmarks): one "URI label" per line,
// shown in the sidebar. The mount folder is added once, under a label of ours, so that a
// removal takes away only our line, never one the user made.

#include <filesystem>
#include <string>

namespace zinth::cli {

class FileManagerBookmarks {
  public:
    static constexpr const char* label = "Phone drives";

    static std::filesystem::path file();
    // The file:// URI of a local folder, escaped as file managers escape it.
    static std::string uriFor(const std::filesystem::path& folder);
    // Adds `folder` unless a bookmark of it exists; true when it was added.
    static bool add(const std::filesystem::path& folder);
    // Removes our bookmark of `folder`; true when there was one.
    static bool remove(const std::filesystem::path& folder);
};

} // namespace zinth::cli
