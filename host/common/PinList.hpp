#pragma once
// Files and folders kept on this computer for use without the phone, as the user chose them:
// a drive id and a drive path each ("" is the whole drive), in $XDG_STATE_HOME/zinth/pins.json
// as {"pins": [{"drive", "path"}]}. Written whole and atomically; a damaged file reads as no pins.

#include <filesystem>
#include <string>
#include <vector>

namespace zinth::host {

class PinList {
  public:
    struct Pin {
        std::string drive;
        std::string path;
        bool operator==(const Pin&) const = default;
        bool operator<(const Pin& other) const {
            return drive != other.drive ? drive < other.drive : path < other.path;
        }
    };

    static std::filesystem::path defaultFile();

    static std::vector<Pin> load(const std::filesystem::path& file = defaultFile());
    static void save(const std::vector<Pin>& pins, const std::filesystem::path& file = defaultFile());
};

} // namespace zinth::host
