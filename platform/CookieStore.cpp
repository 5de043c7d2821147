// Cookie stores.
//
// - One spelling per cookie (canonical()), so a cookie listed here, read back from libcurl or
//   from the file compares equal and replaces its older self.
// - The file-backed store keeps a copy of the file and re-reads it when the file's identity
//   (inode, size, modification time) changed: another process wrote it. Writers take an
//   exclusive flock on "<file>.lock", re-read, change, and replace the file atomically; the lock
//   file, not the cookie file, is locked because the rename gives the cookie file a new inode.

#include "platform/CookieStore.hpp"

#include "platform/FileDescriptor.hpp"
#include "platform/Files.hpp"

#include <algorithm>
#include <cctype>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace fs = std::filesystem;

namespace {

bool sameIdentity(const Cookie& a, const Cookie& b) {
    return a.name == b.name && a.domain == b.domain && a.path == b.path;
}

void apply(std::vector<Cookie>& jar, const std::vector<Cookie>& set, const std::vector<Cookie>& remove) {
    for (const auto& cookie : remove)
        std::erase_if(jar, [&](const Cookie& c) { return sameIdentity(c, cookie); });
    for (const auto& cookie : set) {
        auto it = std::find_if(jar.begin(), jar.end(), [&](const Cookie& c) { return sameIdentity(c, cookie); });
        if (it != jar.end())
            *it = cookie;
        else
            jar.push_back(cookie);
    }
    auto now = std::chrono::system_clock::now();
    std::erase_if(jar, [&](const Cookie& c) { return c.isExpired(now); });
}

std::vector<Cookie> unexpired(const std::vector<Cookie>& jar) {
    std::vector<Cookie> result;
    auto now = std::chrono::system_clock::now();
    for (const auto& cookie : jar)
        if (!cookie.isExpired(now)) result.push_back(cookie);
    return result;
}

std::vector<Cookie> canonicalAll(const std::vector<Cookie>& cookies) {
    std::vector<Cookie> result;
    result.reserve(cookies.size());
    for (const auto& cookie : cookies)
        result.push_back(CookieStore::canonical(cookie));
    return result;
}

// For removals: a cookie that cannot be stored cannot be in the store either.
std::vector<Cookie> canonicalStorable(const std::vector<Cookie>& cookies) {
    std::vector<Cookie> result;
    for (const auto& cookie : cookies) {
        try {
            result.push_back(CookieStore::canonical(cookie));
        } catch (const std::invalid_argument&) {
        }
    }
    return result;
}

class InMemoryCookieStore final : public CookieStore {
  public:
    std::vector<Cookie> cookies() override {
        std::lock_guard lock(mutex_);
        return unexpired(jar_);
    }
    void setCookie(const Cookie& cookie) override { update({cookie}, {}); }
    void deleteCookie(const Cookie& cookie) override { update({}, {cookie}); }
    void update(const std::vector<Cookie>& set, const std::vector<Cookie>& remove) override {
        auto toSet = canonicalAll(set);
        auto toRemove = canonicalStorable(remove);
        std::lock_guard lock(mutex_);
        apply(jar_, toSet, toRemove);
    }

  private:
    std::mutex mutex_;
    std::vector<Cookie> jar_;
};

class FileCookieStore final : public CookieStore {
  public:
    explicit FileCookieStore(fs::path file) : file_(std::move(file)), lockFile_(file_.string() + ".lock") {}

    std::vector<Cookie> cookies() override {
        std::lock_guard lock(mutex_);
        if (auto now = identity(); now != identity_) {
            jar_ = read();
            identity_ = now;
        }
        return unexpired(jar_);
    }
    void setCookie(const Cookie& cookie) override { update({cookie}, {}); }
    void deleteCookie(const Cookie& cookie) override { update({}, {cookie}); }

    void update(const std::vector<Cookie>& set, const std::vector<Cookie>& remove) override {
        auto toSet = canonicalAll(set);
        auto toRemove = canonicalStorable(remove);
        std::lock_guard lock(mutex_);
        const FileDescriptor held = openLock(); // closing releases the flock
        // Every writer holds the lock: a temporary file seen now is left by one that died.
        if (held) files::removeStrayTemporaries(file_);
        // Start from what is on disk now: another process may have written since we last looked.
        jar_ = read();
        apply(jar_, toSet, toRemove);
        try {
            files::writeAtomically(file_, serialise(jar_), 0600);
        } catch (const std::exception&) {
            // Like the system's store, a failed write is not reported; this process keeps the
            // change in memory.
        }
        identity_ = identity();
    }

  private:
    struct Identity {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{};
        bool operator==(const Identity& o) const {
            return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
                   modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
        }
    };

    Identity identity() const {
        struct stat st {};
        if (::stat(file_.c_str(), &st) != 0) return {};
        return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim};
    }

    FileDescriptor openLock() const {
        try {
            files::createDirectories(file_.parent_path(), 0700);
        } catch (const std::exception&) {
        }
        FileDescriptor fd(::open(lockFile_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        int locked = -1;
        while (fd && (locked = ::flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
        }
        // Only a descriptor that holds the lock is handed back: callers rely on it being held.
        return locked == 0 ? std::move(fd) : FileDescriptor();
    }

    std::vector<Cookie> read() const {
        std::vector<Cookie> jar;
        auto text = files::readFile(file_);
        if (!text) return jar;
        std::istringstream lines(*text);
        for (std::string line; std::getline(lines, line);) {
            auto cookie = Cookie::fromNetscapeLine(line);
            if (!cookie) continue;
            try {
                apply(jar, {canonical(*cookie)}, {});
            } catch (const std::invalid_argument&) {
                // A damaged line costs that cookie only.
            }
        }
        return jar;
    }

    static std::string serialise(const std::vector<Cookie>& jar) {
        std::string text =
            "# Netscape HTTP Cookie File\n# Written by zinth; shared by the processes of one app group.\n\n";
        for (const auto& cookie : jar) {
            text += cookie.netscapeLine();
            text += '\n';
        }
        return text;
    }

    const fs::path file_;
    const fs::path lockFile_;
    std::mutex mutex_;
    std::vector<Cookie> jar_;
    Identity identity_;
};

bool hasLineBreakOrTab(const std::string& text) {
    return text.find_first_of("\t\r\n") != std::string::npos;
}

} // namespace

void CookieStore::update(const std::vector<Cookie>& set, const std::vector<Cookie>& remove) {
    for (const auto& cookie : remove)
        deleteCookie(cookie);
    for (const auto& cookie : set)
        setCookie(cookie);
}

Cookie CookieStore::canonical(Cookie cookie) {
    if (cookie.name.empty()) throw std::invalid_argument("A cookie needs a name.");
    if (hasLineBreakOrTab(cookie.name) || hasLineBreakOrTab(cookie.value) || hasLineBreakOrTab(cookie.domain) ||
        hasLineBreakOrTab(cookie.path))
        throw std::invalid_argument("A cookie's name, value, domain and path cannot hold tabs or line breaks.");
    std::string domain = cookie.domain;
    bool subdomains = cookie.includeSubdomains;
    while (domain.starts_with('.')) {
        domain.erase(0, 1);
        subdomains = true;
    }
    if (domain.empty()) throw std::invalid_argument("A cookie needs a domain.");
    std::transform(domain.begin(), domain.end(), domain.begin(), [](unsigned char c) { return std::tolower(c); });
    if (subdomains) domain.insert(domain.begin(), '.');
    cookie.domain = std::move(domain);
    cookie.includeSubdomains = subdomains;
    // push_back, not = "/": GCC 12 reports a false overlapping copy for the assignment here.
    if (cookie.path.empty()) cookie.path.push_back('/');
    if (cookie.expires) cookie.expires = std::chrono::floor<std::chrono::seconds>(*cookie.expires);
    return cookie;
}

std::shared_ptr<CookieStore> CookieStore::makeInMemory() {
    return std::make_shared<InMemoryCookieStore>();
}

std::shared_ptr<CookieStore> CookieStore::makeFileBacked(const fs::path& file) {
    return std::make_shared<FileCookieStore>(file);
}

std::shared_ptr<CookieStore> CookieStore::shared() {
    static const auto store = makeInMemory();
    return store;
}

std::shared_ptr<CookieStore> CookieStore::forGroupContainer(const std::string& groupIdentifier) {
    auto container = files::containerURL(groupIdentifier);
    if (!container) return shared();
    fs::path file = *container / "Cookies" / "cookies.txt";
    try {
        files::createDirectories(file.parent_path(), 0700);
    } catch (const std::exception&) {
    }
    // One object per file, so every user in the process shares one copy and one lock order.
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<CookieStore>> stores;
    std::lock_guard lock(mutex);
    auto& store = stores[file.string()];
    if (!store) store = makeFileBacked(file);
    return store;
}

} // namespace platform
