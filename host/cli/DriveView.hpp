#pragma once
// How a drive record is shown: as JSON for scripts and as one line for people.

#include "ArvexKit/PhoneDrive.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace zinth::cli {

class DriveView {
  public:
    static nlohmann::json json(const arvex::PhoneDrive& drive);
    // "pixel  Pixel  To Pixel, From Pixel, Recent Photos  (phone folder "Zinth")"
    static std::string line(const arvex::PhoneDrive& drive);
    // "To Pixel, From Pixel, Recent Photos", or "no folders".
    static std::string folders(const arvex::PhoneDrive& drive);
};

} // namespace zinth::cli
