/*
 * Stores anchors in a JSON object of domains, each an object from container to base64 text.
 * Nothing is cached: each call reads the file again and so sees what other programs wrote. Writers
 * hold the mutex and then a lock named after the file; readers take just the mutex and rely on the
 * file being replaced in one step.
 */
#include "host/common/AnchorStore.hpp"

#include "platform/Crypto.hpp"
#include "platform/Files.hpp"
#include "platform/NamedLock.hpp"

#include <nlohmann/json.hpp>

namespace zinth::host {

namespace {

// A missing or damaged file counts as an empty object, so lookups give no anchor and the next
// setAnchor() starts the file afresh.
nlohmann::json readObject(const std::filesystem::path& file) {
    auto text = platform::files::readFile(file);
    if (!text) return nlohmann::json::object();
    auto json = nlohmann::json::parse(*text, nullptr, false);
    return json.is_object() ? json : nlohmann::json::object();
}

} // namespace

AnchorStore::AnchorStore() : AnchorStore(platform::files::stateDirectory() / "anchors.json") {}

AnchorStore::AnchorStore(std::filesystem::path file) : file_(std::move(file)) {}

std::optional<fileprovider::SyncAnchor> AnchorStore::anchor(const std::string& domain,
                                                            const fileprovider::ItemIdentifier& container) const {
    std::lock_guard lock(mutex_);
    const auto all = readObject(file_);
    auto domainIt = all.find(domain);
    if (domainIt == all.end() || !domainIt->is_object()) return std::nullopt;
    auto it = domainIt->find(container);
    if (it == domainIt->end() || !it->is_string()) return std::nullopt;
    // Anchors are bytes; base64 keeps them intact in JSON.
    return platform::crypto::base64Decode(it->get<std::string>());
}

void AnchorStore::setAnchor(const std::string& domain, const fileprovider::ItemIdentifier& container,
                            const fileprovider::SyncAnchor& anchor) {
    std::lock_guard lock(mutex_);
    // Other programs change other domains' anchors in the same file.
    platform::NamedLock writers("anchors " + file_.string());
    // Read under the named lock: a copy read before it could undo another program's change when
    // written back.
    auto all = readObject(file_);
    if (!all[domain].is_object()) all[domain] = nlohmann::json::object();
    all[domain][container] = platform::crypto::base64Encode(anchor);
    platform::files::createDirectories(file_.parent_path(), 0700);
    platform::files::writeAtomically(file_, all.dump(2), 0600);
}

void AnchorStore::forget(const std::string& domain) {
    std::lock_guard lock(mutex_);
    platform::NamedLock writers("anchors " + file_.string());
    auto all = readObject(file_);
    // An unknown domain causes no write, so forgetting never creates the file.
    if (all.erase(domain) == 0) return;
    platform::files::writeAtomically(file_, all.dump(2), 0600);
}

} // namespace zinth::host
