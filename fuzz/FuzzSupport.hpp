#pragma once
// What the fuzz targets share: the input as text, and a private folder for readers of files
// that the environment points at (made once per process; the fuzzing engine runs one input at
// a time).

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unistd.h>

namespace fuzzsupport {

inline std::string_view text(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// $TMPDIR/zinth-fuzz-XXXXXX, with XDG_DATA_HOME, XDG_STATE_HOME and TMPDIR below it.
inline const std::filesystem::path& scratch() {
    static const std::filesystem::path folder = [] {
        auto pattern = (std::filesystem::temp_directory_path() / "zinth-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        const std::filesystem::path made = pattern;
        for (const char* sub : {"data", "state", "tmp"})
            std::filesystem::create_directories(made / sub);
        ::setenv("XDG_DATA_HOME", (made / "data").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (made / "state").c_str(), 1);
        ::setenv("TMPDIR", (made / "tmp").c_str(), 1);
        ::setenv("ZINTH_APP_GROUP", "group.zinth.fuzz", 1);
        return made;
    }();
    return folder;
}

inline void writeFile(const std::filesystem::path& file, std::string_view bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

} // namespace fuzzsupport
