#include "extension/Snapshots.hpp"

#include "platform/Crypto.hpp"
#include "platform/Files.hpp"
#include "platform/Unicode.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <set>

namespace zinth {

namespace {

// Anchors come back from the framework as bytes; they are looked up as text, with bytes that
// are not UTF-8 replaced, so a damaged anchor simply is not found.
std::string anchorText(const fileprovider::SyncAnchor& anchor) {
    if (platform::unicode::isValidUTF8(anchor)) return anchor;
    return platform::unicode::utf8(platform::unicode::scalars(anchor));
}

std::optional<std::filesystem::path> fileFor(const std::string& domainIdentifier) {
    if (domainIdentifier.find('/') != std::string::npos || domainIdentifier.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    try {
        return platform::files::applicationSupportDirectory() / ("snapshot-" + domainIdentifier + ".json");
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Appends `text` as a JSON string. Local file names need not be UTF-8: such a name is written
// with its bad bytes replaced, which costs one changed item after a restart, where a file that
// is never written again would cost every anchor.
void appendJSONString(std::string& out, const std::string& text) {
    if (!platform::unicode::isValidUTF8(text)) {
        out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
    }
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            out += "\\u00";
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
        } else {
            out += c;
        }
    }
    out += '"';
}

// Every store of the process, for flushAll. Never destroyed: stores may outlive static
// destruction (a task that still holds one at exit).
struct Registry {
    std::mutex mutex;
    std::set<Snapshots*> stores;
};

Registry& registry() {
    static Registry* const instance = [] {
        auto* made = new Registry;
        std::atexit([] { Snapshots::flushAll(); });
        return made;
    }();
    return *instance;
}

} // namespace

Snapshots::Snapshots(const std::string& domainIdentifier) : file_(fileFor(domainIdentifier)) {
    if (!file_) return;
    // Writers take no lock between processes; only what predates this process is surely dead.
    platform::files::removeStrayTemporaries(*file_, platform::files::processStartTime());
    saved_ = load(*file_);
    auto& all = registry();
    std::lock_guard lock(all.mutex);
    all.stores.insert(this);
}

Snapshots::~Snapshots() {
    if (!file_) return;
    {
        auto& all = registry();
        std::lock_guard lock(all.mutex);
        all.stores.erase(this);
    }
    if (writer_.joinable()) {
        writer_.request_stop();
        writer_.join();
    }
    flush();
}

void Snapshots::flushAll() {
    auto& all = registry();
    // Held throughout, so no store is destroyed meanwhile.
    std::lock_guard lock(all.mutex);
    for (auto* store : all.stores)
        store->flush();
}

Snapshots::Saved Snapshots::load(const std::filesystem::path& file) {
    auto bytes = platform::files::readFile(file);
    if (!bytes) return {};
    auto json = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) return {};
    auto order = json.find("order");
    auto versions = json.find("versions");
    if (order == json.end() || !order->is_array() || versions == json.end() || !versions->is_object()) return {};

    Saved saved;
    for (const auto& anchor : *order) {
        if (!anchor.is_string()) return {};
        saved.order.push_back(anchor.get<std::string>());
    }
    for (const auto& [anchor, map] : versions->items()) {
        if (!map.is_object()) return {};
        auto& paths = saved.versions[anchor];
        for (const auto& [path, version] : map.items()) {
            if (!version.is_string()) return {};
            paths.emplace_hint(paths.end(), path, version.get<std::string>());
        }
    }
    return saved;
}

std::string Snapshots::anchor(const Versions& versions) {
    platform::crypto::Sha256 digest;
    bool first = true;
    for (const auto& [path, version] : versions) {
        if (!first) digest.update("\n");
        first = false;
        digest.update(path);
        digest.update("=");
        digest.update(version);
    }
    return platform::crypto::hex(digest.finish());
}

fileprovider::SyncAnchor Snapshots::record(const std::vector<PhoneItem>& items) {
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(items.size());
    for (const auto& item : items)
        pairs.emplace_back(item.path(), item.snapshotVersion());
    return record(pairs);
}

fileprovider::SyncAnchor Snapshots::record(const std::vector<std::shared_ptr<PhoneItem>>& items) {
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(items.size());
    for (const auto& item : items)
        pairs.emplace_back(item->path(), item->snapshotVersion());
    return record(pairs);
}

fileprovider::SyncAnchor Snapshots::record(const std::vector<std::pair<std::string, std::string>>& pairs) {
    Versions versions;
    for (const auto& [path, version] : pairs)
        versions.emplace(path, version); // the first one wins
    auto key = anchor(versions);
    {
        std::lock_guard lock(mutex_);
        // The latest snapshot again (a drive polled while nothing changed): the anchor names its
        // contents, so there is nothing new to store, and rewriting the file each time is not free.
        if (!saved_.order.empty() && saved_.order.back() == key && saved_.versions.count(key)) return key;
        std::erase(saved_.order, key);
        saved_.order.push_back(key);
        saved_.versions[key] = std::move(versions);
        while (saved_.order.size() > capacity) {
            saved_.versions.erase(saved_.order.front());
            saved_.order.erase(saved_.order.begin());
        }
        dirty_ = true;
    }
    flush();
    return key;
}

std::optional<Snapshots::Versions> Snapshots::versions(const fileprovider::SyncAnchor& anchor) const {
    auto key = anchorText(anchor);
    std::lock_guard lock(mutex_);
    auto it = saved_.versions.find(key);
    if (it == saved_.versions.end()) return std::nullopt;
    return it->second;
}

std::optional<fileprovider::SyncAnchor> Snapshots::latestAnchor() const {
    std::lock_guard lock(mutex_);
    if (saved_.order.empty()) return std::nullopt;
    return saved_.order.back();
}

std::vector<std::string> Snapshots::anchors() const {
    std::lock_guard lock(mutex_);
    return saved_.order;
}

void Snapshots::note(const PhoneItem& item) {
    auto version = item.snapshotVersion();
    std::lock_guard lock(mutex_);
    for (const auto& key : saved_.order)
        saved_.versions[key][item.path()] = version;
    changed();
}

void Snapshots::forget(const std::string& path) {
    const auto below = path + "/";
    std::lock_guard lock(mutex_);
    for (const auto& key : saved_.order) {
        auto& paths = saved_.versions[key];
        paths.erase(path);
        // Everything below the path sorts as one run starting at "<path>/".
        auto first = paths.lower_bound(below);
        auto last = first;
        while (last != paths.end() && last->first.starts_with(below))
            ++last;
        paths.erase(first, last);
    }
    changed();
}

void Snapshots::changed() {
    if (!file_) return;
    dirty_ = true;
    if (!writer_.joinable()) writer_ = std::jthread([this](std::stop_token stop) { writer(stop); });
    wake_.notify_all();
}

void Snapshots::writer(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        if (!wake_.wait(lock, stop, [this] { return dirty_; })) return;
        const auto due = lastWrite_ + writeInterval;
        if (std::chrono::steady_clock::now() < due) {
            wake_.wait_until(lock, stop, due, [] { return false; });
            continue;
        }
        lock.unlock();
        flush();
        lock.lock();
    }
}

void Snapshots::flush() {
    if (!file_) return;
    std::lock_guard serial(fileMutex_);
    std::string bytes;
    {
        std::lock_guard lock(mutex_);
        if (!dirty_) return;
        try {
            bytes = text();
        } catch (const std::exception&) {
            return; // memory stays right; the file is only stale
        }
        dirty_ = false;
        lastWrite_ = std::chrono::steady_clock::now();
    }
    try {
        // The file names the user's files: owner only.
        platform::files::createDirectories(file_->parent_path(), 0700);
        platform::files::writeAtomically(*file_, bytes, 0600);
    } catch (const std::exception&) {
        // Memory stays right; the file is only stale.
    }
}

std::string Snapshots::text() const {
    // Written directly: building a JSON tree of every path first costs many times more, and the
    // lock is held meanwhile.
    std::string bytes = "{\"order\":[";
    for (std::size_t i = 0; i < saved_.order.size(); ++i) {
        if (i) bytes += ',';
        appendJSONString(bytes, saved_.order[i]);
    }
    bytes += "],\"versions\":{";
    bool firstAnchor = true;
    for (const auto& [key, paths] : saved_.versions) {
        if (!firstAnchor) bytes += ',';
        firstAnchor = false;
        appendJSONString(bytes, key);
        bytes += ":{";
        bool firstPath = true;
        for (const auto& [path, version] : paths) {
            if (!firstPath) bytes += ',';
            firstPath = false;
            appendJSONString(bytes, path);
            bytes += ':';
            appendJSONString(bytes, version);
        }
        bytes += '}';
    }
    bytes += "}}";
    return bytes;
}

} // namespace zinth
