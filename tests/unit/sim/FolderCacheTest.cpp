// The folder cache answers as a fresh read of the disk would, however the folder changed since.

#include "sim/FolderCache.hpp"
#include "SimFixture.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <thread>

namespace simtest {
namespace {

using arvexsim::FolderCache;
using Typed = std::vector<std::pair<std::string, unsigned char>>;

// Checks the answers of a FolderCache against the disk through additions, removals, renames,
// replacements, idle time, a tight bound and eight threads. names() and typed() flatten an answer
// into a plain vector, and onDisk() builds the same shape from a directory iterator, so one
// equality check covers names, order and, where compared, types. Tests that need a kept read first
// call settle(), directly or through sixFoldersOfABC(), because a read taken too soon after a
// change is not kept. Each test makes its own folder and caches, so no state passes between them.
constexpr const char* leftOut = ".hidden-";

// Long enough after a change for a read to be kept.
void settle() {
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
}

std::vector<std::string> names(const FolderCache::Children& children) {
    std::vector<std::string> out;
    for (const auto& child : *children)
        out.push_back(child.name);
    return out;
}

Typed typed(const FolderCache::Children& children) {
    Typed out;
    for (const auto& child : *children)
        out.emplace_back(child.name, child.type);
    return out;
}

// What a fresh read finds, in byte order.
Typed onDisk(const fs::path& folder) {
    Typed out;
    for (const auto& entry : fs::directory_iterator(folder)) {
        auto name = entry.path().filename().string();
        if (name.starts_with(leftOut)) continue;
        // The link test comes first because is_directory() follows links: a link to a folder would
        // otherwise count as DT_DIR.
        const auto type = entry.is_symlink() ? DT_LNK : entry.is_directory() ? DT_DIR : DT_REG;
        out.emplace_back(name, static_cast<unsigned char>(type));
    }
    // Directory iteration has no promised order. Pairs sort by name first, and std::string
    // compares chars as unsigned, which gives byte order.
    std::sort(out.begin(), out.end());
    return out;
}

// Six folders holding "a", "b" and "c", settled.
std::vector<fs::path> sixFoldersOfABC(const fs::path& root) {
    std::vector<fs::path> folders;
    for (int i = 0; i < 6; ++i) {
        folders.push_back(root / std::to_string(i));
        for (const char* name : {"a", "b", "c"})
            writeFile(folders.back() / name, "");
    }
    settle();
    return folders;
}

TEST(FolderCache, ChildrenComeInByteOrderWithTheirTypesAndWithoutTheLeftOutPrefix) {
    TempDir dir;
    const auto folder = dir.path() / "f";
    for (const char* name : {"b", "a b", "B", "é", ".hidden-upload"})
        writeFile(folder / name, "x");
    fs::create_directory(folder / "d");
    fs::create_symlink("b", folder / "l");
    FolderCache cache(leftOut);
    // "B" is 0x42, "a b" starts with 0x61 and "é" with 0xC3 in UTF-8, hence first, second and
    // last. The link reports its own type, not that of "b".
    EXPECT_EQ(typed(cache.children(folder)),
              (Typed{{"B", DT_REG}, {"a b", DT_REG}, {"b", DT_REG}, {"d", DT_DIR}, {"l", DT_LNK}, {"é", DT_REG}}));
    // A missing folder and a plain file both give an empty list rather than a null pointer, so
    // callers can dereference without a check.
    EXPECT_TRUE(cache.children(dir.path() / "missing")->empty());
    EXPECT_TRUE(cache.children(folder / "b")->empty());
}

TEST(FolderCache, AChangeAfterAKeptReadIsSeen) {
    struct Case {
        const char* change;
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        {"a file added", [](const fs::path& f) { writeFile(f / "c", ""); }},
        {"a file removed", [](const fs::path& f) { fs::remove(f / "a"); }},
        {"a file renamed", [](const fs::path& f) { fs::rename(f / "a", f / "z"); }},
        {"a file replaced by a folder of its name",
         [](const fs::path& f) {
             // The names stay "a" and "b" here; only the type changes, which is why the final
             // check compares typed() and not names().
             fs::remove(f / "a");
             fs::create_directory(f / "a");
         }},
        {"the folder replaced by another",
         [](const fs::path& f) {
             // The path stays the same but now leads to a different directory, with "a" in both,
             // "b" gone and "q" new.
             fs::rename(f, f.string() + ".old");
             writeFile(f / "a", "");
             writeFile(f / "q", "");
         }},
        {"a file added and the folder's modification time put back",
         [](const fs::path& f) {
             struct stat before {};
             ASSERT_EQ(::stat(f.c_str(), &before), 0);
             writeFile(f / "c", "");
             // utimensat takes access time first, then modification time. Afterwards the
             // modification time equals the one before the change, so it alone cannot reveal the
             // new file.
             const struct timespec times[] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
         }},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto folder = dir.path() / "f";
        writeFile(folder / "a", "");
        writeFile(folder / "b", "");
        settle();
        FolderCache cache(leftOut);
        ASSERT_EQ(names(cache.children(folder)), (std::vector<std::string>{"a", "b"}));
        ASSERT_GT(cache.held(), 0u) << "the read is kept, so the next may come from it";
        c.make(folder);
        EXPECT_EQ(typed(cache.children(folder)), onDisk(folder)) << c.change;
    }
}

// Time stamps are coarse: most of these changes land in the same tick as the read before them.
TEST(FolderCache, AChangeRightAfterAReadIsSeen) {
    TempDir dir;
    const auto folder = dir.path() / "f";
    fs::create_directory(folder);
    FolderCache cache(leftOut);
    for (int i = 0; i < 300; ++i) {
        // Changes 0 and 1 add "0" and "1", change 2 removes "1", change 3 adds "3", and so on:
        // both growth and shrinkage are read back at once, without settle().
        if (i % 3 == 2)
            fs::remove(folder / std::to_string(i - 1));
        else
            writeFile(folder / std::to_string(i), "");
        ASSERT_EQ(typed(cache.children(folder)), onDisk(folder)) << "after change " << i;
    }
}

TEST(FolderCache, HoldsNoMoreThanItsBoundAndDropsFoldersLeftIdle) {
    TempDir dir;
    const auto folders = sixFoldersOfABC(dir.path());
    const std::vector<std::string> abc = {"a", "b", "c"};

    FolderCache small(leftOut, 10);
    // The second round returns to folders already read, so answers must be right whether they were
    // kept or dropped in between.
    for (int round = 0; round < 2; ++round) {
        for (const auto& folder : folders) {
            EXPECT_EQ(names(small.children(folder)), abc);
            EXPECT_LE(small.held(), 10u);
        }
    }
    // Without this, a cache that keeps nothing would pass the bound check above.
    EXPECT_GT(small.held(), 0u);

    FolderCache brief(leftOut, 1000, std::chrono::milliseconds(1));
    EXPECT_EQ(names(brief.children(folders[0])), abc);
    // Both folders hold the same three names, so an equal figure after the second read means the
    // first folder went as the second came in.
    const auto one = brief.held();
    ASSERT_GT(one, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(names(brief.children(folders[1])), abc);
    EXPECT_EQ(brief.held(), one) << "the idle folder is dropped as another is read";
}

// A bound this small makes the threads drop folders that others are still reading.
TEST(FolderCache, ThreadsSharingItEachGetWholeAnswers) {
    TempDir dir;
    const auto folders = sixFoldersOfABC(dir.path());
    FolderCache cache(leftOut, 10);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is copied because the loop changes it while threads run; the rest is taken by
        // reference and outlives the joins below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i)
                if (names(cache.children(folders[(i + t) % folders.size()])) != std::vector<std::string>{"a", "b", "c"})
                    ++wrong;
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, 0);
}

} // namespace
} // namespace simtest
