/*
 * Builds two views of one drive record: a JSON object for scripts and a single text line for
 * people. The line embeds the folder list as titles, while JSON pairs each folder's name with its
 * title, so a script can match on either.
 */
#include "host/cli/DriveView.hpp"

#include "ArvexKit/PhoneDrives.hpp"

namespace zinth::cli {

nlohmann::json DriveView::json(const arvex::PhoneDrive& drive) {
    auto tops = nlohmann::json::array();
    for (const auto& top : drive.tops())
        tops.push_back({{"name", top}, {"title", drive.title(top)}});
    nlohmann::json object = {{"id", drive.id},
                             {"name", drive.name},
                             {"device", drive.device},
                             {"folder", drive.folder},
                             {"files", drive.files},
                             {"photos", drive.photos},
                             {"tops", tops}};
    // A drive without a fixture folder still gets the key, set to null, so the object has the same
    // keys for every drive.
    const auto demo = arvex::PhoneDrives::fixtureFolder(drive.id);
    object["demonstration_folder"] = demo ? nlohmann::json(demo->string()) : nlohmann::json(nullptr);
    return object;
}

std::string DriveView::folders(const arvex::PhoneDrive& drive) {
    std::string text;
    for (const auto& top : drive.tops()) {
        if (!text.empty()) text += ", ";
        text += drive.title(top);
    }
    return text.empty() ? "no folders" : text;
}

std::string DriveView::line(const arvex::PhoneDrive& drive) {
    std::string text = drive.id;
    // The name appears only when it differs from the id, so a drive called "pixel" with the id
    // "pixel" isn't shown twice.
    if (drive.name != drive.id) text += "  \"" + drive.name + "\"";
    text += "  " + folders(drive) + "  (phone folder \"" + drive.folder + "\")";
    return text;
}

} // namespace zinth::cli
