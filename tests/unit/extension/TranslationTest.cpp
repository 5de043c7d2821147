// The pure parts of the extension's entry: error translation, the identifier scheme, which
// listing entries become items, and the relay backend's path mapping.

#include "extension/FileProviderExtension.hpp"
#include "extension/PhoneEnumerator.hpp"
#include "extension/RouterBackend.hpp"

#include "ArvexKit/RouterError.hpp"
#include "fileprovider/FileProviderError.hpp"
#include "platform/CancellationError.hpp"
#include "platform/CookieStore.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

namespace extensiontest {
using namespace zinth;
namespace {

using arvex::RouterError;
using fileprovider::FileProviderError;
using Kind = RouterError::Kind;

// Hands the result back as a pointer instead of throwing it, so a test can either rethrow it to
// look at its type or compare it with the pointer that went in.
std::exception_ptr translated(std::exception_ptr error) {
    return FileProviderExtension::fileProviderError(error);
}

// Each row is wrapped in an exception pointer, translated, rethrown and compared with the expected
// error. The rows cross kind, code and status to show which one wins: a signedOut error carrying
// "not_found" must give notAuthenticated, while a refused one with the same code gives noSuchItem.
TEST(FileProviderErrorTranslation, FollowsTheTableInOrder) {
    struct Case {
        std::string name;
        RouterError error;
        FileProviderError expected;
    };
    auto fp = [](long code) { return FileProviderError::fileProvider(code); };
    // Takes the same text as the row's RouterError, because a read error is built with a message
    // while the framework's errors above need only a code.
    auto read = [](std::string message) {
        return FileProviderError::cocoa(FileProviderError::fileReadUnknown, message);
    };
    // Near misses count as much as hits: "Offline" and "not_found_here" resemble known codes, but
    // a code must match in full and in case, otherwise the refusal becomes a read error. The
    // transport and timedOut rows have no code, so their kind alone decides.
    const std::vector<Case> cases = {
        {"signed out", RouterError(Kind::signedOut, "", "Sign in."), fp(FileProviderError::notAuthenticated)},
        {"signed out whatever the code", RouterError(Kind::signedOut, "not_found", "x"),
         fp(FileProviderError::notAuthenticated)},
        {"not_found", RouterError(Kind::refused, "not_found", "Gone."), fp(FileProviderError::noSuchItem)},
        {"node_offline", RouterError(Kind::refused, "node_offline", "Off."), fp(FileProviderError::serverUnreachable)},
        {"service_unavailable", RouterError(Kind::refused, "service_unavailable", "x"),
         fp(FileProviderError::serverUnreachable)},
        {"host_unreachable", RouterError(Kind::refused, "host_unreachable", "x"),
         fp(FileProviderError::serverUnreachable)},
        {"Offline is case-sensitive", RouterError(Kind::refused, "Offline", "The phone is Offline."),
         read("The phone is Offline.")},
        {"not_found_here is not not_found", RouterError(Kind::refused, "not_found_here", "Elsewhere."),
         read("Elsewhere.")},
        {"refused without a code", RouterError(Kind::refused, "", "No."), read("No.")},
        {"permission_denied", RouterError(Kind::refused, "permission_denied", "Not yours."), read("Not yours.")},
        {"403 whatever the code", RouterError(Kind::refused, "", "Not yours.", std::nullopt, 403), read("Not yours.")},
        {"transport", RouterError(Kind::transport, "", "Network down."), fp(FileProviderError::serverUnreachable)},
        {"timed out", RouterError(Kind::timedOut, "", "Too slow."), fp(FileProviderError::serverUnreachable)},
        {"malformed", RouterError(Kind::malformed, "", "Unreadable."), read("Unreadable.")},
    };
    for (const auto& c : cases) {
        try {
            // An exception pointer cannot be inspected directly, so it is rethrown to recover the
            // type. The catch-all below turns an unexpected type into a failure of this row and
            // lets the remaining rows run.
            std::rethrow_exception(translated(std::make_exception_ptr(c.error)));
        } catch (const FileProviderError& error) {
            EXPECT_EQ(error, c.expected) << c.name << ": got " << error.code();
            // A read error keeps the relay's failure for the hosts; the framework's codes carry it all.
            EXPECT_EQ(error.underlying() != nullptr, c.expected.code() == FileProviderError::fileReadUnknown) << c.name;
        } catch (...) {
            ADD_FAILURE() << c.name << ": not a FileProviderError";
        }
    }
}

TEST(FileProviderErrorTranslation, CancellationBecomesUserCancelledAndOtherErrorsPassUnchanged) {
    try {
        // Only FileProviderError is caught here, so a cancellation that came back untranslated
        // would leave the try block and fail the test.
        std::rethrow_exception(translated(std::make_exception_ptr(platform::CancellationError())));
    } catch (const FileProviderError& error) {
        EXPECT_EQ(error, FileProviderError::cocoa(FileProviderError::userCancelled));
        EXPECT_FALSE(error.description());
    }

    // A file-system error of the local backend, and a file-provider error of our own, pass as they are.
    const auto fileSystem = std::make_exception_ptr(
        std::filesystem::filesystem_error("copy", "/x", std::make_error_code(std::errc::no_space_on_device)));
    // Two non-null exception pointers are equal only when they refer to the same exception object,
    // so a copy with the same contents would fail here.
    EXPECT_EQ(translated(fileSystem), fileSystem);
    const auto own = std::make_exception_ptr(FileProviderError::fileProvider(FileProviderError::noSuchItem));
    EXPECT_EQ(translated(own), own);
    // A null pointer means there was no error, and translation must not turn that into one.
    EXPECT_EQ(translated(nullptr), nullptr);
}

TEST(DrivePaths, TheRootContainerIsTheEmptyPathAndEverythingElseIsItself) {
    EXPECT_EQ(FileProviderExtension::drivePath(fileprovider::rootContainer), "");
    // These strings would change under any tidying: the outer spaces must not be trimmed, the
    // double slash not collapsed and "%41" not decoded to "A".
    for (const std::string identifier : {"Inbox", "Outbox/scans/page 1.pdf", " Inbox/x ", "Inbox//a", "%41"}) {
        EXPECT_EQ(FileProviderExtension::drivePath(identifier), identifier);
    }
}

TEST(ListingItems, OnlyEntriesWithAPathTheDriveShowsBecomeItems) {
    const arvex::PhoneDrive drive("p", "Pixel Drive", "Pixel", "Zinth", true, false);
    // The name is the same for each entry, so only the path can decide whether it becomes an item.
    auto entry = [](std::optional<std::string> path) {
        arvex::FileEntry e;
        e.name = "x";
        e.path = std::move(path);
        return e;
    };
    // Of seven entries two survive. The others have no path, a component starting with a dot (at
    // the end or in the middle), a top folder this drive does not show, or a ".." step.
    auto items = PhoneEnumerator::items({entry("Inbox/a.txt"), entry(std::nullopt), entry("Inbox/.hidden"),
                                         entry("Inbox/.git/config"), entry("Photos/a.jpg"), entry("Outbox/sub"),
                                         entry("Inbox/../etc")},
                                        drive);
    std::vector<std::string> paths;
    for (const auto& item : items)
        paths.push_back(item->path());
    EXPECT_EQ(paths, (std::vector<std::string>{"Inbox/a.txt", "Outbox/sub"}));
}

TEST(RouterBackendPaths, DrivePathsLiveBelowTheDrivesFolder) {
    RouterBackend backend(std::make_shared<arvex::Router>("http://127.0.0.1:9/", platform::CookieStore::makeInMemory()),
                          "node-1", "Phone");
    // The drive's root maps to the folder itself, with no trailing slash.
    EXPECT_EQ(backend.remotePath(""), "Phone");
    EXPECT_EQ(backend.remotePath("Inbox/a.txt"), "Phone/Inbox/a.txt");
    EXPECT_EQ(backend.location("Inbox").tree, arvex::FileTree::disk("node-1"));

    struct Case {
        std::optional<std::string> path;
        std::optional<std::string> drivePath;
    };
    // A path maps only if it starts with "Phone/" and something follows. "Phone" and "Phone/" name
    // the folder itself, and "PhoneBook/x" shares the letters but not the whole component.
    const std::vector<Case> cases = {
        {"Phone/Inbox/a.txt", "Inbox/a.txt"},
        {"Phone/Inbox", "Inbox"},
        {"Other/x.txt", std::nullopt},
        {"Phone", std::nullopt},
        {"Phone/", std::nullopt},
        {"PhoneBook/x", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        arvex::FileEntry entry{"a.txt", c.path, false, 3, "2024-05-01T10:00:00Z", "the relay's note"};
        auto mapped = backend.driveEntry(entry);
        // A mismatch ends the test here, so past this line an empty result is an expected one and
        // the row has nothing more to check.
        ASSERT_EQ(mapped.has_value(), c.drivePath.has_value()) << c.path.value_or("<none>");
        if (!mapped) continue;
        EXPECT_EQ(mapped->path, c.drivePath);
        EXPECT_EQ(mapped->reason, std::nullopt);
        EXPECT_EQ(mapped->name, "a.txt");
        EXPECT_EQ(mapped->size, 3);
    }

    // With an empty folder name only the slash is left as prefix: "Inbox" becomes "/Inbox", and
    // "/Inbox/a" loses that slash on the way back.
    RouterBackend bare(backend.router(), "node-1", "");
    EXPECT_EQ(bare.remotePath("Inbox"), "/Inbox");
    EXPECT_EQ(bare.driveEntry({"a", "/Inbox/a", false, {}, {}, {}})->path, "Inbox/a");
}

} // namespace
} // namespace extensiontest
