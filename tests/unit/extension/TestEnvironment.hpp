#pragma once
// A private world for one test: the application-support folder, the temporary folder and the app
// group all live in a fresh folder that is removed afterwards, and the environment is restored.

#include "tests/support/Scratch.hpp"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

namespace extensiontest {

class TestEnvironment {
  public:
    // No group: the process has no app group.
    explicit TestEnvironment(std::optional<std::string> group = "group.test.drives") {
        std::filesystem::create_directories(dir() / "tmp");
        environment_.set("XDG_DATA_HOME", (dir() / "data").string());
        environment_.set("TMPDIR", (dir() / "tmp").string());
        environment_.set("ZINTH_APP_GROUP", group.value_or(""));
    }

    const std::filesystem::path& dir() const { return folder_.path(); }
    std::filesystem::path dataHome() const { return dir() / "data"; }
    std::filesystem::path temporary() const { return dir() / "tmp"; }

    static mode_t mode(const std::filesystem::path& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return 0;
        return st.st_mode & 07777;
    }

  private:
    // Declared first, so the variables are put back before the folder goes.
    testsupport::ScratchFolder folder_;
    testsupport::SavedEnvironment environment_;
};

} // namespace extensiontest
