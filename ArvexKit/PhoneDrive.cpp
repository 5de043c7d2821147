/*
 * Answers from one drive record which top-level folders a phone offers, how they are titled, and
 * which paths are shown or may be changed. The folder names are defined once and compared exactly,
 * so the rules cannot disagree on spelling. canChange only picks out the writable folders and
 * leaves flags and hidden components to shows.
 */
#include "ArvexKit/PhoneDrive.hpp"

#include <algorithm>
#include <functional>

namespace arvex {

namespace {

constexpr std::string_view inbox = "Inbox", outbox = "Outbox", photosTop = "Photos";

} // namespace

PhoneDrive::PhoneDrive(std::string id, std::string name, std::string device, std::string folder, bool files,
                       bool photos)
    : id(std::move(id)), name(std::move(name)), device(std::move(device)), folder(std::move(folder)), files(files),
      photos(photos) {}

std::vector<std::string> PhoneDrive::tops() const {
    std::vector<std::string> result;
    if (files) {
        result.emplace_back(inbox);
        result.emplace_back(outbox);
    }
    if (photos) result.emplace_back(photosTop);
    return result;
}

std::string PhoneDrive::title(std::string_view top) const {
    if (top == inbox) return "To " + device;
    if (top == outbox) return "From " + device;
    if (top == photosTop) return "Recent Photos";
    return std::string(top);
}

bool PhoneDrive::shows(std::string_view path) const {
    // Asked of every entry of a listing: walks the components without collecting them.
    bool first = true;
    // Without a further slash, end is clamped to the size, so start becomes size + 1 and the loop
    // ends. "/Inbox//a" yields "", "Inbox", "", "a".
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = std::min(path.find('/', start), path.size());
        const auto part = path.substr(start, end - start);
        start = end + 1;
        if (part.empty()) continue;
        if (part.front() == '.') return false;
        if (first && !((files && (part == inbox || part == outbox)) || (photos && part == photosTop))) return false;
        first = false;
    }
    // Still unset when no component was found, so the root itself ("" or "/") counts as not shown.
    return !first;
}

bool PhoneDrive::canChange(std::string_view path) const {
    const auto start = path.find_first_not_of('/');
    if (start == std::string_view::npos) return false;
    // With no later slash the length is npos - start, which substr cuts to the rest of the path.
    const auto top = path.substr(start, path.find('/', start) - start);
    if (top != inbox && top != outbox) return false;
    // Rejects "Inbox/.x", and Inbox itself when `files` is off.
    return shows(path);
}

} // namespace arvex

std::size_t std::hash<arvex::PhoneDrive>::operator()(const arvex::PhoneDrive& drive) const noexcept {
    std::size_t seed = 0;
    // Each step mixes in the seed so far, so the order of the fields matters.
    auto combine = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    combine(std::hash<std::string>{}(drive.id));
    combine(std::hash<std::string>{}(drive.name));
    combine(std::hash<std::string>{}(drive.device));
    combine(std::hash<std::string>{}(drive.folder));
    combine(std::hash<bool>{}(drive.files));
    combine(std::hash<bool>{}(drive.photos));
    return seed;
}
