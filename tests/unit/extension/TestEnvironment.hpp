#pragma once
// A private world for one test: the application-support folder, the temporary folder and the app
// group all live in a fresh folder that is removed afterwards, and the environment is restored.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

namespace zinth::testing {

class TestEnvironment {
public:
    // No group: the process has no app group.
    explicit TestEnvironment(std::optional<std::string> group = "group.test.drives") {
        std::string pattern = (std::filesystem::temp_directory_path() / "zinth-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        std::filesystem::create_directories(dir_ / "tmp");
        set("XDG_DATA_HOME", (dir_ / "data").string());
        set("TMPDIR", (dir_ / "tmp").string());
        set("ZINTH_APP_GROUP", group.value_or(""));
    }
    ~TestEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    TestEnvironment(const TestEnvironment&) = delete;
    TestEnvironment& operator=(const TestEnvironment&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path dataHome() const { return dir_ / "data"; }
    std::filesystem::path temporary() const { return dir_ / "tmp"; }

    static mode_t mode(const std::filesystem::path& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return 0;
        return st.st_mode & 07777;
    }

private:
    void set(const std::string& name, const std::string& value) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        ::setenv(name.c_str(), value.c_str(), 1);
    }

    std::filesystem::path dir_;
    std::map<std::string, std::optional<std::string>> saved_;
};

} // namespace zinth::testing
