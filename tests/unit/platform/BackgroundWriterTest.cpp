#include "platform/BackgroundWriter.hpp"
#include "platform/FileDescriptor.hpp"

#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <string>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using platform::BackgroundWriter;
using platform::FileDescriptor;

namespace {

// Bytes that differ at every offset within a period no buffer size divides.
std::string stream(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
    return bytes;
}

TEST(BackgroundWriterTest, WritesEveryByteInOrderWhateverTheChunking) {
    platformtest::TempDir tmp;
    constexpr std::size_t bufferSize = 4096;
    struct Case {
        std::size_t size;
        std::size_t chunk;
    };
    // Empty; shorter than one buffer (written by finish, no thread); exactly one buffer; many
    // buffers through a queue of two, in chunks smaller than, equal to and larger than a buffer.
    for (const Case c : {Case{0, 1}, Case{100, 7}, Case{bufferSize, bufferSize}, Case{200'003, 333},
                         Case{200'003, bufferSize}, Case{200'003, 3 * bufferSize + 5}}) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes in chunks of " + std::to_string(c.chunk));
        const auto file = tmp.path() / "out";
        FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd);
        const std::string bytes = stream(c.size);
        {
            BackgroundWriter writer(fd.get(), bufferSize, 2);
            for (std::size_t at = 0; at < bytes.size(); at += c.chunk)
                ASSERT_TRUE(writer.write(bytes.data() + at, std::min(c.chunk, bytes.size() - at)));
            EXPECT_EQ(writer.finish(), 0);
        }
        EXPECT_TRUE(platformtest::readAll(file) == bytes) << "the file differs from what was written";
    }
}

TEST(BackgroundWriterTest, AFailedWriteIsReportedWithItsErrno) {
    // /dev/full fails every write with ENOSPC, as a full disk does.
    for (const std::size_t size : {std::size_t(100), std::size_t(1) << 20}) {
        SCOPED_TRACE(size < 4096 ? "written by finish" : "written by the thread");
        FileDescriptor fd(::open("/dev/full", O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        BackgroundWriter writer(fd.get(), 4096, 2);
        const std::string bytes = stream(size);
        bool refused = false;
        for (std::size_t at = 0; at < bytes.size() && !refused; at += 1000)
            refused = !writer.write(bytes.data() + at, std::min<std::size_t>(1000, bytes.size() - at));
        if (size > 4096) {
            EXPECT_TRUE(refused) << "writes went on being taken after the file refused them";
            EXPECT_EQ(writer.error(), ENOSPC);
        }
        EXPECT_EQ(writer.finish(), ENOSPC);
    }
}

TEST(BackgroundWriterTest, StopWakesAProducerWaitingForAFileThatDoesNotTakeBytes) {
    // A pipe nobody reads stands for a file system that hangs: the thread's write blocks once
    // the pipe is full, every buffer fills, and the producer waits for one.
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    FileDescriptor reader(ends[0]), writerEnd(ends[1]);
    auto writer = std::make_unique<BackgroundWriter>(writerEnd.get(), 1 << 16, 2);
    const std::string chunk(1 << 16, 'x');
    auto producer = std::async(std::launch::async, [&] {
        // Far more than the pipe and the buffers hold.
        for (int i = 0; i < 64; ++i)
            if (!writer->write(chunk.data(), chunk.size())) return true;
        return false;
    });
    ASSERT_EQ(producer.wait_for(100ms), std::future_status::timeout) << "the producer should be waiting for a buffer";

    const auto start = std::chrono::steady_clock::now();
    writer->stop();
    ASSERT_EQ(producer.wait_for(5s), std::future_status::ready) << "stop() left the producer waiting";
    EXPECT_TRUE(producer.get()) << "write() should say the bytes were not taken";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(writer->finish(), ECANCELED);

    // The thread's write under way ends once the pipe drains; then the writer can go.
    auto drain = std::async(std::launch::async, [&] {
        char sink[1 << 16];
        while (::read(reader.get(), sink, sizeof sink) > 0) {
        }
    });
    writer.reset();
    writerEnd = FileDescriptor();
    drain.get();
}

} // namespace
