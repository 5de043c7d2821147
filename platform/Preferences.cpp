#include "platform/Preferences.hpp"
#include "platform/Crypto.hpp"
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
    auto value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return nlohmann::json::object();
    return value;
}

void Preferences::update(const std::function<void(nlohmann::json&)>& change) {
    std::lock_guard lock(mutex_);
    try {
        files::createDirectories(file_.parent_path().empty() ? fs::path(".") : file_.parent_path(), 0700);
    } catch (const std::exception&) {
        return;
    }
    // Read, change and write under a lock that other processes take too, so two writers never
    // lose each other's keys.
    std::string lockPath = file_.string() + ".lock";
    int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd >= 0)
        while (::flock(lockFd, LOCK_EX) != 0 && errno == EINTR) {
        }
    auto suite = read();
    change(suite);
    try {
        files::writeAtomically(file_, suite.dump(2, ' ', false, nlohmann::json::error_handler_t::replace), 0600);
    } catch (const std::exception&) {
        // Failed writes are ignored, as the system's preferences do.
    }
    if (lockFd >= 0) ::close(lockFd);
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
    auto it = stored->find("$data");
    if (it == stored->end() || !it->is_string()) return std::nullopt;
    return crypto::base64Decode(it->get<std::string>());
}

bool Preferences::boolValue(const std::string& key) const {
    auto stored = value(key);
    return stored && stored->is_boolean() && stored->get<bool>();
}

void Preferences::set(const std::string& key, const nlohmann::json& value) {
    update([&](nlohmann::json& suite) { suite[key] = value; });
}

void Preferences::setData(const std::string& key, const std::string& bytes) {
    set(key, nlohmann::json{{"$data", crypto::base64Encode(bytes)}});
}

void Preferences::setBool(const std::string& key, bool value) { set(key, value); }

void Preferences::remove(const std::string& key) {
    update([&](nlohmann::json& suite) { suite.erase(key); });
}

} // namespace platform
