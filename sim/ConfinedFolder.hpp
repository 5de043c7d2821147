#pragma once
// A folder that stands for a tree on a phone, and the one place where phone paths become local
// paths. Nothing it returns lies outside the folder: ".." is refused outright, and symbolic links
// are resolved before the containment check, so a link that leads out is refused too.
//
// The check and the later use of a path are separate system calls; a link swapped in between
// could still escape. That is acceptable for a loopback test double whose folders belong to the
// tester, and transfers re-resolve their path when the bytes move.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace arvexsim {

class ConfinedFolder {
  public:
    explicit ConfinedFolder(std::filesystem::path root) : root_(std::move(root)) {}

    // The components of a phone path: "/" and "" are the root, empty and "." components are
    // skipped. Throws ToolError (400) for "..", a NUL byte or an over-long path.
    static std::vector<std::string> components(std::string_view phonePath);
    // "/a/b" for the components a, b; "/" for none.
    static std::string absolute(const std::vector<std::string>& components);

    // The local path of a phone path. followLast = false leaves a final symbolic link itself
    // (for deleting the link, not its target). Throws ToolError: 403 "forbidden" when the path
    // leads out of the folder, 503 "storage_unavailable" when the folder itself is missing.
    std::filesystem::path resolve(std::string_view phonePath, bool followLast = true) const;

    // Whether a local path is the folder or inside it (after resolving links).
    bool contains(const std::filesystem::path& local) const;

    // The phone path ("/a/b") of a local path inside the folder.
    std::string phonePathOf(const std::filesystem::path& local) const;

    const std::filesystem::path& root() const { return root_; }

  private:
    std::filesystem::path canonicalRoot() const;

    std::filesystem::path root_;
};

} // namespace arvexsim
