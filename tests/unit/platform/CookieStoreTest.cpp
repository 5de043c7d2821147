/*
 * Checks how cookies turn into lines of a Netscape cookie file and back, how they are brought to
 * one spelling, and how stores in memory and on disk keep them. Behaviour common to both kinds of
 * store runs twice through a bool parameter. The file-only tests add a second store on the same
 * file, several processes writing at once, damaged lines and the per-group location. Small helpers
 * build cookies and turn a store's contents into sorted strings, so those comparisons do not
 * depend on listing order.
 */
#include "platform/CookieStore.hpp"
#include "platform/Files.hpp"

#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;
using platform::Cookie;
using platform::CookieStore;
namespace fs = std::filesystem;

namespace {

// Makes a cookie with the value "v" and no expiry. A leading dot in the domain does not set
// includeSubdomains here: a test sets it by hand or lets canonical derive it.
Cookie cookie(std::string name, std::string domain = "relay.arvex.example", std::string path = "/") {
    Cookie c;
    c.name = std::move(name);
    c.value = "v";
    c.domain = std::move(domain);
    c.path = std::move(path);
    return c;
}

std::vector<std::string> names(CookieStore& store) {
    std::vector<std::string> result;
    for (const auto& c : store.cookies())
        result.push_back(c.name + "@" + c.domain + c.path);
    std::sort(result.begin(), result.end());
    return result;
}

std::chrono::system_clock::time_point at(long long seconds) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

TEST(Cookie, NetscapeLinesRoundTrip) {
    Cookie hostOnly = cookie("a", "relay.arvex.example", "/api");
    Cookie domainWide = cookie("b", ".arvex.example");
    domainWide.includeSubdomains = true;
    domainWide.secure = true;
    domainWide.httpOnly = true;
    domainWide.expires = at(1900000000);
    // An empty value leaves the line ending in a tab, which must still be read as a seventh, empty
    // field.
    Cookie emptyValue = cookie("c");
    emptyValue.value = "";

    struct Case {
        Cookie cookie;
        std::string line;
    };
    // An expiry of 0 in the file stands for a cookie without one. The "#HttpOnly_" prefix starts
    // like a comment, so the parser has to tell it from a real comment line.
    const Case cases[] = {
        {hostOnly, "relay.arvex.example\tFALSE\t/api\tFALSE\t0\ta\tv"},
        {domainWide, "#HttpOnly_.arvex.example\tTRUE\t/\tTRUE\t1900000000\tb\tv"},
        {emptyValue, "relay.arvex.example\tFALSE\t/\tFALSE\t0\tc\t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(c.cookie.netscapeLine(), c.line);
        // The added newline is how a line looks when read from a file, and it must not end up in
        // the value.
        EXPECT_EQ(Cookie::fromNetscapeLine(c.line + "\n"), c.cookie);
    }
    // An empty line, a comment, too few fields and an expiry that is not a number all give nullopt
    // rather than an exception.
    for (const char* bad : {"", "# Netscape HTTP Cookie File", "too\tfew\tfields", "d\tFALSE\t/\tFALSE\tsoon\tn\tv"})
        EXPECT_EQ(Cookie::fromNetscapeLine(bad), std::nullopt) << bad;
}

TEST(Cookie, ExpiriesBeyondTheClockNeverWrapIntoThePast) {
    // Found by fuzzing the cookie file: seconds * 10^9 overflowed the clock's count.
    const auto far = Cookie::fromNetscapeLine("relay.arvex.example\tFALSE\t/\tFALSE\t38000589536\ta\tv");
    // A 64-bit count of nanoseconds ends near 9.22 * 10^9 seconds. Wrapped, 38000589536 seconds
    // would become about 1107101388, a moment in 2005, and the cookie would look expired.
    ASSERT_TRUE(far && far->expires);
    EXPECT_FALSE(far->isExpired(std::chrono::system_clock::now()));
    const auto past = Cookie::fromNetscapeLine("relay.arvex.example\tFALSE\t/\tFALSE\t-38000589536\ta\tv");
    // The expiry must still be present: without one the cookie would count as having no end at
    // all.
    ASSERT_TRUE(past && past->expires);
    EXPECT_TRUE(past->isExpired(std::chrono::system_clock::now()));
}

TEST(Cookie, MadeFromPropertiesTakesTheOriginsHost) {
    auto c = Cookie::make("http://127.0.0.1:8080/base/", "/", "arvex_native", "verifier", false);
    // Only the host is kept; the scheme, port and base path are dropped.
    EXPECT_EQ(c.domain, "127.0.0.1");
    EXPECT_FALSE(c.includeSubdomains);
    EXPECT_FALSE(c.expires);
    // A bad URL throws here, whereas a bad cookie line gives nullopt.
    EXPECT_THROW(Cookie::make("not a url", "/", "n", "v", false), std::invalid_argument);
}

TEST(CookieStore, CookiesAreKeptInOneSpelling) {
    Cookie c = cookie("n", ".Arvex.EXAMPLE", "");
    // The file holds whole seconds, so canonical drops the half second. Otherwise a cookie would
    // differ from itself after being written and read back.
    c.expires = at(1900000000) + 500ms;
    auto canonical = CookieStore::canonical(c);
    EXPECT_EQ(canonical.domain, ".arvex.example");
    EXPECT_TRUE(canonical.includeSubdomains);
    EXPECT_EQ(canonical.path, "/");
    EXPECT_EQ(canonical.expires, at(1900000000));

    Cookie tabbed = cookie("n");
    // Tabs separate the fields of a line, so a tab inside a value would shift the fields after it.
    tabbed.value = "a\tb";
    EXPECT_THROW(CookieStore::canonical(tabbed), std::invalid_argument);
    EXPECT_THROW(CookieStore::canonical(cookie("n", "")), std::invalid_argument);
}

// The parameter picks the store: false for memory, true for a file. Each test gets its own fixture
// object and directory, so a file-backed store starts without a file.
class CookieStoreKinds : public ::testing::TestWithParam<bool> {
  protected:
    std::shared_ptr<CookieStore> make() {
        return GetParam() ? CookieStore::makeFileBacked(dir.path() / "cookies.txt") : CookieStore::makeInMemory();
    }
    platformtest::TempDir dir;
};

TEST_P(CookieStoreKinds, DeleteRemovesExactlyTheCookieNamed) {
    auto store = make();
    store->setCookie(cookie("s"));
    store->setCookie(cookie("s", "relay.arvex.example", "/api"));
    store->setCookie(cookie("s", ".arvex.example"));
    store->setCookie(cookie("t"));
    // Name, domain and path must all match. The cookies named "s" on another path or on the dotted
    // domain stay.
    store->deleteCookie(cookie("s", "relay.arvex.example", "/api"));
    EXPECT_EQ(names(*store),
              (std::vector<std::string>{"s@.arvex.example/", "s@relay.arvex.example/", "t@relay.arvex.example/"}));
}

TEST_P(CookieStoreKinds, SettingReplacesTheSameCookieAndExpiredOnesAreNotListed) {
    auto store = make();
    store->setCookie(cookie("s"));
    // The upper-case host names the same cookie, so this replaces the first one only if domains
    // are compared in canonical form.
    Cookie newer = cookie("s", "RELAY.arvex.example");
    newer.value = "newer";
    store->setCookie(newer);
    Cookie expired = cookie("old");
    expired.expires = std::chrono::system_clock::now() - 1s;
    store->setCookie(expired);
    Cookie fading = cookie("fading");
    // An hour leaves room for a slow run, so this cookie cannot expire before it is listed.
    fading.expires = std::chrono::system_clock::now() + 1h;
    store->setCookie(fading);

    auto listed = store->cookies();
    ASSERT_EQ(listed.size(), 2u);
    // These indexes rely on both kinds of store listing "s" before "fading".
    EXPECT_EQ(listed[0].value, "newer");
    EXPECT_EQ(listed[1].name, "fading");
}

// The lambda names the two variants in test output, where they would otherwise be numbered.
INSTANTIATE_TEST_SUITE_P(Stores, CookieStoreKinds, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "FileBacked" : "InMemory"; });

TEST(FileCookieStore, TwoStoresOverOneFileSeeEachOthersChanges) {
    platformtest::TempDir dir;
    fs::path file = dir.path() / "jar" / "cookies.txt";
    auto first = CookieStore::makeFileBacked(file);
    auto second = CookieStore::makeFileBacked(file);

    first->setCookie(cookie("refresh_token"));
    // The second store was made before the file existed, so it has to read the file again to see
    // this cookie.
    EXPECT_EQ(names(*second), std::vector<std::string>{"refresh_token@relay.arvex.example/"});
    second->setCookie(cookie("access"));
    second->deleteCookie(cookie("refresh_token"));
    EXPECT_EQ(names(*first), std::vector<std::string>{"access@relay.arvex.example/"});

    EXPECT_EQ(platformtest::permissions(file), 0600u);
    EXPECT_EQ(platformtest::permissions(file.parent_path()), 0700u);
    EXPECT_NE(platformtest::readAll(file).find("relay.arvex.example\tFALSE\t/\tFALSE\t0\taccess\tv"),
              std::string::npos);
}

// Each write reads the file afresh under the lock, so processes writing at once lose nothing.
TEST(FileCookieStore, ProcessesSettingCookiesAtOnceLoseNone) {
    platformtest::TempDir dir;
    const fs::path file = dir.path() / "cookies.txt";
    constexpr int processes = 8, each = 50;
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Each child opens its own store after the fork, so no store object or descriptor is
            // shared between the writers.
            auto store = CookieStore::makeFileBacked(file);
            for (int c = 0; c < each; ++c)
                store->setCookie(cookie("p" + std::to_string(p) + "c" + std::to_string(c)));
            ::_exit(0);
        }
        // Only the parent gets here, as each child leaves through _exit. That skips the
        // destructors and exit handlers copied by the fork and keeps the child from running on
        // into the other tests.
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // WEXITSTATUS has meaning only after a normal exit, so WIFEXITED is tested first.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // The names, such as "p3c7", are all distinct, so 8 * 50 = 400 cookies must remain. A lost
    // update would lower the count.
    EXPECT_EQ(CookieStore::makeFileBacked(file)->cookies().size(), static_cast<std::size_t>(processes * each));
}

TEST(FileCookieStore, DamagedLinesCostOnlyThemselves) {
    platformtest::TempDir dir;
    fs::path file = dir.path() / "cookies.txt";
    // One good line sits among a comment, garbage, an empty line and control bytes, so reading
    // must go on past each bad line.
    platformtest::writeAll(file,
                           "# Netscape HTTP Cookie File\ngarbage\n\nhost\tFALSE\t/\tFALSE\t0\tgood\t1\n\x01\x02\n");
    auto store = CookieStore::makeFileBacked(file);
    EXPECT_EQ(names(*store), std::vector<std::string>{"good@host/"});
}

TEST(FileCookieStore, GroupStoreLivesInTheGroupContainerAndIsOneObjectPerGroup) {
    platformtest::TempDir dir;
    // Must come before the store is requested, because the group's path is built from this
    // variable.
    platformtest::ScopedEnv data("XDG_DATA_HOME", dir.path().string());
    auto store = CookieStore::forGroupContainer("group.zinth.test");
    // This compares pointers: the second call returns the same object, not another store on the
    // same file.
    EXPECT_EQ(store, CookieStore::forGroupContainer("group.zinth.test"));
    EXPECT_NE(store, CookieStore::shared());
    store->setCookie(cookie("n"));
    fs::path file = dir.path() / "zinth" / "groups" / "group.zinth.test" / "Cookies" / "cookies.txt";
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(platformtest::permissions(file.parent_path()), 0700u);

    // The group name becomes a directory name, so an empty name or one that could lead elsewhere
    // gets the shared store instead.
    for (const char* unsafe : {"", "..", "../escape", "a/b"})
        EXPECT_EQ(CookieStore::forGroupContainer(unsafe), CookieStore::shared()) << unsafe;
}

} // namespace
