/*
 * Runs the local-disk backend against a real folder tree in a temporary directory and checks both
 * what it returns and what it leaves on disk. The fixture builds the tree before each test: a root
 * the backend is given, a sibling folder it must not reach, and links that stay inside or lead
 * out. The tests call the backend with paths relative to that root, then read the files directly,
 * so a wrong answer and a wrong side effect both show. Where calls must be refused, the tree is
 * pictured before and after, and the two pictures must be equal.
 */
#include "extension/LocalBackend.hpp"

#include "TestEnvironment.hpp"
#include "platform/Files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

namespace {

namespace fs = std::filesystem;
using arvex::FileEntry;
using extensiontest::TestEnvironment;
using zinth::LocalBackend;

// A file that cannot be read gives a marker text instead of an exception, so the comparison in the
// test fails and shows why.
std::string contents(const fs::path& file) {
    return platform::files::readFile(file).value_or("<unreadable>");
}

// Missing parent folders are made first, because opening a stream does not create them. An
// existing file is truncated. The stream is a temporary, so it is closed, and the bytes are
// written out, by the end of the statement.
void put(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

// Every file below a folder with its contents (links not followed), to show nothing changed.
std::map<std::string, std::string> snapshotOf(const fs::path& dir) {
    std::map<std::string, std::string> result;
    for (const auto& item : fs::recursive_directory_iterator(dir)) {
        auto key = item.path().lexically_relative(dir).string();
        // The link test has to come first: is_directory() follows links, so a link to a folder
        // would otherwise be recorded as "dir" and a link to a file as that file's contents. A
        // replaced or redirected link would then go unnoticed.
        result[key] = item.is_symlink()     ? "link:" + fs::read_symlink(item.path()).string()
                      : item.is_directory() ? "dir"
                                            : contents(item.path());
    }
    return result;
}

std::set<std::string> pathsOf(const std::vector<FileEntry>& entries) {
    std::set<std::string> paths;
    for (const auto& e : entries)
        paths.insert(e.path.value_or("<none>"));
    return paths;
}

// GoogleTest builds a new fixture object for each test, so changes one test makes to the tree are
// not seen by the next.
class LocalBackendTest : public ::testing::Test {
  protected:
    void SetUp() override {
        put(root / "Inbox" / "b.txt", "bee");
        put(root / "Inbox" / ".hidden", "h");
        put(root / "Inbox" / "sub" / "a.txt", "alpha");
        put(root / "Inbox" / "sub" / "deeper" / "c.txt", "c");
        put(root / "Outbox" / "A.TXT", "upper");
        put(root / ".root-hidden", "r");
        put(outside / "secret.txt", "secret");
        // A relative target is resolved from the folder that holds the link: drive/Inbox plus
        // ../../outside is the outside folder next to the root. The next link reaches the same
        // place by an absolute target, and the third stays inside the root.
        fs::create_directory_symlink("../../outside", root / "Inbox" / "out");
        fs::create_symlink(outside / "secret.txt", root / "Inbox" / "outfile");
        fs::create_symlink("sub/a.txt", root / "Inbox" / "inlink");
    }

    // Upload sources lie beside the root, not in it, so making one does not change a listing or
    // snapshot of the drive.
    fs::path local(const std::string& name, const std::string& bytes) {
        auto file = env.dir() / "sources" / name;
        put(file, bytes);
        return file;
    }

    // The order of these members matters: they are initialised from top to bottom, the two paths
    // are taken from env, and the backend is built on root.
    TestEnvironment env;
    fs::path root = env.dir() / "drive";
    fs::path outside = env.dir() / "outside";
    LocalBackend backend{root};
};

TEST_F(LocalBackendTest, ListGivesDirectChildrenWithDrivePaths) {
    EXPECT_EQ(pathsOf(backend.list("")), (std::set<std::string>{"Inbox", "Outbox", ".root-hidden"}));
    EXPECT_EQ(pathsOf(backend.list("Inbox")),
              (std::set<std::string>{"Inbox/b.txt", "Inbox/.hidden", "Inbox/sub", "Inbox/inlink"}))
        << "hidden names are listed; links leading outside are not";
    // The slash at the end is accepted and not doubled in the paths that come back.
    EXPECT_EQ(pathsOf(backend.list("Inbox/sub/")), (std::set<std::string>{"Inbox/sub/a.txt", "Inbox/sub/deeper"}));

    // A missing folder and a file are errors here, not empty listings, so a caller can tell them
    // from a folder with nothing in it.
    EXPECT_THROW(backend.list("Inbox/missing"), fs::filesystem_error);
    EXPECT_THROW(backend.list("Inbox/b.txt"), fs::filesystem_error);
}

TEST_F(LocalBackendTest, EntriesDescribeTheLocalItem) {
    // 2024-05-01T12:00:00.7Z: the fraction is dropped, not rounded.
    const timespec times[2] = {{0, UTIME_OMIT}, {1714564800, 700'000'000}};
    // UTIME_OMIT leaves the access time alone; only the modification time is set, with 700,000,000
    // ns as the fraction.
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / "Inbox" / "b.txt").c_str(), times, 0), 0);
    auto file = backend.stat("Inbox/b.txt");
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, (FileEntry{"b.txt", "Inbox/b.txt", false, 3, "2024-05-01T12:00:00Z", std::nullopt}));

    auto folder = backend.stat("Inbox/sub");
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->name, "sub");
    EXPECT_EQ(folder->isDir, true);
    EXPECT_FALSE(folder->size);
    EXPECT_TRUE(folder->modifiedAt);

    auto linked = backend.stat("Inbox/inlink");
    ASSERT_TRUE(linked) << "a link that stays inside works as its target";
    // Five bytes is the length of "alpha" in the target. The link itself would report nine, the
    // length of "sub/a.txt".
    EXPECT_EQ(linked->size, 5);

    // The last path goes through a file as if it were a folder. The system reports that
    // differently from a missing name, but stat() must answer both with no item.
    for (const char* missing : {"Inbox/nope.txt", "Nope", "Inbox/b.txt/inside"}) {
        EXPECT_FALSE(backend.stat(missing)) << missing;
    }
    EXPECT_FALSE(LocalBackend(env.dir() / "no-such-root").stat("Inbox")) << "no root, no items";
}

TEST_F(LocalBackendTest, ListAllWalksEveryTopThatExists) {
    // "Photos" does not exist under the root and is passed over without an error, while "Outbox"
    // exists but was not asked for, so nothing of it may appear.
    auto entries = backend.listAll({"Inbox", "Photos"});
    EXPECT_EQ(pathsOf(entries), (std::set<std::string>{"Inbox/b.txt", "Inbox/.hidden", "Inbox/sub", "Inbox/sub/a.txt",
                                                       "Inbox/sub/deeper", "Inbox/sub/deeper/c.txt", "Inbox/inlink"}));
    std::vector<std::string> order;
    for (const auto& e : entries) {
        order.push_back(*e.path);
        EXPECT_EQ(e.name, fs::path(*e.path).filename().string());
        EXPECT_FALSE(e.reason);
    }
    // A path that is not found gets the index one past the end, so the comparison below also fails
    // if the folder is missing from the list.
    auto position = [&](const std::string& p) { return std::find(order.begin(), order.end(), p) - order.begin(); };
    EXPECT_LT(position("Inbox/sub"), position("Inbox/sub/a.txt")) << "a folder comes before its contents";

    EXPECT_TRUE(backend.listAll({"Photos"}).empty());
    EXPECT_TRUE(backend.listAll({"..", "", "/"}).empty()) << "never a place that is not a top";
    EXPECT_TRUE(LocalBackend(env.dir() / "no-such-root").listAll({"Inbox"}).empty());
}

TEST_F(LocalBackendTest, EveryFetchIsANewPrivateCopy) {
    auto first = backend.fetch("Inbox/sub/a.txt");
    auto second = backend.fetch("Inbox/sub/a.txt");
    EXPECT_NE(first, second);
    for (const auto& copy : {first, second}) {
        // Copies lie directly in the temporary folder. Their names keep the original one as the
        // ending, extension included, with something in front that keeps two copies apart.
        EXPECT_EQ(copy.parent_path(), env.temporary());
        EXPECT_TRUE(copy.filename().string().ends_with("-a.txt")) << copy;
        EXPECT_EQ(contents(copy), "alpha");
        EXPECT_EQ(TestEnvironment::mode(copy), 0600u);
    }
    EXPECT_EQ(contents(root / "Inbox" / "sub" / "a.txt"), "alpha");

    auto folder = backend.fetch("Inbox/sub");
    // A folder is fetched with everything below it, down to the second level here.
    EXPECT_EQ(contents(folder / "a.txt"), "alpha");
    EXPECT_EQ(contents(folder / "deeper" / "c.txt"), "c");

    EXPECT_THROW(backend.fetch("Inbox/missing.txt"), fs::filesystem_error);
}

TEST_F(LocalBackendTest, UploadReplacesAndLeavesTheSource) {
    auto source = local("new.txt", "fresh contents");
    backend.upload(source, "Inbox/b.txt");
    EXPECT_EQ(contents(root / "Inbox" / "b.txt"), "fresh contents");
    EXPECT_EQ(contents(source), "fresh contents");

    backend.upload(source, "Outbox/brand new.txt");
    EXPECT_EQ(contents(root / "Outbox" / "brand new.txt"), "fresh contents");

    // Reading through the link would give the new contents even if the upload had gone to its
    // target, so only the check on sub/a.txt tells the two cases apart.
    backend.upload(source, "Inbox/inlink");
    EXPECT_EQ(contents(root / "Inbox" / "sub" / "a.txt"), "alpha") << "the link is replaced, not its target";
    EXPECT_EQ(contents(root / "Inbox" / "inlink"), "fresh contents");

    // Hidden names are part of a listing, so a leftover with a leading dot would be seen here too.
    EXPECT_EQ(pathsOf(backend.list("Inbox")),
              (std::set<std::string>{"Inbox/b.txt", "Inbox/.hidden", "Inbox/sub", "Inbox/inlink"}))
        << "no temporary file is left behind";
}

TEST_F(LocalBackendTest, FailedUploadLeavesEverythingAsItWas) {
    auto source = local("new.txt", "fresh");
    const auto before = snapshotOf(root);

    // Upload does not create missing parent folders, and must not leave one behind when it fails.
    EXPECT_THROW(backend.upload(source, "Inbox/missing/a.txt"), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(root / "Inbox" / "missing"));
    // The next two sources cannot be copied as files: one does not exist, the other is a folder.
    // The existing b.txt has to survive both.
    EXPECT_THROW(backend.upload(env.dir() / "sources" / "gone.txt", "Inbox/b.txt"), fs::filesystem_error);
    EXPECT_THROW(backend.upload(env.dir() / "sources", "Inbox/b.txt"), fs::filesystem_error);
    EXPECT_THROW(backend.upload(source, "Inbox/sub"), fs::filesystem_error) << "a folder is not replaced by a file";
    EXPECT_THROW(backend.upload(source, ""), fs::filesystem_error);

    // A source that opens but fails while it is read: the copy breaks off half way.
    if (int fd = ::open("/proc/self/mem", O_RDONLY); fd >= 0) {
        ::close(fd);
        // Reading starts at address zero, which is normally not mapped, so the open succeeds and
        // the read fails. A copy written straight over b.txt would have destroyed it by then.
        EXPECT_THROW(backend.upload("/proc/self/mem", "Inbox/b.txt"), fs::filesystem_error);
    } else {
        ADD_FAILURE() << "/proc/self/mem cannot be opened; the interrupted copy was not tried";
    }
    EXPECT_EQ(snapshotOf(root), before);
}

TEST_F(LocalBackendTest, MakeFolderAndDelete) {
    // Both levels are missing beforehand and are created in one call.
    backend.makeFolder("Outbox/new/deeper");
    EXPECT_TRUE(fs::is_directory(root / "Outbox" / "new" / "deeper"));
    EXPECT_NO_THROW(backend.makeFolder("Outbox/new")) << "an existing folder is fine";
    EXPECT_THROW(backend.makeFolder("Inbox/b.txt"), fs::filesystem_error);
    EXPECT_THROW(backend.makeFolder("Inbox/b.txt/x"), fs::filesystem_error);

    backend.delete_("Inbox/b.txt");
    backend.delete_("Inbox/sub");
    // Its target went with Inbox/sub one line earlier, so the link now dangles. Deleting must act
    // on the link itself and not depend on what it points to.
    backend.delete_("Inbox/inlink");
    backend.delete_("Inbox/never-there");
    EXPECT_EQ(pathsOf(backend.list("Inbox")), (std::set<std::string>{"Inbox/.hidden"}));
    EXPECT_EQ(contents(outside / "secret.txt"), "secret");

    EXPECT_THROW(backend.delete_(""), fs::filesystem_error) << "the root is the drive itself";
    EXPECT_THROW(backend.delete_("/"), fs::filesystem_error);
    EXPECT_TRUE(fs::is_directory(root / "Inbox"));
    EXPECT_NO_THROW(LocalBackend(env.dir() / "no-such-root").delete_("Inbox/a"));
}

TEST_F(LocalBackendTest, FreePathIgnoresLetterCase) {
    // Outbox holds "A.TXT", which counts as the same name as "a.txt". The number goes before the
    // extension and starts at 2.
    EXPECT_EQ(backend.freePath("a.txt", "Outbox"), "Outbox/a 2.txt");
    put(root / "Outbox" / "a 2.TXT", "");
    EXPECT_EQ(backend.freePath("a.txt", "Outbox"), "Outbox/a 3.txt");
    // Only the given folder counts: b.txt is taken in Inbox but free in Outbox.
    EXPECT_EQ(backend.freePath("b.txt", "Outbox"), "Outbox/b.txt");
    EXPECT_EQ(backend.freePath("inbox", ""), "inbox 2") << "a drive path has no leading slash";
    EXPECT_EQ(backend.freePath("new", ""), "new");
    EXPECT_THROW(backend.freePath("a.txt", "Missing"), fs::filesystem_error);
}

// Paths that are not plain drive paths, or that lead out through a link, reach nothing outside.
TEST_F(LocalBackendTest, NothingOutsideTheRootIsReached) {
    struct Case {
        std::string path;
        std::errc error;
    };
    const std::string rootInbox = (root / "Inbox" / "b.txt").string();
    const Case cases[] = {
        {"..", std::errc::invalid_argument},
        {"../outside/secret.txt", std::errc::invalid_argument},
        {"Inbox/../../outside/secret.txt", std::errc::invalid_argument},
        {"Inbox/sub/..", std::errc::invalid_argument},
        {".", std::errc::invalid_argument},
        {"./Inbox/b.txt", std::errc::invalid_argument},
        {"/etc/passwd", std::errc::invalid_argument},
        {rootInbox, std::errc::invalid_argument}, // absolute even though it points inside
        {"Inbox/out", std::errc::permission_denied},
        {"Inbox/out/secret.txt", std::errc::permission_denied},
        {"Inbox/out/new-folder", std::errc::permission_denied},
        {"Inbox/outfile", std::errc::permission_denied},
    };
    const auto source = local("evil.txt", "overwritten");
    const auto outsideBefore = snapshotOf(outside);
    const auto rootBefore = snapshotOf(root);

    for (const auto& c : cases) {
        SCOPED_TRACE("path \"" + c.path + "\"");
        // stat() answers a refused path like a missing one, with no item, whereas the operations
        // below must throw.
        EXPECT_FALSE(backend.stat(c.path));
        // Both the exception and its code are checked. A call that returns normally is a failure
        // too, and the operation's name is put in the message because all six share this code.
        auto expectRefused = [&](const char* operation, const std::function<void()>& call) {
            try {
                call();
                ADD_FAILURE() << operation << " succeeded";
            } catch (const fs::filesystem_error& error) {
                EXPECT_EQ(error.code(), c.error) << operation << ": " << error.what();
            }
        };
        expectRefused("list", [&] { backend.list(c.path); });
        expectRefused("fetch", [&] { backend.fetch(c.path); });
        expectRefused("upload", [&] { backend.upload(source, c.path); });
        expectRefused("makeFolder", [&] { backend.makeFolder(c.path); });
        expectRefused("delete", [&] { backend.delete_(c.path); });
        expectRefused("freePath", [&] { backend.freePath("x", c.path); });
    }
    // Compared once after all the cases, so a change made by one of the calls above shows up here.
    EXPECT_EQ(snapshotOf(outside), outsideBefore);
    EXPECT_EQ(snapshotOf(root), rootBefore);
    EXPECT_TRUE(fs::is_empty(env.temporary())) << "no fetch copied anything";
    EXPECT_EQ(pathsOf(backend.listAll({"Inbox"})).count("Inbox/out/secret.txt"), 0u);
}

} // namespace
