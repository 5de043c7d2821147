// When the system cannot start another thread, every entry point still answers exactly once.
// Run in a child process whose address space is capped just above what it uses, so that a new
// thread's stack cannot be mapped.

#include "extension/FileProviderExtension.hpp"

#include "ArvexKit/PhoneDrives.hpp"

#include "TestEnvironment.hpp"
#include "tests/support/Sanitizers.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace extensiontest {
using namespace zinth;
namespace {

class Counting : public fileprovider::EnumerationObserver, public fileprovider::ChangeObserver {
  public:
    explicit Counting(std::atomic<int>& answers) : answers_(answers) {}
    void didEnumerateItems(std::vector<std::shared_ptr<fileprovider::Item>>) override {}
    void finishEnumeratingUpToPage(std::optional<fileprovider::Page>) override { ++answers_; }
    void finishEnumeratingWithError(std::exception_ptr) override { ++answers_; }
    void didUpdateItems(std::vector<std::shared_ptr<fileprovider::Item>>) override {}
    void didDeleteItemsWithIdentifiers(std::vector<fileprovider::ItemIdentifier>) override {}
    void finishEnumeratingChangesUpToSyncAnchor(fileprovider::SyncAnchor, bool) override { ++answers_; }

  private:
    std::atomic<int>& answers_;
};

// Bytes of address space this process has mapped.
std::size_t mappedBytes() {
    std::size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(ThreadStart, EntryPointsAnswerOnceWhenNoThreadCanBeStarted) {
    if (testsupport::underThreadSanitizer)
        GTEST_SKIP() << "ThreadSanitizer cannot start threads in a child forked from a threaded process";
    TestEnvironment environment;
    arvex::PhoneDrive drive("phone", "Phone", "Phone", "Zinth", true, true);
    arvex::PhoneDrive other("other", "Other", "Other", "Zinth", true, true);
    arvex::PhoneDrives::save({drive, other});
    // A domain never enumerated: its current anchor needs a listing, so a task.
    auto neverListed = std::make_shared<FileProviderExtension>(fileprovider::Domain{"other", "Other"})
                           ->enumerator(fileprovider::workingSet, {});
    auto extension = std::make_shared<FileProviderExtension>(fileprovider::Domain{"phone", "Phone"});
    auto enumerator = extension->enumerator(fileprovider::workingSet, {});
    extension->snapshots()->record(Snapshots::Pairs{{"Inbox", "-To Phone"}});
    const auto anchor = *extension->snapshots()->latestAnchor();
    // The store's writer thread must not hold its lock at the fork: the child would wait for good.
    extension->snapshots()->stopWriting();

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Room for small allocations, none for an 8 MB thread stack.
        const rlim_t cap = mappedBytes() + 4 * 1024 * 1024;
        struct rlimit limit {
            cap, cap
        };
        if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(100);
        // Stacks of threads that ended are kept for reuse: take them all up with threads that
        // wait for good, until no further one can start.
        bool exhausted = false;
        for (int i = 0; i < 1000 && !exhausted; ++i) {
            try {
                new std::thread([] { ::pause(); }); // the child ends with _exit; never joined
            } catch (const std::system_error&) {
                exhausted = true;
            }
        }
        if (!exhausted) ::_exit(101); // threads still start: the cap did not bite
        std::atomic<int> answers{0};
        try {
            extension->item("Inbox/a.txt", {}, [&](auto, std::exception_ptr error) { answers += error != nullptr; });
            extension->deleteItem("Inbox/a.txt", {}, 0, {},
                                  [&](std::exception_ptr error) { answers += error != nullptr; });
            auto observer = std::make_shared<Counting>(answers);
            enumerator->enumerateItems(observer, {});
            enumerator->enumerateChanges(observer, anchor);
            neverListed->currentSyncAnchor([&](std::optional<fileprovider::SyncAnchor> found) { answers += !found; });
        } catch (...) {
            ::_exit(102); // an entry point let the failure escape
        }
        ::_exit(answers.load());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 5) << "100: no cap, 101: threads still start, 102: an exception escaped";
}

} // namespace
} // namespace extensiontest
