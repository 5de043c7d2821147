#include "host/fuse/WriteBack.hpp"

#include "support/FileBytes.hpp"
#include "support/Scratch.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Polls every 20 ms for results that other threads produce. The last check after the deadline
// catches a condition that came true during the final sleep, and gives a limit of zero one try.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}
using namespace std::chrono_literals;
using zinth::fuse::CallPool;
using zinth::fuse::MountState;
using zinth::fuse::WriteBack;
using State = WriteBack::State;
using Event = WriteBack::Event;

TEST(WriteBackStates, EveryEventFromEveryState) {
    struct Row {
        State from;
        State changed, started, uploaded, failed;
    };
    // The rows to watch are those where a write meets an upload. A change during uploading leads
    // to uploadingDirty, and when that upload succeeds the file goes back to dirty, not clean,
    // because the phone holds the older bytes. Removed has no way out, whatever event comes.
    const std::vector<Row> table = {
        {State::clean, State::dirty, State::clean, State::clean, State::clean},
        {State::dirty, State::dirty, State::uploading, State::clean, State::dirty},
        {State::uploading, State::uploadingDirty, State::uploading, State::clean, State::failed},
        {State::uploadingDirty, State::uploadingDirty, State::uploadingDirty, State::dirty, State::failed},
        {State::failed, State::dirty, State::uploading, State::clean, State::failed},
        {State::removed, State::removed, State::removed, State::removed, State::removed},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(WriteBack::name(row.from));
        EXPECT_EQ(WriteBack::next(row.from, Event::changed), row.changed);
        EXPECT_EQ(WriteBack::next(row.from, Event::uploadStarted), row.started);
        EXPECT_EQ(WriteBack::next(row.from, Event::uploaded), row.uploaded);
        EXPECT_EQ(WriteBack::next(row.from, Event::uploadFailed), row.failed);
        // Has no column in the table because the answer is the same from each state.
        EXPECT_EQ(WriteBack::next(row.from, Event::removed), State::removed);
    }
}

// A relay stand-in: records what was sent, or fails while `failing`.
struct Phone {
    std::mutex mutex;
    bool failing = false;
    std::vector<std::pair<WriteBack::Target, std::string>> sent; // target, bytes
    std::vector<std::string> deleted;
};

class WriteBackJournal : public ::testing::Test {
  protected:
    std::unique_ptr<WriteBack> start() {
        return std::make_unique<WriteBack>(
            WriteBack::Settings{folder, false, 4, nullptr}, pool, state,
            [this](uint64_t, const WriteBack::Target& target, const fs::path& contents, bool replace, std::stop_token) {
                std::lock_guard lock(phone.mutex);
                // Thrown before anything is recorded, so a failed send leaves the sent list as it
                // was. The errno lambda at the end of this call turns it into EHOSTUNREACH.
                if (phone.failing) throw std::runtime_error("The phone can't be reached.");
                phone.sent.emplace_back(target, testsupport::readFile(contents));
                WriteBack::Sent sent;
                sent.identifier = "Inbox/" + target.name;
                // The send was recorded just above, so the first one is "v1" and the second "v2".
                sent.version = "v" + std::to_string(phone.sent.size());
                sent.name = target.name;
                // Reports a conflict only for a target that already has an identifier and may not
                // be replaced; a target without one can't conflict.
                sent.conflict = !replace && !target.identifier.empty();
                return sent;
            },
            nullptr,
            [this](const WriteBack::Target& target, std::stop_token) {
                std::lock_guard lock(phone.mutex);
                phone.deleted.push_back(target.identifier);
            },
            [](std::exception_ptr, const std::string&) { return EHOSTUNREACH; }, [](const std::string&) {});
    }
    // Makes the callback blocking: get() holds this frame, and with it the promise the callback
    // refers to, until the result arrives from whichever thread delivers it.
    static int flush(WriteBack& writeBack, const std::shared_ptr<WriteBack::Handle>& handle, bool close = true) {
        std::promise<int> done;
        writeBack.flush(handle, close, [&](int error) { done.set_value(error); });
        return done.get_future().get();
    }
    static void write(WriteBack& writeBack, WriteBack::Handle& handle, const std::string& text, off_t at = 0) {
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_EQ(writeBack.write(handle, text.data(), text.size(), at), static_cast<ssize_t>(text.size()));
    }
    std::size_t filesInFolder() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
    }

    testsupport::ScratchFolder scratch;
    fs::path folder = scratch.path() / "staging";
    CallPool pool{1, 4};
    MountState state{""};
    Phone phone;
    WriteBack::Target target{"pixel", "Inbox", "report.pdf", "", "", "Pixel/To Pixel/report.pdf", {}};
};

// What a failed upload left survives the mount: a new one finds the record and sends the bytes,
// and only then is the staged copy gone.
TEST_F(WriteBackJournal, AFailedUploadIsSentByTheNextRun) {
    {
        auto writeBack = start();
        phone.failing = true;
        auto handle = writeBack->create(7, target);
        ASSERT_TRUE(handle);
        write(*writeBack, *handle, "only copy");
        EXPECT_EQ(flush(*writeBack, handle), EHOSTUNREACH);
        writeBack->release(handle);
        ASSERT_EQ(WriteBack::records(folder).size(), 1u);
        EXPECT_EQ(WriteBack::records(folder)[0]["state"], "failed");
        EXPECT_EQ(WriteBack::records(folder)[0]["shown_as"], "Pixel/To Pixel/report.pdf");
        // The write-back is shut down before the pool it was given, and the block's end destroys
        // it, so the second run has the folder to itself.
        writeBack->shutdown();
        pool.shutdown();
    }
    // The fixture's pool has been shut down, so the second run needs its own.
    CallPool again{1, 4};
    phone.failing = false;
    // Not made with start(), which would use the old pool and ignore the inode number that is
    // checked here.
    auto writeBack = std::make_unique<WriteBack>(
        WriteBack::Settings{folder, false, 4, nullptr}, again, state,
        [this](uint64_t ino, const WriteBack::Target& sentTo, const fs::path& contents, bool, std::stop_token) {
            EXPECT_EQ(ino, 0u) << "a recovered file has no inode of this run";
            std::lock_guard lock(phone.mutex);
            phone.sent.emplace_back(sentTo, testsupport::readFile(contents));
            return WriteBack::Sent{"Inbox/report.pdf", "v1", "report.pdf", false, nullptr};
        },
        nullptr, [](const WriteBack::Target&, std::stop_token) {},
        [](std::exception_ptr, const std::string&) { return EIO; }, [](const std::string&) {});
    EXPECT_EQ(writeBack->recover(), 1u);
    // recover() may return before the bytes are sent, so the test waits for the record to go.
    ASSERT_TRUE(eventually([&] { return WriteBack::records(folder).empty(); }, 10s));
    std::lock_guard lock(phone.mutex);
    ASSERT_EQ(phone.sent.size(), 1u);
    EXPECT_EQ(phone.sent[0].first.parent, "Inbox");
    EXPECT_EQ(phone.sent[0].first.name, "report.pdf");
    EXPECT_EQ(phone.sent[0].second, "only copy");
    // Waits separately, since an empty journal doesn't prove that the staged file is gone yet. The
    // lock held here doesn't matter to the condition, which only reads the directory.
    EXPECT_TRUE(eventually([&] { return filesInFolder() == 0; }, 10s)) << "the staged copy stays";
}

// A removed file is never sent; one removed during its upload is deleted from the phone after.
TEST_F(WriteBackJournal, RemovedFilesAreNotSentAndLeaveNothing) {
    auto writeBack = start();
    auto handle = writeBack->create(7, target);
    write(*writeBack, *handle, "scratch");
    writeBack->removed(7);
    // Continues at offset 7, right after the seven bytes of "scratch", so the size below is 7 + 4
    // = 11.
    write(*writeBack, *handle, "more", 7);
    ASSERT_TRUE(writeBack->stat(7)) << "fstat of a removed file still open";
    EXPECT_EQ(writeBack->stat(7)->size, 11);
    EXPECT_EQ(flush(*writeBack, handle), 0);
    writeBack->release(handle);
    // Release leaves this shared pointer alive, so the test drops its own reference before it
    // counts the files.
    handle.reset();
    EXPECT_TRUE(phone.sent.empty());
    EXPECT_TRUE(WriteBack::records(folder).empty());
    EXPECT_EQ(filesInFolder(), 0u);
}

// A close that wrote nothing through its descriptor sends nothing; the one that wrote sends once.
TEST_F(WriteBackJournal, OnlyClosesThatChangedSomethingSend) {
    auto writeBack = start();
    auto duplicate = writeBack->create(7, target);
    EXPECT_EQ(flush(*writeBack, duplicate), 0);
    EXPECT_TRUE(phone.sent.empty());
    write(*writeBack, *duplicate, "x\n");
    // The same handle is flushed a second time: a closing flush doesn't end its use, as happens
    // when a program closes one of several duplicated descriptors.
    EXPECT_EQ(flush(*writeBack, duplicate), 0);
    writeBack->release(duplicate);
    ASSERT_EQ(phone.sent.size(), 1u);
    EXPECT_EQ(phone.sent[0].second, "x\n");
    EXPECT_FALSE(writeBack->find(7)) << "a copy the phone holds and nobody writes is let go";
    EXPECT_TRUE(WriteBack::records(folder).empty());
}

} // namespace
