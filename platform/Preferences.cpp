/*
 * Keeps a JSON object in one file without caching it: the getters go through value(), which parses
 * the whole file again, and the setters go through modify(), which reads, changes and rewrites it
 * under two locks. The mutex orders threads sharing one object; the flock on a sibling file orders
 * other objects and processes. Readers take neither lock and rely on the atomic replacement to see
 * a complete suite.
 */
#include "platform/Preferences.hpp"

#include "platform/Crypto.hpp"
#include "platform/FileDescriptor.hpp"
#include "platform/Files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {

namespace fs = std::filesystem;

Preferences::Preferences(fs::path file) : file_(std::move(file)) {}

std::shared_ptr<Preferences> Preferences::suite(const std::string& groupIdentifier) {
    auto container = files::containerURL(groupIdentifier);
    if (!container) return nullptr;
    return std::make_shared<Preferences>(*container / "preferences.json");
}

nlohmann::json Preferences::read() const {
    auto text = files::readFile(file_);
    if (!text) return nlohmann::json::object();
    // With exceptions off, bad text parses to a discarded value, so the object test below catches
    // it as well as valid JSON such as [1].
    auto value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return nlohmann::json::object();
    return value;
}

namespace {

// The flock on "<suite>.lock" (not the suite itself, whose inode each atomic write replaces).
class SuiteLock {
  public:
    explicit SuiteLock(const fs::path& file) {
        const std::string path = file.string() + ".lock";
        fd_ = FileDescriptor(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        // Stays -1 when the open failed, so held_ ends up false; the loop retries only a wait
        // broken by a signal.
        int locked = -1;
        while (fd_ && (locked = ::flock(fd_.get(), LOCK_EX)) != 0 && errno == EINTR) {
        }
        held_ = locked == 0;
    }
    bool held() const { return held_; }

  private:
    FileDescriptor fd_; // closing releases the flock
    bool held_ = false;
};

} // namespace

// `change` must not call modify(), set() or remove() on this object, because the mutex is not
// recursive. It is not called at all when the folder cannot be made.
void Preferences::modify(const std::function<void(nlohmann::json&)>& change) {
    std::lock_guard lock(mutex_);
    try {
        // The folder must exist before the lock file can be created in it; a bare file name has an
        // empty parent, hence ".".
        files::createDirectories(file_.parent_path().empty() ? fs::path(".") : file_.parent_path(), 0700);
    } catch (const std::exception&) {
        return;
    }
    SuiteLock suiteLock(file_);
    // Every writer holds the lock: a temporary file seen now is left by one that died.
    if (suiteLock.held()) files::removeStrayTemporaries(file_);
    auto suite = read();
    change(suite);
    try {
        // The replace handler substitutes invalid UTF-8 in strings, where the default would throw.
        files::writeAtomically(file_, suite.dump(2, ' ', false, nlohmann::json::error_handler_t::replace), 0600);
    } catch (const std::exception&) {
        // Failed writes are ignored, as the system's preferences do.
    }
}

std::optional<nlohmann::json> Preferences::value(const std::string& key) const {
    auto suite = read();
    auto it = suite.find(key);
    if (it == suite.end()) return std::nullopt;
    return *it;
}

std::optional<std::string> Preferences::data(const std::string& key) const {
    auto stored = value(key);
    if (!stored || !stored->is_object()) return std::nullopt;
    // {"$data": "aGk="} yields "hi"; a plain string stored through set() yields nothing.
    auto it = stored->find("$data");
    if (it == stored->end() || !it->is_string()) return std::nullopt;
    return crypto::base64Decode(it->get<std::string>());
}

bool Preferences::boolValue(const std::string& key) const {
    auto stored = value(key);
    return stored && stored->is_boolean() && stored->get<bool>();
}

void Preferences::set(const std::string& key, const nlohmann::json& value) {
    modify([&](nlohmann::json& suite) { suite[key] = value; });
}

void Preferences::setData(const std::string& key, const std::string& bytes) {
    set(key, nlohmann::json{{"$data", crypto::base64Encode(bytes)}});
}

void Preferences::setBool(const std::string& key, bool value) {
    set(key, value);
}

void Preferences::remove(const std::string& key) {
    modify([&](nlohmann::json& suite) { suite.erase(key); });
}

} // namespace platform
