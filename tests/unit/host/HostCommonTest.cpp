/*
 * Tests the helpers that the host's code shares: turning exceptions into errno values and exit
 * codes, guarding a temporary file, storing sync anchors, and waiting for an extension that
 * answers through callbacks. The first three are judged by returned values and by what is left on
 * disk. The blocking wrapper runs against fakes that answer twice, wait to be cancelled, never
 * answer, or keep sending batches. Its stop tests share one shape: a second thread requests the
 * stop after 50 ms while the test thread sits in the blocking call, and is joined before the test
 * ends.
 */
#include "ArvexKit/RouterError.hpp"
#include "fileprovider/FileProviderError.hpp"
#include "host/common/AnchorStore.hpp"
#include "host/common/BlockingExtension.hpp"
#include "host/common/HostError.hpp"
#include "host/common/TemplateItem.hpp"
#include "host/common/TemporaryFile.hpp"
#include "platform/CancellationError.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <thread>

namespace {

using arvex::RouterError;
using fileprovider::FileProviderError;
using namespace zinth::host;

// The process id separates test runs going on at the same time, the random number separates calls
// within one run. Removing the folder is left to the caller.
std::filesystem::path makeTempDir() {
    auto dir = std::filesystem::temp_directory_path() /
               ("zinth-host-test-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
    std::filesystem::create_directories(dir);
    return dir;
}

// Holds the error as an exception_ptr so that unrelated exception types fit in one table.
struct DescribeCase {
    std::exception_ptr error;
    int errnoValue;
    int exitCode;
};

// Errno and exit code are checked separately because neither follows from the other: EACCES comes
// with exitSignedOut for a lost sign-in but with exitRefused for a denied permission.
TEST(HostError, EveryFailureHasOneErrnoAndExitCode) {
    auto fp = [](long code) { return std::make_exception_ptr(FileProviderError::fileProvider(code)); };
    auto cocoa = [](long code) { return std::make_exception_ptr(FileProviderError::cocoa(code)); };
    // Most rows leave the status at 0, so kind and code string decide. The rows with 403 have an
    // empty code, which leaves the status as the only sign of a refusal.
    auto relay = [](RouterError::Kind kind, std::string code, int64_t status = 0) {
        return std::make_exception_ptr(RouterError(kind, std::move(code), "The relay says so.", std::nullopt, status));
    };
    // How the extension hands a relay failure to the framework: a read error with the cause attached.
    auto viaExtension = [](std::exception_ptr cause) {
        // On its own this wrapper maps to EIO and exitFailure. A wrapped "permission_denied" must
        // still come out as EACCES and exitRefused, which shows that the attached cause outranks
        // it.
        auto error = FileProviderError::cocoa(FileProviderError::fileReadUnknown, "The relay says so.");
        return std::make_exception_ptr(error.setUnderlying(std::move(cause)));
    };
    using Kind = RouterError::Kind;
    // The relay rows also fix an order: the kind is weighed before the code. "not_found" gives
    // ENOENT when the kind is refused, but EACCES when it is signedOut.
    const std::vector<DescribeCase> cases = {
        {fp(FileProviderError::noSuchItem), ENOENT, exitNotFound},
        {fp(FileProviderError::notAuthenticated), EACCES, exitSignedOut},
        {fp(FileProviderError::serverUnreachable), EHOSTUNREACH, exitUnreachable},
        {fp(FileProviderError::excludedFromSync), EPERM, exitRefused},
        {cocoa(FileProviderError::fileWriteNoPermission), EACCES, exitRefused},
        {cocoa(FileProviderError::featureUnsupported), ENOTSUP, exitRefused},
        {cocoa(FileProviderError::fileWriteInvalidFileName), EINVAL, exitUsage},
        {cocoa(FileProviderError::userCancelled), ECANCELED, exitInterrupted},
        {cocoa(FileProviderError::fileReadUnknown), EIO, exitFailure},
        {relay(Kind::signedOut, "not_found"), EACCES, exitSignedOut},
        {relay(Kind::refused, "not_found"), ENOENT, exitNotFound},
        {relay(Kind::refused, "node_offline"), EHOSTUNREACH, exitUnreachable},
        {relay(Kind::transport, ""), EHOSTUNREACH, exitUnreachable},
        {relay(Kind::timedOut, ""), EHOSTUNREACH, exitUnreachable},
        {relay(Kind::refused, "", 403), EACCES, exitRefused},
        {relay(Kind::refused, "forbidden"), EACCES, exitRefused},
        {relay(Kind::refused, "permission_denied"), EACCES, exitRefused},
        {relay(Kind::refused, "quota"), EIO, exitFailure},
        {relay(Kind::malformed, ""), EIO, exitFailure},
        // A file tool's refusal, through the extension, is the same refusal as a device command's.
        {viaExtension(relay(Kind::refused, "permission_denied")), EACCES, exitRefused},
        {viaExtension(relay(Kind::refused, "", 403)), EACCES, exitRefused},
        {viaExtension(relay(Kind::refused, "quota")), EIO, exitFailure},
        {std::make_exception_ptr(platform::CancellationError()), ECANCELED, exitInterrupted},
        {std::make_exception_ptr(UsageError("bad")), EINVAL, exitUsage},
        {std::make_exception_ptr(
             std::filesystem::filesystem_error("x", "/a", std::make_error_code(std::errc::no_such_file_or_directory))),
         ENOENT, exitNotFound},
        {std::make_exception_ptr(std::system_error(EACCES, std::generic_category(), "y")), EACCES, exitRefused},
        {std::make_exception_ptr(std::runtime_error("boom")), EIO, exitFailure},
    };
    // An exception_ptr can't be printed usefully, so a failure names the row by its index, counted
    // from 0.
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto described = describe(cases[i].error);
        EXPECT_EQ(described.errnoValue, cases[i].errnoValue) << "case " << i;
        EXPECT_EQ(described.exitCode, cases[i].exitCode) << "case " << i;
        EXPECT_FALSE(described.message.empty()) << "case " << i;
    }
    // A null pointer stands for no failure. It stays out of the table because the loop there
    // demands a message.
    EXPECT_EQ(describe(nullptr).exitCode, exitOK);
}

// The text carried by the error must come through unchanged, not be replaced by a general one for
// its code.
TEST(HostError, ServiceMessageReachesThePerson) {
    auto described =
        describe(std::make_exception_ptr(FileProviderError::cocoa(FileProviderError::fileReadUnknown, "Disk full.")));
    EXPECT_EQ(described.message, "Disk full.");
}

TEST(TemporaryFile, RemovedUnlessMovedIntoPlace) {
    const auto dir = makeTempDir();
    const auto a = dir / "a", b = dir / "b", dest = dir / "dest";
    std::ofstream(a) << "one";
    std::ofstream(b) << "two";
    { TemporaryFile file(a); }
    // The guard above went out of scope without a move, so its destructor must have deleted the
    // file.
    EXPECT_FALSE(std::filesystem::exists(a));
    {
        TemporaryFile file(b);
        file.moveTo(dest);
    }
    // Read only after the second guard is gone, which proves that its destructor leaves a moved
    // file alone.
    std::ifstream in(dest);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "two");
    std::filesystem::remove_all(dir);
}

// The first store is destroyed before the second opens the same path, so what is read back has to
// come from the file and not from memory.
TEST(AnchorStore, KeepsBinaryAnchorsPerDomainAndContainerOwnerOnly) {
    const auto dir = makeTempDir();
    // The "state" folder doesn't exist yet, so saving has to create it.
    const auto file = dir / "state" / "anchors.json";
    // The length is given because the string starts with a zero byte, at which the plain
    // constructor would stop: 3 escaped bytes and the 7 of " anchor" make 10. The byte 0xff never
    // occurs in valid UTF-8, so a JSON file can't hold this anchor as raw text.
    const std::string binary("\x00\xff\x10 anchor", 10);
    {
        AnchorStore store(file);
        store.setAnchor("phone-1", fileprovider::workingSet, binary);
        store.setAnchor("phone-2", fileprovider::workingSet, "other");
    }
    AnchorStore reopened(file);
    EXPECT_EQ(reopened.anchor("phone-1", fileprovider::workingSet), binary);
    EXPECT_EQ(reopened.anchor("phone-2", fileprovider::workingSet), "other");
    // Same domain but another container: the answer is nothing, not the working set's anchor.
    EXPECT_EQ(reopened.anchor("phone-1", fileprovider::rootContainer), std::nullopt);
    reopened.forget("phone-1");
    EXPECT_EQ(reopened.anchor("phone-1", fileprovider::workingSet), std::nullopt);
    EXPECT_EQ(reopened.anchor("phone-2", fileprovider::workingSet), "other");

    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type bits from st_mode and keeps the permissions, here read and
    // write for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600);
    std::filesystem::remove_all(dir);
}

// An extension that answers from its own thread, twice, to show the host keeps only the first.
class EchoExtension : public fileprovider::ReplicatedExtension {
  public:
    // Set before the worker thread starts, so a test can still ask about cancellation once the
    // request is over.
    std::shared_ptr<platform::Progress> lastProgress;
    bool waitForCancel = false;

    void invalidate() override {}
    std::shared_ptr<platform::Progress> item(const fileprovider::ItemIdentifier& identifier, fileprovider::Request,
                                             ItemCompletion done) override {
        auto progress = platform::Progress::make(1);
        lastProgress = progress;
        // Captures by value, since the identifier comes in by reference and the thread can outlive
        // this call. It is detached, so nothing waits for it to end.
        std::thread([=, this] {
            if (waitForCancel) {
                // Ends only when someone cancels the progress, which makes an answer in this mode
                // proof that the cancellation arrived.
                while (!progress->isCancelled())
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                done(nullptr, std::make_exception_ptr(FileProviderError::cocoa(FileProviderError::userCancelled)));
                return;
            }
            done(std::make_shared<TemplateItem>(fileprovider::rootContainer, identifier, std::nullopt), nullptr);
            // If the host took this one as well, the successful request would turn into an error.
            done(nullptr, std::make_exception_ptr(std::runtime_error("second answer")));
        }).detach();
        return progress;
    }
    // This and the overrides after it only satisfy the interface; the tests here don't ask for
    // contents or for changes to items.
    std::shared_ptr<platform::Progress> fetchContents(const fileprovider::ItemIdentifier&,
                                                      std::optional<fileprovider::ItemVersion>, fileprovider::Request,
                                                      FetchCompletion) override {
        return nullptr;
    }
    std::shared_ptr<platform::Progress> createItem(std::shared_ptr<fileprovider::Item>, uint32_t,
                                                   std::optional<std::filesystem::path>, uint32_t,
                                                   fileprovider::Request, ChangeCompletion) override {
        return nullptr;
    }
    std::shared_ptr<platform::Progress> modifyItem(std::shared_ptr<fileprovider::Item>, fileprovider::ItemVersion,
                                                   uint32_t, std::optional<std::filesystem::path>, uint32_t,
                                                   fileprovider::Request, ChangeCompletion) override {
        return nullptr;
    }
    std::shared_ptr<platform::Progress> deleteItem(const fileprovider::ItemIdentifier&, fileprovider::ItemVersion,
                                                   uint32_t, fileprovider::Request, DeleteCompletion) override {
        return nullptr;
    }
    std::shared_ptr<fileprovider::Enumerator> enumerator(const fileprovider::ItemIdentifier&,
                                                         fileprovider::Request) override {
        return nullptr;
    }
};

// The fake puts the identifier in as the item's name, so seeing it in filename() shows that the
// first answer was kept.
TEST(BlockingExtension, FirstCompletionDecides) {
    auto extension = std::make_shared<EchoExtension>();
    BlockingExtension host(extension, nullptr);
    auto item = host.item("Inbox/a.txt");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->filename(), "Inbox/a.txt");
}

// The stop has to travel from the token to the request's progress, where the fake's loop notices
// it and answers userCancelled. That answer surfaces as a FileProviderError, unlike the
// enumeration waits further down, which end in a CancellationError.
TEST(BlockingExtension, StoppingTheHostCancelsTheRequestsProgress) {
    auto extension = std::make_shared<EchoExtension>();
    extension->waitForCancel = true;
    BlockingExtension host(extension, nullptr);
    std::stop_source stop;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop.request_stop();
    });
    try {
        host.item("Inbox/a.txt", stop.get_token());
        // Reached only when item() returns normally, which must not happen here.
        ADD_FAILURE() << "a cancelled request answered";
    } catch (const FileProviderError& error) {
        EXPECT_EQ(error.code(), FileProviderError::userCancelled);
    }
    canceller.join();
    EXPECT_TRUE(extension->lastProgress->isCancelled());
}

// An enumerator that never answers: only the host's stop can end a wait for it.
class SilentEnumerator : public fileprovider::Enumerator {
  public:
    // Atomic because the host may invalidate from another thread than the one that reads the
    // count.
    std::atomic<int> invalidated{0};
    void invalidate() override { ++invalidated; }
    void enumerateItems(std::shared_ptr<fileprovider::EnumerationObserver>, fileprovider::Page) override {}
    void enumerateChanges(std::shared_ptr<fileprovider::ChangeObserver>, fileprovider::SyncAnchor) override {}
    void currentSyncAnchor(std::function<void(std::optional<fileprovider::SyncAnchor>)>) override {}
};

// Inherits the other overrides and replaces just the enumerator.
class SilentExtension : public EchoExtension {
  public:
    // Each request gets this same object, so a test can inspect it afterwards, or put a subclass
    // in its place before the listing starts.
    std::shared_ptr<SilentEnumerator> silent = std::make_shared<SilentEnumerator>();
    std::shared_ptr<fileprovider::Enumerator> enumerator(const fileprovider::ItemIdentifier&,
                                                         fileprovider::Request) override {
        return silent;
    }
};

TEST(BlockingExtension, StoppingTheHostEndsEveryEnumerationWaitAndInvalidates) {
    // One entry for each kind of wait. The anchor "a" is arbitrary, as the silent enumerator
    // ignores its arguments.
    const std::vector<std::function<void(BlockingExtension&, std::stop_token)>> waits = {
        [](BlockingExtension& host, std::stop_token stop) { host.enumerateItems(fileprovider::rootContainer, stop); },
        [](BlockingExtension& host, std::stop_token stop) {
            host.enumerateChanges(fileprovider::workingSet, "a", stop);
        },
        [](BlockingExtension& host, std::stop_token stop) { host.currentSyncAnchor(fileprovider::workingSet, stop); },
    };
    // Each round needs fresh objects: a stop source can't be reset once it has been triggered, and
    // the invalidation count has to start at zero.
    for (std::size_t i = 0; i < waits.size(); ++i) {
        auto extension = std::make_shared<SilentExtension>();
        BlockingExtension host(extension, nullptr);
        std::stop_source stop;
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            stop.request_stop();
        });
        EXPECT_THROW(waits[i](host, stop.get_token()), platform::CancellationError) << "wait " << i;
        canceller.join();
        // Exactly one: the abandoned enumerator must be told, and not told twice.
        EXPECT_EQ(extension->silent->invalidated, 1) << "wait " << i;
    }
}

// Hands a batch every few milliseconds from its own thread, and never finishes on its own.
class TricklingEnumerator : public SilentEnumerator {
  public:
    // Destroying a std::thread that is still joinable ends the program. The check is there because
    // the test may have joined it already.
    ~TricklingEnumerator() override {
        if (trickle.joinable()) trickle.join();
    }
    void enumerateItems(std::shared_ptr<fileprovider::EnumerationObserver> observer, fileprovider::Page) override {
        // The copied shared_ptr keeps the observer alive until the last batch, even after the host
        // has given up the listing.
        trickle = std::thread([observer] {
            // 40 batches with 5 ms between them take at least 200 ms. A stop after 50 ms therefore
            // falls at about the tenth, with many still to come.
            for (int i = 0; i < 40; ++i) {
                observer->didEnumerateItems(
                    {std::make_shared<TemplateItem>(fileprovider::rootContainer, std::to_string(i), std::nullopt)});
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    std::thread trickle;
};

TEST(BlockingExtension, ItemsHandedOnAsTheyComeStopWhenTheHostStopsListening) {
    auto extension = std::make_shared<SilentExtension>();
    auto trickling = std::make_shared<TricklingEnumerator>();
    extension->silent = trickling;
    BlockingExtension host(extension, nullptr);
    std::stop_source stop;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop.request_stop();
    });
    // Atomic because batches may be counted on the enumerator's thread while this one reads the
    // number.
    std::atomic<int> taken{0};
    EXPECT_THROW(host.listItems(
                     fileprovider::workingSet, [&](std::vector<std::shared_ptr<fileprovider::Item>>&&) { ++taken; },
                     stop.get_token()),
                 platform::CancellationError);
    canceller.join();
    // The order matters: the count is taken once the listing has ended, then the join lets the
    // remaining batches run out. Only after that does an unchanged count prove that the late ones
    // were dropped.
    const int before = taken;
    trickling->trickle.join();
    EXPECT_GT(before, 0) << "batches are handed on while the listing runs";
    EXPECT_EQ(taken, before) << "and none once the host has stopped listening";
}

} // namespace
