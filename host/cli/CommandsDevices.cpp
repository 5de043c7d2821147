// The user's devices: `zinth whoami`, `zinth devices`, `zinth features`, `zinth photo`.
//
// With demonstration mode on, whoami and devices answer from the kit's demonstration data and
// nothing goes to Arvex; features and photo change or ask a real phone, so they refuse.
//
// A photo is precious once taken: the phone deletes its copy as soon as we have fetched it. So
// the destination is checked before anyone is asked to press the shutter, and a file that
// appears at the destination meanwhile makes the photo land under the next free name instead
// of being replaced or dropped.

#include "host/cli/CommandError.hpp"
#include "host/cli/CommandSupport.hpp"
#include "host/cli/Context.hpp"
#include "host/cli/Countdown.hpp"
#include "host/cli/DeviceView.hpp"
#include "host/cli/LocalDestination.hpp"
#include "host/cli/TerminalText.hpp"

#include "host/common/TemporaryFile.hpp"

#include "ArvexKit/Fixtures.hpp"
#include "ArvexKit/Node.hpp"
#include "ArvexKit/PhoneDrives.hpp"
#include "ArvexKit/PhoneFeature.hpp"
#include "ArvexKit/Router.hpp"
#include "ArvexKit/RouterError.hpp"
#include "ArvexKit/Whoami.hpp"
#include "extension/FileProviderExtension.hpp"
#include "platform/FileDescriptor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <ostream>

namespace zinth::cli {

namespace {

namespace fs = std::filesystem;
using arvex::Node;
using arvex::PhoneFeature;
using arvex::Router;
using arvex::RouterError;

// The phone folder `zinth drives add` gives a drive, and the phone's app uses, unless told
// otherwise.
constexpr const char* defaultPhoneFolder = "Zinth";
constexpr double defaultPhotoTimeout = 60;
// photo() checks against this and prints it cast to int, so it should stay a whole number of
// seconds for the message to be exact.
constexpr double longestPhotoTimeout = 3600;
// How long a finished `zinth photo` waits for the tidying up on the phone before it exits.
constexpr std::chrono::seconds cleanUpLimit{5};

// "photos, camera and files"
std::string knownFeatures(const std::string& lastJoin = " and ") {
    std::string text;
    const auto& all = PhoneFeature::allCases();
    for (std::size_t i = 0; i < all.size(); ++i) {
        // The last separator goes only before the last id: for a, b and c, i = 1 gives ", " and i
        // = 2 gives lastJoin, which makes "a, b and c". A single id gets no separator.
        if (i > 0) text += i + 1 == all.size() ? lastJoin : ", ";
        text += all[i].id();
    }
    return text;
}

// Asks the service for the account's devices, under the context's stop signal so that the wait can
// be cancelled. No list is kept here between calls; features() calls this a second time to read
// back its own change.
std::vector<Node> liveNodes(Context& context) {
    auto client = router();
    return runCancellable(context.stop(), [&] { return client->nodes(); });
}

// A device by its id, or else by its name as sent or as shown, when that names only one.
Node findNode(const std::vector<Node>& nodes, const std::string& which) {
    // An id match wins before any name is looked at, so a device whose name happens to equal
    // another device's id can't be picked in its place.
    for (const auto& node : nodes) {
        if (node.id == which) return node;
    }
    // Points into nodes, which stays unchanged until the end of the function. The test below joins
    // both names with "or", so a device that matches by both is counted once.
    std::vector<const Node*> named;
    for (const auto& node : nodes) {
        if (node.name == which || node.displayName() == which) named.push_back(&node);
    }
    // Returns a copy, which lets callers pass a list that lives only for the call, as in
    // findNode(liveNodes(context), ...).
    if (named.size() == 1) return *named.front();
    // A shared name is refused rather than settled by order: with two devices called "Pixel",
    // taking the first could change or ask the wrong phone. The message lists the ids, which are
    // what the user can type instead.
    if (named.size() > 1) {
        std::string ids;
        for (const auto* node : named)
            ids += (ids.empty() ? "" : ", ") + TerminalText::clean(node->id);
        throw host::UsageError("\"" + which + "\" names " + std::to_string(named.size()) +
                               " devices; give one of their ids instead: " + ids + ".");
    }
    throw CommandError(host::exitNotFound, "There's no device \"" + which +
                                               "\" on your Arvex account. "
                                               "See your devices and their ids with `zinth devices`.");
}

// The service says no when the user may not change a device.
[[noreturn]] void rethrowRefusal(const RouterError& error) {
    // Both the kind and the code must match; a refusal for another reason goes on unchanged
    // through the throw below.
    if (error.kind == RouterError::Kind::refused && error.code == "forbidden") {
        throw CommandError(host::exitRefused, TerminalText::clean(error.message) +
                                                  " Ask the device's owner, or an admin of its organisation.");
    }
    // Throws again the exception being handled, with its type intact. So this function may be
    // called only from inside a catch block; with no exception in flight, a bare throw ends the
    // program.
    throw;
}

// ---- whoami -----------------------------------------------------------------------------------

// The demonstration user: the owner of the demonstration devices, in an organisation of their own.
arvex::Whoami demonstrationUser() {
    arvex::Whoami user{arvex::Fixtures::userID};
    // The email comes from the first sample device that this user owns and that gives one. If
    // there is none, it stays unset and whoami shows the user id alone.
    for (const auto& node : arvex::Fixtures::nodes()) {
        if (node.owner && node.owner->id == user.userId && node.owner->email) {
            user.email = node.owner->email;
            break;
        }
    }
    user.orgs = std::vector<arvex::Whoami::Org>{{arvex::Fixtures::userID, "You"}};
    return user;
}

// Gets the user from the sample data or from Arvex, then builds the JSON and the text from that
// one value, so both forms tell the same. The demonstration field in the JSON lets a script know
// which source it was.
int whoami(Context& context) {
    const bool demo = arvex::PhoneDrives::fixture();
    arvex::Whoami user;
    if (demo) {
        user = demonstrationUser();
    } else {
        auto client = router();
        user = runCancellable(context.stop(), [&] { return client->whoami(); });
    }
    // A reply without an organisation list is treated like one with an empty list: the JSON has []
    // and the text says "No organisations."
    const auto orgs = user.orgs.value_or(std::vector<arvex::Whoami::Org>{});
    auto orgList = nlohmann::json::array();
    for (const auto& org : orgs) {
        orgList.push_back({{"id", org.id},
                           {"name", org.name ? nlohmann::json(*org.name) : nlohmann::json(nullptr)},
                           {"role", org.role ? nlohmann::json(*org.role) : nlohmann::json(nullptr)}});
    }
    nlohmann::json data = {{"user_id", user.userId},
                           {"email", user.email ? nlohmann::json(*user.email) : nlohmann::json(nullptr)},
                           {"orgs", orgList},
                           {"demonstration", demo}};
    // The lines pass each text from the account through TerminalText::clean, as they may reach a
    // terminal; the JSON above carries the same texts as they were sent.
    context.output.result(data, [&](std::ostream& out) {
        out << (demo ? "Demonstration user " : "Signed in to Arvex as ");
        const auto id = TerminalText::clean(user.userId);
        out << (user.email ? TerminalText::clean(*user.email) + " (user " + id + ")" : "user " + id) << ".\n";
        if (orgs.empty()) {
            out << "No organisations.\n";
            return;
        }
        out << (orgs.size() == 1 ? "Organisation:\n" : "Organisations:\n");
        for (const auto& org : orgs) {
            // Without a name the id takes its place, and the next line then leaves out the
            // bracketed id so that it isn't printed twice.
            out << "  " << TerminalText::clean(org.name.value_or(org.id));
            if (org.name) out << " (" << TerminalText::clean(org.id) << ")";
            if (org.role && !org.role->empty()) out << ", " << TerminalText::clean(*org.role);
            out << "\n";
        }
    });
    if (demo) context.output.note("Demonstration mode is on; `zinth demo off` shows who is signed in to Arvex.");
    return host::exitOK;
}

// ---- devices ----------------------------------------------------------------------------------

int devices(Context& context) {
    const bool demo = arvex::PhoneDrives::fixture();
    // Only the chosen side is evaluated, so in demonstration mode liveNodes isn't called and no
    // request goes out.
    const auto nodes = demo ? arvex::Fixtures::nodes() : liveNodes(context);
    auto data = nlohmann::json::array();
    for (const auto& node : nodes)
        data.push_back(DeviceView::json(node));
    context.output.result(data, [&](std::ostream& out) {
        for (const auto& node : nodes)
            out << DeviceView::line(node) << "\n";
    });
    if (demo) {
        // No sample devices points at a setup problem and gets a warning, while an account without
        // devices is an ordinary state and gets a note. Both still end with exitOK, and the JSON
        // is an empty array.
        if (nodes.empty()) {
            context.output.warning("Demonstration mode is on, but the demonstration devices weren't found. "
                                   "Point ZINTH_RESOURCE_DIR at the kit's resources folder.");
        } else {
            context.output.note("Demonstration mode is on: these are sample devices. `zinth demo off` shows yours.");
        }
    } else if (nodes.empty()) {
        context.output.note("There are no devices on your Arvex account yet. Sign in to the Arvex app on a phone "
                            "with the same account, and it shows here.");
    }
    return host::exitOK;
}

// ---- features ---------------------------------------------------------------------------------

struct FeatureOptions {
    std::string node;
    // Empty means show the features; otherwise features() accepts only "publish" or "unpublish".
    std::string action;
    std::string feature;
};

// The JSON that showing and changing features share. Each known feature gets true or false under
// its id, so one without a service is listed as false and not left out.
nlohmann::json featureState(const Node& node) {
    auto published = nlohmann::json::object();
    for (const auto& feature : PhoneFeature::allCases())
        published[feature.id()] = node.service(feature).has_value();
    return {{"node", node.id}, {"name", node.displayName()}, {"published", published}};
}

int showFeatures(Context& context, const Node& node) {
    context.output.result(featureState(node), [&](std::ostream& out) {
        for (const auto& feature : PhoneFeature::allCases()) {
            out << feature.id() << "\t" << (node.service(feature) ? "published" : "not published") << "\t("
                << feature.serviceTitle() << ")\n";
        }
    });
    return host::exitOK;
}

// Checks the words first, so a mistyped action or feature costs no request. Without an action it
// shows the device's features; with one it finds the device, sends a request only where the state
// differs from the wish, and then reads the list again for the report.
int features(Context& context, const FeatureOptions& options) {
    // Arguments are taken by position, so `zinth features pixel camera` arrives here with "camera"
    // as the action, and this message shows the right form.
    if (!options.action.empty() && options.action != "publish" && options.action != "unpublish") {
        throw host::UsageError("\"" + options.action +
                               "\" isn't something to do with a feature: use publish or "
                               "unpublish, e.g. `zinth features " +
                               options.node + " publish camera`.");
    }
    if (!options.action.empty() && options.feature.empty()) {
        throw host::UsageError("Name the feature to " + options.action + ": " + knownFeatures(" or ") + ".");
    }
    std::optional<PhoneFeature> feature;
    if (!options.feature.empty()) {
        feature = PhoneFeature::fromRawValue(options.feature);
        if (!feature) {
            throw host::UsageError("\"" + options.feature + "\" isn't a phone feature. The features are " +
                                   knownFeatures() + ".");
        }
    }

    if (options.action.empty()) {
        const bool demo = arvex::PhoneDrives::fixture();
        const auto node = findNode(demo ? arvex::Fixtures::nodes() : liveNodes(context), options.node);
        return showFeatures(context, node);
    }
    // Placed after the branch that only shows, so the sample devices can still be looked at in
    // demonstration mode while a change is refused before a router is asked for.
    refuseInDemonstration("changing a phone's features");

    auto client = router();
    const auto node = findNode(liveNodes(context), options.node);
    const bool publish = options.action == "publish";
    bool changed = false;
    try {
        // Skipped when the device already has a service for the feature, so repeating the command
        // doesn't ask for a second one; changed then stays false.
        if (publish && !node.service(*feature)) {
            runCancellable(context.stop(), [&] { client->publish(*feature, node.id); });
            changed = true;
        }
        if (!publish) {
            // A device may list more than one service for a feature. Each is removed by its own
            // id, and when there are none the loop does nothing and changed stays false.
            for (const auto& service : node.servicesFor(*feature)) {
                runCancellable(context.stop(), [&] { client->unpublish(service.id); });
                changed = true;
            }
        }
    } catch (const RouterError& error) {
        rethrowRefusal(error);
    }

    // Read back, so what is reported is what Arvex now lists.
    const auto after = changed ? findNode(liveNodes(context), node.id) : node;
    // Taken from the list read after the change, not from what was asked for; the comparison
    // further down depends on that difference.
    const bool published = after.service(*feature).has_value();
    auto data = featureState(after);
    data["feature"] = feature->id();
    data["changed"] = changed;
    context.output.result(data, [&](std::ostream& out) {
        const std::string name = DeviceView::name(after);
        if (!changed) {
            out << name << (publish ? " already publishes " : " doesn't publish ") << feature->id()
                << "; nothing to do.\n";
        } else {
            out << (publish ? "Published " : "Unpublished ") << feature->id() << (publish ? " on " : " from ") << name
                << ".\n";
        }
    });
    // A warning and not a failure: the request itself raised no error, only the list read
    // afterwards disagrees. The exit code stays exitOK, and the JSON shows the state as listed.
    if (published != publish) {
        context.output.warning("Arvex accepted the change but doesn't list it yet; check with `zinth features " +
                               TerminalText::clean(node.id) + "`.");
    }
    if (publish && !after.isPhone()) {
        context.output.note(DeviceView::name(after) + " isn't a phone, so nothing may answer at " + feature->target() +
                            ".");
    }
    return host::exitOK;
}

// ---- photo ------------------------------------------------------------------------------------

struct PhotoOptions {
    std::string node;
    // Empty means no choice was made, and phoneFolder() picks one once the device is known.
    std::string folder;
    double timeout = defaultPhotoTimeout;
    // Empty means a name from defaultPhotoName() in the current folder; an existing folder gets
    // such a name inside it.
    std::string output;
    bool force = false;
};

// The bytes are taken as unsigned on purpose. Where char is signed, the UTF-8 bytes of "é" (0xC3
// 0xA9) would be negative, count as below 0x20 and make an ordinary folder name be refused.
bool hasControlCharacters(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// A folder on the phone's disk, without trailing "/"; it must stay where it says.
std::string checkedPhoneFolder(std::string folder) {
    // Stops at one character, so "Zinth//" becomes "Zinth" while "///" becomes "/" and is caught
    // by the next check instead of turning into an empty text.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    if (folder.empty() || folder == "/" || hasControlCharacters(folder)) {
        throw host::UsageError("--folder must name a folder on the phone, such as \"Zinth\".");
    }
    // Compares whole parts between slashes: "a/../b" is refused at its second part, while "a..b"
    // is an ordinary name and passes.
    std::string_view rest = folder;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        if (rest.substr(0, slash) == "..") throw host::UsageError("--folder must not contain \"..\".");
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return folder;
}

// The drive folder of the phone's drive when there is one, else the usual one.
std::string phoneFolder(const std::string& node) {
    // Drives are matched by id alone, so the caller passes the id of the device it found and not
    // the text the user typed, which may be a name.
    for (const auto& drive : arvex::PhoneDrives::load()) {
        if (drive.id == node) return drive.folder;
    }
    return defaultPhoneFolder;
}

// "pixel-20240501-120000.jpg": only letters, digits and "-", whatever the device is called.
std::string defaultPhotoName(const Node& node) {
    // Each fallback is used only when the one before it leaves nothing, so the file name never
    // starts with the "-" of the time stamp.
    auto stem = Node::dnsName(node.name);
    if (stem.empty()) stem = Node::dnsName(node.id);
    if (stem.empty()) stem = "photo";
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char stamp[32] = "";
    // The format brings its own leading "-" and takes 16 characters for a four-digit year, well
    // within the 32. If the local time can't be worked out, stamp stays empty and the name is just
    // the stem with ".jpg".
    if (::localtime_r(&now, &local)) std::strftime(stamp, sizeof stamp, "-%Y%m%d-%H%M%S", &local);
    return stem + stamp + ".jpg";
}

// "photo.jpg", "photo 2.jpg", "photo 3.jpg", ...
fs::path variant(const fs::path& destination, int number) {
    if (number == 1) return destination;
    // Only the last extension is set apart: "desk.jpg" with 2 gives "desk 2.jpg", "desk" gives
    // "desk 2", and "desk.tar.gz" gives "desk.tar 2.gz".
    auto name = destination.stem().string() + " " + std::to_string(number) + destination.extension().string();
    return destination.parent_path() / name;
}

// Moves the file to `to` unless something is there already; false when something is.
bool moveWithoutReplacing(const fs::path& from, const fs::path& to) {
    // The kernel checks the name and moves the file in one step, so a file that another program
    // creates at the last moment is found and not replaced.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    // These two codes can mean that the flag or the call isn't supported, which the fallbacks
    // below deal with. Others, such as a full disk or a missing permission, are thrown for
    // savePhoto to report.
    if (errno != EINVAL && errno != ENOSYS) {
        throw fs::filesystem_error("can't save the photo", from, to, std::error_code(errno, std::generic_category()));
    }
    // A file system without the flag: a hard link fails just as atomically when the name is taken.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return true;
    }
    if (errno == EEXIST) return false;
    // Reached when the hard link failed for a reason other than a taken name, for instance on a
    // file system without hard links. symlink_status looks at the entry itself, so a link that
    // leads nowhere still counts as something that is there.
    std::error_code error;
    if (fs::exists(fs::symlink_status(to, error))) return false;
    fs::rename(from, to);
    return true;
}

// Puts the photo at `destination` (replacing only with `force`); gives where it went.
fs::path savePhoto(host::TemporaryFile photo, const fs::path& destination, bool force) {
    // A bare "desk.jpg" has an empty parent path; "." stands for it, so the messages below have a
    // folder to name.
    const auto folder = destination.parent_path().empty() ? fs::path(".") : destination.parent_path();
    // First next to the destination under a hidden name, so the last step is a rename.
    auto pattern = (folder / ".zinth-photo-XXXXXX").string();
    // mkstemp creates the file and writes the final name into pattern, which staged takes over
    // below. Only the name is needed, so the descriptor isn't kept.
    if (!platform::FileDescriptor(::mkstemp(pattern.data()))) {
        // release() gives up the temporary file so that the photo stays on disk, since the phone
        // may no longer have a copy; the message tells the user where it is. The later failures do
        // the same with staged.
        throw CommandError(host::exitFailure, "The photo couldn't be saved in " + folder.string() + " (" +
                                                  std::strerror(errno) + "). It is kept at " +
                                                  photo.release().string() + ".");
    }
    host::TemporaryFile staged{fs::path(pattern)};
    photo.moveTo(staged.path());
    // Done after the move, as the file at this path may be a different one by then. mkstemp itself
    // makes a file that only its owner can read and write.
    LocalDestination::applyUmask(staged.path());

    try {
        // rename puts the photo in place of an old file in one step, so the old file is still
        // whole if it fails. staged is released only after success; until then the catch below
        // needs its path.
        if (force) {
            fs::rename(staged.path(), destination);
            staged.release();
            return destination;
        }
        // Tries the plain name, then "desk 2.jpg" up to "desk 1000.jpg". A name taken between two
        // tries only moves the search on, and the bound keeps it from running without end.
        for (int number = 1; number <= 1000; ++number) {
            const auto candidate = variant(destination, number);
            if (moveWithoutReplacing(staged.path(), candidate)) {
                staged.release();
                return candidate;
            }
        }
    } catch (const fs::filesystem_error& error) {
        throw CommandError(host::exitFailure, "The photo couldn't be saved as " + destination.string() + " (" +
                                                  error.code().message() + "). It is kept at " +
                                                  staged.release().string() + ".");
    }
    throw CommandError(host::exitFailure, "No free name was found for the photo next to " + destination.string() +
                                              ". It is kept at " + staged.release().string() + ".");
}

// Before the process ends, the tidying up the capture left running on the phone gets a moment.
class CleanUpWait {
  public:
    explicit CleanUpWait(const Output& output) : output_(output) {}
    ~CleanUpWait() {
        // Destructors are noexcept by default, and this one may run while a RouterError is already
        // on its way, so an exception that got out would end the program and hide the real error.
        try {
            if (!Router::waitForCaptureCleanUps(cleanUpLimit)) {
                output_.warning("Tidying up the phone's camera folder didn't finish; a leftover request may stay "
                                "there until the next photo.");
            }
        } catch (...) {
        }
    }
    // A copy would wait and warn a second time.
    CleanUpWait(const CleanUpWait&) = delete;
    CleanUpWait& operator=(const CleanUpWait&) = delete;

  private:
    // Must outlive this object, because the destructor may still write a warning through it.
    const Output& output_;
};

// Does everything that can fail early before it bothers a person: the options, a named
// destination, the mode, the device and the final destination come before the request. The fetched
// file is then owned by a TemporaryFile and handed to savePhoto, which may choose a free name
// close to the one asked for.
int photo(Context& context, const PhotoOptions& options) {
    // isfinite is needed for "nan", which is neither <= 0 nor > 3600 and would pass the other two
    // tests.
    if (!std::isfinite(options.timeout) || options.timeout <= 0 || options.timeout > longestPhotoTimeout) {
        throw host::UsageError("--timeout is a number of seconds above 0 and at most " +
                               std::to_string(static_cast<int>(longestPhotoTimeout)) + ".");
    }
    // Checked now, though it is used much later, so that a bad --folder is reported before any
    // request. Without one the choice has to wait for the device.
    const auto chosenFolder =
        options.folder.empty() ? std::nullopt : std::optional<std::string>(checkedPhoneFolder(options.folder));
    if (!options.output.empty()) {
        std::error_code error;
        // A named file can be checked straight away. For a folder the file name depends on the
        // device, so its check comes after the device is found.
        if (!fs::is_directory(options.output, error)) LocalDestination::check(options.output, options.force);
    }
    refuseInDemonstration("taking a photo");

    auto client = router();
    const auto node = findNode(liveNodes(context), options.node);
    if (!node.isOnline()) {
        throw CommandError(host::exitUnreachable, DeviceView::name(node) + " is " + DeviceView::presence(node) +
                                                      ". Try again when it is online.");
    }
    fs::path destination = options.output.empty() ? fs::path(defaultPhotoName(node)) : fs::path(options.output);
    {
        std::error_code error;
        // For `-o Pictures`, where Pictures is a folder, the result is a path such as
        // "Pictures/pixel-<time>.jpg".
        if (fs::is_directory(destination, error)) destination /= defaultPhotoName(node);
    }
    // The first check that sees the complete path in all cases. For a named file it is a second
    // look, as finding the device took time.
    LocalDestination::check(destination, options.force);
    const auto folder = chosenFolder ? *chosenFolder : phoneFolder(node.id);

    fs::path taken;
    {
        // Declared before the countdown, so it is destroyed after it: the countdown ends first,
        // then the wait for the tidying up begins. This happens on success and also when takePhoto
        // throws, and before the photo is saved.
        CleanUpWait cleanUps(context.output);
        context.output.note("Asked " + DeviceView::name(node) +
                            " for a photo. Someone holding it taps the Arvex notice, "
                            "then presses the shutter.");
        Countdown countdown(context.output, "Waiting for the photo", std::chrono::duration<double>(options.timeout));
        try {
            taken = runCancellable(context.stop(), [&] {
                return client->takePhoto(node.id, folder, std::chrono::duration<double>(options.timeout));
            });
        } catch (const RouterError& error) {
            if (error.code == "camera_timeout") {
                throw CommandError(host::exitFailure, error.message + " Try again, with a longer --timeout if it "
                                                                      "needs more time.");
            }
            // The test below compares the whole sentence, curly apostrophe included. If the kit's
            // wording changes, this text has to follow, or the user reads that the phone didn't
            // take the photo twice in one message.
            if (error.code == "camera_refused") {
                // The kit's own sentence when the phone gave no reason; the phone's reason otherwise.
                const bool noReason = error.message == "The phone didn’t take the photo.";
                // The reason is the phone's own text.
                throw CommandError(host::exitRefused, noReason ? error.message
                                                               : DeviceView::name(node) + " didn't take the photo: " +
                                                                     TerminalText::clean(error.message));
            }
            // Other errors go on as they are, with their own code and message.
            throw;
        }
    }
    host::TemporaryFile fetched(taken);
    std::error_code error;
    // Read before savePhoto, which takes fetched over and moves the file away. A failure here
    // doesn't stop the saving; the size is then reported as 0.
    const auto size = fs::file_size(fetched.path(), error);
    const auto saved = savePhoto(std::move(fetched), destination, options.force);
    // Can be true only without --force, when savePhoto had to use a numbered name; with --force it
    // returns the destination itself.
    const bool renamed = saved != destination;
    context.output.result({{"node", node.id},
                           {"folder", folder},
                           {"saved_to", saved.string()},
                           {"size", error ? 0 : size},
                           {"renamed", renamed}},
                          [&](std::ostream& out) {
                              out << "Saved the photo from " << DeviceView::name(node) << " to " << saved.string()
                                  << " (" << Output::bytes(error ? 0 : static_cast<int64_t>(size)) << ").\n";
                          });
    if (renamed) context.output.warning(destination.string() + " appeared while waiting, so it was left as it was.");
    return host::exitOK;
}

} // namespace

// Registers the four commands. Their callbacks only store a job in context.action, so parsing,
// including its errors and help, is over before a device is asked for anything.
void addDeviceCommands(CLI::App& app, Context& context) {
    auto* whoamiCommand = app.add_subcommand("whoami", "Show who is signed in to Arvex, and their organisations");
    whoamiCommand->footer("In demonstration mode, shows the demonstration user without asking Arvex.");
    whoamiCommand->callback([&context] { context.action = [&context] { return whoami(context); }; });

    auto* devicesCommand = app.add_subcommand("devices", "List your devices: phone or not, online, features published");
    devicesCommand->footer(
        "Each line shows a device's name, its id (what other commands take as NODE), whether it is a\n"
        "phone, when it was last seen if it is offline, and the phone features it publishes.\n"
        "In demonstration mode (`zinth demo on`), shows sample devices without asking Arvex.\n\n"
        "Examples:\n  zinth devices\n  zinth devices --json");
    devicesCommand->callback([&context] { context.action = [&context] { return devices(context); }; });

    // Shared, because CLI11 writes into these fields during parsing, after this function has
    // returned, and the stored action reads them later still.
    auto featureOptions = std::make_shared<FeatureOptions>();
    auto* featuresCommand = app.add_subcommand("features", "Show, publish or unpublish a phone's features");
    featuresCommand->add_option("NODE", featureOptions->node, "The device's id or name (see `zinth devices`)")
        ->required();
    // Not required: when it is missing the field stays empty, which features() reads as a wish to
    // see the state. The order of these calls is the order of the arguments on the command line.
    featuresCommand->add_option("ACTION", featureOptions->action, "publish or unpublish (none: show the features)");
    featuresCommand->add_option("FEATURE", featureOptions->feature, knownFeatures(" or "));
    // The list of features here is written by hand, while the help of FEATURE comes from
    // knownFeatures(). A feature added to the kit needs a line here too.
    featuresCommand->footer("A phone offers each feature to Arvex as a service at a loopback address of its own:\n"
                            "  photos   the phone's photos\n"
                            "  camera   the phone's camera\n"
                            "  files    the phone's files\n"
                            "Publishing a feature that is already published, or unpublishing one that isn't,\n"
                            "changes nothing.\n\n"
                            "Examples:\n"
                            "  zinth features pixel\n"
                            "  zinth features pixel publish camera\n"
                            "  zinth features pixel unpublish camera --json");
    featuresCommand->callback([&context, featureOptions] {
        context.action = [&context, featureOptions] { return features(context, *featureOptions); };
    });

    auto photoOptions = std::make_shared<PhotoOptions>();
    auto* photoCommand = app.add_subcommand("photo", "Ask a phone to take a photo, and save it here");
    photoCommand->add_option("NODE", photoOptions->node, "The phone's id or name (see `zinth devices`)")->required();
    photoCommand
        ->add_option("--folder", photoOptions->folder,
                     "The phone folder whose .camera folder carries the request (default: the folder of "
                     "the phone's drive, else Zinth)")
        ->type_name("F");
    // capture_default_str takes the default shown in the help from the field's present value, so
    // it follows defaultPhotoTimeout. The allowed range is checked in photo(), not here.
    photoCommand->add_option("--timeout", photoOptions->timeout, "Seconds to wait for someone to take it")
        ->type_name("S")
        ->capture_default_str();
    photoCommand
        ->add_option("-o,--output", photoOptions->output,
                     "Save it as FILE, or in this folder (default: NAME-DATE-TIME.jpg here)")
        ->type_name("FILE");
    photoCommand->add_flag("-f,--force", photoOptions->force, "Replace FILE if it exists");
    photoCommand->footer("The phone shows an Arvex notice; someone holding it taps it and presses the shutter. A\n"
                         "countdown shows the seconds left; Ctrl-C cancels the request. Before anyone is asked, the\n"
                         "destination is checked: an existing file is replaced only with --force. The request goes\n"
                         "to F/.camera on the phone's disk; F is the phone folder of the phone's drive (`zinth drives\n"
                         "list`), or Zinth, where the Arvex app looks by default.\n\n"
                         "Examples:\n"
                         "  zinth photo pixel\n"
                         "  zinth photo pixel --timeout 120 -o ~/Pictures/desk.jpg");
    // The action keeps its own hold on the options, so they stay valid until photo() has finished.
    photoCommand->callback([&context, photoOptions] {
        context.action = [&context, photoOptions] { return photo(context, *photoOptions); };
    });
}

} // namespace zinth::cli
