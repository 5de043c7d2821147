#pragma once
// What `zinth setup` made that was not there before it: files and folders of the desktop's own
// (the bookmarks file, mimeapps.list, systemd/user, ...) that setup's writes brought into being.
// `zinth setup --remove` takes away those of them that are empty once its entries are out, and
// leaves everything the user had before untouched, empty or not.
//
// Kept in $XDG_STATE_HOME/zinth/setup.json; a setup run again adds to it.

#include <filesystem>
#include <vector>

namespace zinth::cli {

class SetupRecord {
  public:
    SetupRecord(); // in the state directory
    explicit SetupRecord(std::filesystem::path file);

    // Those of `paths` that don't exist; asked before setup writes anything.
    static std::vector<std::filesystem::path> missing(const std::vector<std::filesystem::path>& paths);
    // Records those of `paths` that exist now.
    void add(const std::vector<std::filesystem::path>& paths) const;
    // Removes every recorded path that is empty now: a folder with nothing in it, a file with
    // nothing but blank lines and group headers ("[Default Applications]"). Deepest first, so a
    // folder emptied by it goes too; then the record itself. The paths removed.
    std::vector<std::filesystem::path> removeEmpty() const;

    const std::filesystem::path& file() const { return file_; }

  private:
    std::vector<std::filesystem::path> recorded() const;

    std::filesystem::path file_;
};

} // namespace zinth::cli
