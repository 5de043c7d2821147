/*
 * Turns a typed drive and path into a drive plus a path on it, and turns that back into text for
 * people. parse() finds the drive, then drivePath() checks the rest and swaps the title of the
 * first folder for the name the drive uses; displayPath() does the reverse. An empty path stands
 * for the root throughout. Malformed addresses and unknown drives throw UsageError, while an
 * unknown first folder throws CommandError with the not-found exit code.
 */
#include "host/cli/DriveAddress.hpp"
#include "host/cli/TerminalText.hpp"

#include "ArvexKit/FileName.hpp"

#include "host/cli/CommandError.hpp"
#include "host/common/HostError.hpp"

namespace zinth::cli {

namespace {

// Empty parts are kept, so "a//b" gives "a", "" and "b" and drivePath() can refuse it. There is at
// least one part even for empty text. The parts are views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text) {
    std::vector<std::string_view> parts;
    while (true) {
        const auto slash = text.find('/');
        parts.push_back(text.substr(0, slash));
        if (slash == std::string_view::npos) break;
        text.remove_prefix(slash + 1);
    }
    return parts;
}

std::string list(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) {
        if (!text.empty()) text += ", ";
        text += name;
    }
    return text;
}

// Ids are tried across all drives before names, so a drive's id beats another drive's equal name.
// The pointer refers into `drives` and is null when nothing matches.
const arvex::PhoneDrive* lookup(std::string_view idOrName, const std::vector<arvex::PhoneDrive>& drives) {
    for (const auto& drive : drives) {
        if (drive.id == idOrName) return &drive;
    }
    const arvex::PhoneDrive* found = nullptr;
    for (const auto& drive : drives) {
        if (drive.name != idOrName) continue;
        // Entries repeated with the same id count as one drive; only different ids make a name
        // ambiguous.
        if (found && found->id != drive.id) {
            throw host::UsageError("More than one drive is named \"" + std::string(idOrName) +
                                   "\"; use its id instead (see `zinth drives list`).");
        }
        if (!found) found = &drive;
    }
    return found;
}

} // namespace

arvex::PhoneDrive DriveAddress::findDrive(std::string_view idOrName, const std::vector<arvex::PhoneDrive>& drives) {
    if (const auto* drive = lookup(idOrName, drives)) return *drive;
    if (drives.empty()) {
        throw host::UsageError("There is no drive \"" + std::string(idOrName) +
                               "\": no drives are set up. Add one with `zinth drives add NODE`.");
    }
    std::vector<std::string> known;
    for (const auto& drive : drives)
        known.push_back(drive.id == drive.name ? drive.id : drive.id + " (" + drive.name + ")");
    throw host::UsageError("There is no drive \"" + std::string(idOrName) + "\". Drives: " + list(known) + ".");
}

DriveAddress DriveAddress::parse(std::string_view text, const std::vector<arvex::PhoneDrive>& drives) {
    // The whole text is tried first, so a drive with a colon in its name can be given without a
    // path.
    if (lookup(text, drives)) return DriveAddress(findDrive(text, drives), "");
    // Tries each colon from the left as the end of the drive. With a drive named "A:B" and none
    // called "A", "A:B:Inbox/x" fails at "A", matches at "A:B" and leaves "Inbox/x". Later colons
    // stay in the path.
    for (auto colon = text.find(':'); colon != std::string_view::npos; colon = text.find(':', colon + 1)) {
        if (const auto* drive = lookup(text.substr(0, colon), drives)) {
            return DriveAddress(*drive, drivePath(text.substr(colon + 1), *drive));
        }
    }
    // No prefix matched, so this findDrive() call throws, naming the text before the first colon.
    return DriveAddress(findDrive(text.substr(0, text.find(':')), drives), "");
}

std::string DriveAddress::drivePath(std::string_view text, const arvex::PhoneDrive& drive) {
    std::string_view path = text;
    // One slash at either end is accepted: "/Inbox/" means "Inbox", and "/" alone means the root.
    if (path.starts_with('/')) path.remove_prefix(1);
    if (path.ends_with('/')) path.remove_suffix(1);
    if (path.empty()) return "";

    auto parts = split(path);
    for (const auto part : parts) {
        if (part.empty() || part == "." || part == "..") {
            throw host::UsageError("The path \"" + std::string(text) +
                                   "\" has an empty, \".\" or \"..\" part. Write it from the drive's folders, "
                                   "like \"" +
                                   drive.title("Inbox") + "/report.pdf\".");
        }
    }

    const auto tops = drive.tops();
    std::string top;
    for (const auto& candidate : tops) {
        // The first part may be the folder's own name or its title. If "Inbox" is titled
        // "Eingang", then "Eingang/a.pdf" becomes "Inbox/a.pdf"; the parts after it stay as typed.
        if (parts[0] == candidate || parts[0] == drive.title(candidate)) top = candidate;
    }
    if (top.empty()) {
        std::vector<std::string> titles;
        for (const auto& candidate : tops)
            titles.push_back("\"" + drive.title(candidate) + "\"");
        throw CommandError(
            host::exitNotFound,
            "Drive " + drive.name + " has no folder \"" + std::string(parts[0]) + "\"" +
                (titles.empty() ? std::string("; it shows no folders.") : "; its folders are " + list(titles) + "."));
    }
    std::string result = top;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        result += '/';
        result += parts[i];
    }
    return result;
}

std::string DriveAddress::displayPath(const arvex::PhoneDrive& drive, std::string_view path) {
    if (path.empty()) return "/";
    const auto slash = path.find('/');
    // Without a slash, substr takes the whole path as the folder.
    std::string shown = drive.title(path.substr(0, slash));
    if (slash != std::string_view::npos) shown += path.substr(slash);
    // Cleaned after joining, so that the title and the rest are both covered.
    return TerminalText::clean(shown);
}

void DriveAddress::checkName(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
        throw host::UsageError("\"" + std::string(name) +
                               "\" can't be used as a name on the drive: it must not be "
                               "empty, \".\" or \"..\", or contain \"/\".");
    }
    // size() counts bytes, not letters: 128 times "é" is 256 bytes in UTF-8, too long for the 255
    // in the message.
    if (name.size() > arvex::FileName::maxBytes) {
        throw host::UsageError("That name is " + std::to_string(name.size()) +
                               " bytes long; a name on the drive can have at most 255. Choose a shorter one "
                               "with --name.");
    }
}

fileprovider::ItemIdentifier DriveAddress::identifier() const {
    // Below the root the path itself serves as the identifier.
    return path_.empty() ? fileprovider::rootContainer : path_;
}

// "Inbox/a" gives "Inbox", "Inbox" gives the root, and the root gives itself, so a loop going
// upwards must stop at the empty path.
DriveAddress DriveAddress::parent() const {
    const auto slash = path_.rfind('/');
    return DriveAddress(drive_, slash == std::string::npos ? std::string() : path_.substr(0, slash));
}

// The last part of the path; empty for the root.
std::string DriveAddress::name() const {
    const auto slash = path_.rfind('/');
    return slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

std::string DriveAddress::describe() const {
    return TerminalText::clean(drive_.name) + ":" + display();
}

} // namespace zinth::cli
