// Every file tool, and a few device tools, under each way the relay's answer can go wrong on the
// wire: the error the framework gets, one answer per request, and nothing left behind
// (descriptors, threads, temporary files, memory) or changed on the phone.

#include "ExtensionFixture.hpp"

#include "ArvexKit/Node.hpp"
#include "ArvexKit/Router.hpp"
#include "ArvexKit/Whoami.hpp"
#include "platform/HttpSession.hpp"
#include "tests/support/PeakMemory.hpp"

#include <dirent.h>

#include <map>

namespace extensiontest {
using namespace zinth;
namespace {

using arvexsim::Fault;
using arvexsim::WireFault;

arvexsim::Simulator& sim() {
    return World::get().sim();
}

// Idle timeout of the run, and how long a stalled answer would stay silent: far past it.
constexpr double idleLimit = 1.0;
constexpr auto stallFor = 20s;

std::size_t entriesIn(const char* folder) {
    std::size_t count = 0;
    if (DIR* dir = ::opendir(folder)) {
        while (::readdir(dir))
            ++count;
        ::closedir(dir);
    }
    return count;
}
std::size_t openDescriptors() {
    return entriesIn("/proc/self/fd");
}
std::size_t threads() {
    return entriesIn("/proc/self/task");
}

// Waits for `count` to come down to `limit`; its last value.
std::size_t settle(const std::function<std::size_t()>& count, std::size_t limit) {
    auto value = count();
    for (int i = 0; i < 500 && value > limit; ++i) {
        std::this_thread::sleep_for(10ms);
        value = count();
    }
    return value;
}

// Every file below the phone's folder with its bytes.
std::map<std::string, std::string> contentsOf(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        auto name = fs::relative(entry.path(), dir).string();
        files[name] = entry.is_regular_file() ? readFile(entry.path()) : std::string("<folder>");
    }
    return files;
}

Fault wire(WireFault kind, std::uint64_t size = 64 * 1024) {
    Fault fault;
    fault.wire = kind;
    fault.size = size;
    fault.stall = stallFor;
    return fault;
}

Fault refusal(int status, bool json) {
    Fault fault;
    fault.status = status;
    if (json) {
        fault.body = nlohmann::json{{"error",
                                     {{"code", "http_" + std::to_string(status)},
                                      {"message", "No, " + std::to_string(status) + "."}}}}
                         .dump();
    } else {
        fault.body = "<html><body>Bad gateway</body></html>";
        fault.contentType = "text/html";
    }
    return fault;
}

enum class Outcome { unreachable, unreadable, tooLarge, signedOut, refusedWithMessage, failedWithStatus };

struct Case {
    std::string name;
    Fault fault;
    Outcome outcome;
    bool toolsOnly = false;  // transfers carry file bytes: a bad body there is a bad file, not a bad reply
    bool sessionToo = false; // the token exchange fails the same way
    int status = 0;
};

struct Operation {
    std::string name;
    std::string target; // the fault's target: a tool, or "transfer"
    std::string method; // of a transfer
    std::function<std::exception_ptr()> run;
};

// The error the framework must get; nothing for a success.
std::optional<FileProviderError> expected(const Case& c, const Operation& op) {
    const std::string tool = op.target == "transfer" ? "fs_write" : op.target;
    const auto readError = [](std::string message) {
        return cocoaError(FileProviderError::fileReadUnknown, std::move(message));
    };
    switch (c.outcome) {
    case Outcome::unreachable:
        return fpError(FileProviderError::serverUnreachable);
    case Outcome::unreadable:
        // Deleting and making a folder drop the reply's body: a 200 is their whole answer. The
        // folder the relay claims to have made is then looked up, and is not there.
        if (tool == "fs_delete") return std::nullopt;
        if (tool == "fs_mkdir") return fpError(FileProviderError::noSuchItem);
        return readError(arvex::Router::malformedReply(tool).message);
    case Outcome::tooLarge:
        return readError("Arvex sent a reply too large to read.");
    case Outcome::signedOut:
    case Outcome::refusedWithMessage:
    case Outcome::failedWithStatus:
        break;
    }
    // A download's refusal is never read: it only says the file could not be fetched.
    if (op.target == "transfer" && op.method == "GET") return readError("The file couldn’t be fetched.");
    if (c.outcome == Outcome::signedOut || c.status == 401) return fpError(FileProviderError::notAuthenticated);
    if (c.outcome == Outcome::refusedWithMessage) return readError("No, " + std::to_string(c.status) + ".");
    return readError(tool + " failed (" + std::to_string(c.status) + ").");
}

std::vector<Case> wireFaults() {
    Fault garbage;
    garbage.garbage = true;
    Fault storm = refusal(401, true);
    storm.body = R"({"error": {"code": "unauthenticated", "message": "Sign in."}})";
    return {
        {"reset before the headers", wire(WireFault::resetBeforeHeaders), Outcome::unreachable},
        {"reset halfway through the body", wire(WireFault::resetMidBody), Outcome::unreachable},
        {"body shorter than its length", wire(WireFault::shortBody), Outcome::unreachable},
        {"body stalls past the idle timeout", wire(WireFault::stallMidBody), Outcome::unreachable},
        {"garbage with a 200", garbage, Outcome::unreadable, true},
        {"JSON nested 100,000 deep", Fault::nested(100000), Outcome::unreadable, true},
        {"a 1 GiB reply", wire(WireFault::hugeBody, std::uint64_t(1) << 30), Outcome::tooLarge, true},
        {"401 storm", storm, Outcome::signedOut, false, true},
    };
}

// Every status of the class the registry names, with the relay's error body; server errors also
// as a gateway's page.
std::vector<Case> statuses(const std::vector<int>& codes) {
    std::vector<Case> all;
    for (int status : codes) {
        all.push_back(
            {std::to_string(status), refusal(status, true), Outcome::refusedWithMessage, false, false, status});
        if (status >= 500)
            all.push_back({std::to_string(status) + " page", refusal(status, false), Outcome::failedWithStatus, false,
                           false, status});
    }
    return all;
}

class FaultMatrixTest : public ExtensionFixture<RouterSetup> {
  protected:
    void runMatrix(const std::vector<Case>& cases);
};

void FaultMatrixTest::runMatrix(const std::vector<Case>& cases) {
    struct Limit {
        Limit() { arvex::Router::setIdleTimeoutLimit(idleLimit); }
        ~Limit() { arvex::Router::setIdleTimeoutLimit(0); }
    } limit;
    put("Inbox/a.txt", "phone bytes");
    put("Photos/IMG.jpg", "photo");
    const auto source = World::get().dir() / "fault-matrix-upload.txt";
    writeFile(source, std::string(100000, 'u'));
    auto router = FileProviderExtension::sharedRouter();
    auto deviceCall = [](auto call) {
        return [call] {
            try {
                call();
                return std::exception_ptr();
            } catch (...) {
                return FileProviderExtension::fileProviderError(std::current_exception());
            }
        };
    };

    const std::vector<Operation> operations = {
        {"look up", "fs_stat", "", [&] { return lookup("Inbox/a.txt").error; }},
        {"list", "fs_list", "", [&] { return enumerate("Inbox").error; }},
        {"fetch", "fs_read", "",
         [&] {
             auto fetched = fetch("Inbox/a.txt");
             EXPECT_FALSE(fetched.file) << "a failed fetch hands over no file";
             return fetched.error;
         }},
        {"fetch", "transfer", "GET",
         [&] {
             auto fetched = fetch("Inbox/a.txt");
             EXPECT_FALSE(fetched.file) << "a failed fetch hands over no file";
             return fetched.error;
         }},
        {"create", "fs_write", "", [&] { return create("Inbox", "new.txt", std::nullopt, source).error; }},
        {"create", "transfer", "PUT", [&] { return create("Inbox", "new.txt", std::nullopt, source).error; }},
        {"replace contents", "transfer", "PUT",
         [&] { return modify("Inbox/a.txt", fileprovider::contentsField, source).error; }},
        {"make folder", "fs_mkdir", "",
         [&] { return create("Inbox", "folder", platform::ContentType::folder()).error; }},
        {"delete", "fs_delete", "", [&] { return remove("Inbox/a.txt"); }},
        {"whoami", "whoami", "", deviceCall([router] { router->whoami(); })},
        {"node list", "node_list", "", deviceCall([router] { router->nodes(); })},
    };

    // A first round without faults opens what stays open (worker threads, caches, the snapshot
    // store's writer).
    ASSERT_EQ(lookup("Inbox/a.txt").error, nullptr);
    ASSERT_EQ(create("Inbox", "warm-up", platform::ContentType::folder()).error, nullptr);
    ASSERT_EQ(enumerate("Inbox").error, nullptr);
    ASSERT_NO_THROW(router->whoami());
    auto idle = [] {
        platform::HttpSession::closeIdleConnections();
        return openDescriptors();
    };
    idle();
    std::this_thread::sleep_for(300ms); // the simulator's side of those connections closes too
    const auto descriptorsBefore = idle();
    const auto threadsBefore = threads();
    const auto phoneBefore = contentsOf(setup.disk());
    const auto temporaryBefore = fileCount(World::get().temporary());
    const auto anchorsBefore = extension->snapshots()->anchors();

    for (const auto& c : cases) {
        for (const auto& op : operations) {
            if (c.toolsOnly && op.target == "transfer") continue;
            const std::string what = c.name + ", " + op.name + " (" + op.target + ")";
            auto fault = c.fault;
            fault.method = op.method;
            sim().clearRecords();
            sim().injectFault(op.target, fault);
            if (c.sessionToo) sim().injectFault("auth/session", fault);
            const bool huge = c.fault.wire == WireFault::hugeBody;
            std::size_t residentBefore = 0;
            if (huge) {
                testsupport::resetPeakRSS();
                residentBefore = testsupport::peakRSS();
            }

            const auto started = std::chrono::steady_clock::now();
            auto error = op.run();
            if (c.fault.wire == WireFault::stallMidBody) {
                EXPECT_LT(std::chrono::steady_clock::now() - started, stallFor / 2)
                    << what << ": the idle timeout did not end the wait";
            }
            sim().clearFaults();
            const auto wanted = expected(c, op);
            if (wanted) {
                EXPECT_EQ(providerError(error), *wanted) << what << ": " << describe(error);
            } else {
                EXPECT_EQ(error, nullptr) << what << ": " << describe(error);
            }
            if (huge) {
                // The reply is cut off at its cap; keeping it whole would take a gibibyte.
                EXPECT_LT(testsupport::peakRSS() - residentBefore, 4 * arvex::Router::maxReplySize + (64u << 20))
                    << what;
            }

            std::size_t sent = 0;
            for (const auto& request : sim().requests()) {
                sent += op.target == "transfer" ? request.path.starts_with("/transfer/") : request.tool == op.target;
            }
            EXPECT_LE(sent, 2u) << what << ": asked again and again";
            EXPECT_EQ(contentsOf(setup.disk()), phoneBefore) << what << ": the phone changed";
            EXPECT_EQ(fileCount(World::get().temporary()), temporaryBefore) << what << ": a temporary file was left";
            EXPECT_EQ(extension->snapshots()->anchors(), anchorsBefore) << what << ": a failure recorded a snapshot";
            EXPECT_LE(settle(idle, descriptorsBefore), descriptorsBefore) << what << ": a descriptor leaked";
            EXPECT_LE(settle(threads, threadsBefore), threadsBefore) << what << ": a thread was left running";
            if (c.sessionToo) World::get().signIn();
        }
    }
    // The session came through all of it.
    EXPECT_EQ(lookup("Inbox/a.txt").error, nullptr);
    EXPECT_EQ(read("Inbox/a.txt"), "phone bytes");
}

TEST_F(FaultMatrixTest, EveryToolFailsCleanlyUnderEveryWireFault) {
    runMatrix(wireFaults());
}

TEST_F(FaultMatrixTest, EveryToolFailsCleanlyUnderEveryClientError) {
    runMatrix(statuses({400, 401, 402, 403, 404, 405, 406, 407, 408, 409, 410, 411, 412, 413, 414,
                        415, 416, 417, 418, 421, 422, 423, 424, 425, 426, 428, 429, 431, 451}));
}

TEST_F(FaultMatrixTest, EveryToolFailsCleanlyUnderEveryServerError) {
    runMatrix(statuses({500, 501, 502, 503, 504, 505, 506, 507, 508, 510, 511}));
}

} // namespace
} // namespace extensiontest
