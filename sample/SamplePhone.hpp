#pragma once
// A sample phone for demos and tests: the drive's folders with a few files and real photos.
//
// Layout below the phone folder (the phone's disk):
//   <driveFolder>/Inbox/Welcome.txt
//   <driveFolder>/Inbox/Notes/Shopping list.txt
//   <driveFolder>/Outbox/Report.txt
//   <driveFolder>/Photos/IMG_0001.jpg ... IMG_0004.jpg   (colourful gradients, 640x480)
//   <driveFolder>/Photos/.thumbs/IMG_0001.jpg.jpg ...    (thumbnails, 160x120)
//   <driveFolder>/.camera/                               (where photo requests go)
// A drive whose folder is <driveFolder> shows these as its Inbox, Outbox and Photos.

#include <filesystem>
#include <string>
#include <vector>

namespace sample {

constexpr const char* defaultDriveFolder = "Zinth";

// Encodes width x height RGB pixels (3 bytes each, rows top to bottom) as a JPEG file's bytes.
// Throws std::invalid_argument for a size that does not match, std::runtime_error on failure.
std::string encodeJPEG(int width, int height, const std::vector<unsigned char>& rgb, int quality = 88);

// A colourful picture as a JPEG file's bytes; each seed gives a different one.
std::string samplePhoto(int width, int height, int seed);

// Fills `phone` with the sample layout; existing files of the same names are replaced.
// Throws std::filesystem::filesystem_error when the folder cannot be written.
void makeSamplePhone(const std::filesystem::path& phone, const std::string& driveFolder = defaultDriveFolder);

} // namespace sample
