#include "extension/Snapshots.hpp"

#include "platform/Crypto.hpp"
#include "platform/Files.hpp"
#include "platform/JSONString.hpp"
#include "platform/Unicode.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <utility>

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
void appendJSONString(std::string& out, std::string_view text) {
    if (!platform::json::appendString(out, text))
        out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Reads JSON text of the shapes the store writes, straight into strings: building a JSON tree of
// every path first costs several times more. Each step answers false on anything it does not
// expect (an escape the store never writes, say), and the caller then hands the text to the
// general parser.
class Scanner {
  public:
    explicit Scanner(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

    // Takes `c` (after any whitespace) if it comes next.
    bool take(char c) {
        skipSpace();
        if (at_ == end_ || *at_ != c) return false;
        ++at_;
        return true;
    }
    bool atEnd() {
        skipSpace();
        return at_ == end_;
    }
    bool string(std::string& out) {
        if (!take('"')) return false;
        out.clear();
        while (true) {
            const char* run = at_;
            while (at_ != end_ && *at_ != '"' && *at_ != '\\' && static_cast<unsigned char>(*at_) >= 0x20)
                ++at_;
            out.append(run, at_);
            if (at_ == end_ || static_cast<unsigned char>(*at_) < 0x20) return false;
            if (*at_++ == '"') return true;
            if (at_ == end_) return false;
            switch (*at_++) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                // Only the control characters the store escapes; other code points go the long way.
                if (end_ - at_ < 4 || at_[0] != '0' || at_[1] != '0') return false;
                const int high = hexDigit(at_[2]), low = hexDigit(at_[3]);
                if (high < 0 || high > 1 || low < 0) return false;
                out += static_cast<char>(high * 16 + low);
                at_ += 4;
                break;
            }
            default:
                return false;
            }
        }
    }

  private:
    static int hexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    void skipSpace() {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t'))
            ++at_;
    }

    const char* at_;
    const char* end_;
};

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

// The digest of "path=version" lines joined by line feeds, fed to SHA-256 in large blocks:
// one update per line costs more than the hashing itself.
class LineDigest {
  public:
    LineDigest() { buffer_.reserve(blockSize + 512); }
    void add(std::string_view path, std::string_view version) {
        if (!first_) buffer_ += '\n';
        first_ = false;
        buffer_ += path;
        buffer_ += '=';
        buffer_ += version;
        if (buffer_.size() >= blockSize) {
            digest_.update(buffer_);
            buffer_.clear();
        }
    }
    std::string finish() {
        digest_.update(buffer_);
        return platform::crypto::hex(digest_.finish());
    }

  private:
    static constexpr std::size_t blockSize = 64 * 1024;
    platform::crypto::Sha256 digest_;
    std::string buffer_;
    bool first_ = true;
};

} // namespace

Snapshots::Snapshots(const std::string& domainIdentifier) : file_(fileFor(domainIdentifier)) {
    if (!file_) return;
    // Writers take no lock between processes; only what predates this process is surely dead.
    platform::files::removeStrayTemporaries(*file_, platform::files::processStartTime());
    saved_ = load(*file_);
    for (const auto& [key, held] : saved_.versions)
        onDisk_.emplace(key, !held.recorded);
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
    stopWriting();
}

void Snapshots::flushAll() {
    auto& all = registry();
    // Held throughout, so no store is destroyed meanwhile.
    std::lock_guard lock(all.mutex);
    for (auto* store : all.stores)
        store->flush();
}

std::optional<Snapshots::Saved> Snapshots::scan(std::string_view text) {
    Scanner scanner(text);
    Saved saved;
    bool order = false, versions = false;
    std::string key, path, version;
    if (!scanner.take('{')) return std::nullopt;
    do {
        if (!scanner.string(key) || !scanner.take(':')) return std::nullopt;
        if (key == "order" && !order) {
            order = true;
            if (!scanner.take('[')) return std::nullopt;
            if (scanner.take(']')) continue;
            do {
                if (!scanner.string(saved.order.emplace_back())) return std::nullopt;
            } while (scanner.take(','));
            if (!scanner.take(']')) return std::nullopt;
        } else if (key == "versions" && !versions) {
            versions = true;
            if (!scanner.take('{')) return std::nullopt;
            if (scanner.take('}')) continue;
            do {
                if (!scanner.string(key) || !scanner.take(':') || !scanner.take('{')) return std::nullopt;
                auto& map = saved.versions[key].map;
                Pairs paths;
                if (!scanner.take('}')) {
                    do {
                        if (!scanner.string(path) || !scanner.take(':') || !scanner.string(version))
                            return std::nullopt;
                        paths.add(path, version);
                    } while (scanner.take(','));
                    if (!scanner.take('}')) return std::nullopt;
                }
                map = std::make_shared<Versions>(std::move(paths));
            } while (scanner.take(','));
            if (!scanner.take('}')) return std::nullopt;
        } else {
            return std::nullopt;
        }
    } while (scanner.take(','));
    if (!scanner.take('}') || !scanner.atEnd() || !order || !versions) return std::nullopt;
    return saved;
}

Snapshots::Saved Snapshots::load(const std::filesystem::path& file) {
    auto bytes = platform::files::readFile(file);
    if (!bytes) return {};
    if (auto saved = scan(*bytes)) {
        markRecorded(*saved);
        return std::move(*saved);
    }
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
        Pairs paths;
        for (const auto& [path, version] : map.items()) {
            if (!version.is_string()) return {};
            paths.add(path, version.get_ref<const std::string&>());
        }
        saved.versions[anchor].map = std::make_shared<Versions>(std::move(paths));
    }
    markRecorded(saved);
    return saved;
}

void Snapshots::markRecorded(Saved& saved) {
    // Notes may have changed a snapshot before it was written; one whose versions still give its
    // anchor is as good as recorded.
    for (auto& [anchor, held] : saved.versions)
        held.recorded = Snapshots::anchor(*held.map) == anchor;
}

std::string Snapshots::anchor(const Versions& versions) {
    LineDigest digest;
    for (const auto& [path, version] : versions)
        digest.add(path, version);
    return digest.finish();
}

fileprovider::SyncAnchor Snapshots::record(const std::vector<PhoneItem>& items) {
    Pairs pairs;
    pairs.reserve(items.size());
    for (const auto& item : items)
        pairs.add(item.path(), item.snapshotVersion());
    return record(std::move(pairs));
}

fileprovider::SyncAnchor Snapshots::record(const std::vector<std::shared_ptr<PhoneItem>>& items) {
    Pairs pairs;
    pairs.reserve(items.size());
    for (const auto& item : items)
        pairs.add(item->path(), item->snapshotVersion());
    return record(std::move(pairs));
}

fileprovider::SyncAnchor Snapshots::record(Pairs&& pairs) {
    auto versions = std::make_shared<Versions>(std::move(pairs));
    auto key = anchor(*versions);

    // The latest snapshot again (a drive polled while nothing changed): the anchor names its
    // contents, so there is nothing new to store or write. Not so when notes changed what is
    // stored: it would claim versions this listing did not show.
    {
        std::lock_guard lock(mutex_);
        if (!saved_.order.empty() && saved_.order.back() == key) {
            auto it = saved_.versions.find(key);
            if (it != saved_.versions.end() && it->second.recorded) return key;
        }
    }
    bool writeNow = false;
    {
        std::lock_guard lock(mutex_);
        saved_.versions[key] = {std::move(versions), true, {}};
        writeNow = makeNewest(key);
    }
    if (writeNow) flush();
    return key;
}

bool Snapshots::renew(const fileprovider::SyncAnchor& anchor, const std::shared_ptr<const Versions>& versions) {
    const auto key = anchorText(anchor);
    bool writeNow = false;
    {
        std::lock_guard lock(mutex_);
        auto it = saved_.versions.find(key);
        if (it == saved_.versions.end() || it->second.map != versions || !it->second.recorded) return false;
        if (!saved_.order.empty() && saved_.order.back() == key) return true;
        writeNow = makeNewest(key);
    }
    if (writeNow) flush();
    return true;
}

bool Snapshots::makeNewest(const std::string& key) {
    std::erase(saved_.order, key);
    saved_.order.push_back(key);
    while (saved_.order.size() > capacity) {
        saved_.versions.erase(saved_.order.front());
        saved_.order.erase(saved_.order.begin());
    }
    // See the header: the anchor may wait for the writer unless the file may hold it with notes.
    if (auto it = onDisk_.find(key); file_ && it != onDisk_.end() && it->second) {
        dirty_ = true;
        return true;
    }
    changed();
    return false;
}

std::optional<Snapshots::Versions> Snapshots::versions(const fileprovider::SyncAnchor& anchor) {
    auto found = shared(anchor);
    if (!found) return std::nullopt;
    return *found;
}

std::shared_ptr<const Snapshots::Versions> Snapshots::shared(const fileprovider::SyncAnchor& anchor) {
    auto key = anchorText(anchor);
    Held held;
    {
        std::lock_guard lock(mutex_);
        auto it = saved_.versions.find(key);
        if (it == saved_.versions.end()) return nullptr;
        fold(it->second);
        if (it->second.pending.empty()) return it->second.map;
        held = it->second;
    }
    // Still held elsewhere, or many changes kept aside: they go into a copy, made without the lock.
    auto map = merged(held);
    std::shared_ptr<Versions> replaced;
    {
        std::lock_guard lock(mutex_);
        replaced = adopt(key, taken(held), map);
    }
    return map;
}

void Snapshots::change(const std::string& key, Change change) {
    auto& held = saved_.versions[key];
    held.recorded = false;
    change.serial = ++held.changes;
    if (!held.map) held.map = std::make_shared<Versions>();
    // Nobody can take a new share without mutex_, so a count of one means nobody else has it.
    const bool free = held.map.use_count() == 1;
    // A new version of a path it holds goes in at once. A path added or removed would move the
    // entries after it: those wait to go in together, in one pass over the snapshot.
    if (free && held.pending.empty() && change.version && held.map->replace(change.path, *change.version)) return;
    // The same path noted again (a file saved over and over): only the last note counts.
    auto& pending = held.pending;
    if (change.version && !pending.empty() && pending.back().version && pending.back().path == change.path)
        pending.back() = std::move(change);
    else
        pending.push_back(std::move(change));
    if (free && pending.size() >= foldAt) fold(held);
}

void Snapshots::fold(Held& held) {
    if (held.pending.empty() || held.pending.size() > foldMost || held.map.use_count() > 1) return;
    apply(held.pending.begin(), held.pending.end(), *held.map);
    held.pending.clear();
}

std::shared_ptr<Snapshots::Versions> Snapshots::merged(const Held& held) {
    auto map = std::make_shared<Versions>(*held.map);
    apply(held.pending.begin(), held.pending.end(), *map);
    return map;
}

std::shared_ptr<Snapshots::Versions> Snapshots::adopt(const std::string& key, const Taken& taken,
                                                      std::shared_ptr<Versions> map) {
    auto it = saved_.versions.find(key);
    if (it == saved_.versions.end()) return map;
    auto& held = it->second;
    // Changes are only added at the end while the map is held (taken holds it), and one added
    // in place of the last gets a new serial: the first `count` are still those merged when the
    // last of them has the same serial.
    if (held.map != taken.map || held.pending.size() < taken.count ||
        (taken.count && held.pending[taken.count - 1].serial != taken.last))
        return map;
    held.pending.erase(held.pending.begin(), held.pending.begin() + static_cast<std::ptrdiff_t>(taken.count));
    std::swap(held.map, map);
    return map;
}

void Snapshots::apply(const Change& change, Versions& versions) {
    if (change.version)
        versions.set(change.path, *change.version);
    else
        versions.forget(change.path);
}

void Snapshots::apply(std::deque<Change>::const_iterator first, std::deque<Change>::const_iterator last,
                      Versions& versions) {
    // One at a time moves the entries after each; many go in one pass over the snapshot.
    if (last - first < 4) {
        for (; first != last; ++first)
            apply(*first, versions);
        return;
    }
    Versions::Changes changes;
    for (; first != last; ++first) {
        if (first->version)
            changes.set(first->path, *first->version);
        else
            changes.forget(first->path);
    }
    versions.apply(changes);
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
        change(key, {item.path(), version});
    changed();
}

void Snapshots::forget(const std::string& path) {
    std::lock_guard lock(mutex_);
    for (const auto& key : saved_.order)
        change(key, {path, std::nullopt});
    changed();
}

void Snapshots::changed() {
    if (!file_) return;
    // The writer waits for the first change only; waking it for every note costs a switch each.
    const bool first = !std::exchange(dirty_, true);
    if (!writer_.joinable()) writer_ = std::jthread([this](std::stop_token stop) { writer(stop); });
    if (first) wake_.notify_all();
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

void Snapshots::stopWriting() {
    std::jthread writer;
    {
        std::lock_guard lock(mutex_);
        writer = std::move(writer_);
    }
    if (writer.joinable()) {
        writer.request_stop();
        writer.join();
    }
    flush();
}

void Snapshots::flush() {
    if (!file_) return;
    std::lock_guard serial(fileMutex_);
    // A shallow copy: the snapshots themselves are shared, and a note meanwhile keeps its change
    // aside (change()), so the text is made and written without holding the store's lock.
    Saved saved;
    std::vector<std::pair<std::string, bool>> written; // anchor, notes in it
    struct Adopted {
        std::string key;
        Taken taken;
        std::shared_ptr<Versions> map;
    };
    std::vector<Adopted> adopted; // declared before the lock below: what it replaces goes after
    {
        std::lock_guard lock(mutex_);
        if (!dirty_) return;
        try {
            // What is kept aside goes in first, where nobody holds the snapshot: no copy then.
            for (auto& [key, held] : saved_.versions)
                fold(held);
            saved = saved_;
            for (const auto& [key, held] : saved_.versions)
                written.emplace_back(key, !held.recorded);
            // Until the write is done, the file may hold either the old anchors or these.
            for (const auto& [key, noted] : written)
                onDisk_[key] = onDisk_[key] || noted;
        } catch (const std::exception&) {
            return; // memory stays right; the file is only stale
        }
        dirty_ = false;
        lastWrite_ = std::chrono::steady_clock::now();
    }
    try {
        // Changes kept aside go into copies, here without the lock; the store takes them on after.
        for (auto& [key, held] : saved.versions) {
            if (held.pending.empty()) continue;
            auto map = merged(held);
            adopted.push_back({key, taken(held), map});
            held.map = std::move(map);
        }
        // The file names the user's files: owner only.
        platform::files::createDirectories(file_->parent_path(), 0700);
        platform::files::writeAtomically(
            *file_, [&](const platform::files::ByteSink& write) { writeText(saved, write); }, 0600);
    } catch (const std::exception&) {
        return; // memory stays right; the file is only stale
    }
    saved = {}; // let go of the shares before taking the lock, so what was kept aside goes in
    std::lock_guard lock(mutex_);
    for (auto& [key, taken, map] : adopted) {
        map = adopt(key, taken, std::move(map));
        // Its share would keep fold() below from working; the last one goes after the lock.
        if (taken.map.use_count() > 1) taken.map.reset();
    }
    for (auto& [key, held] : saved_.versions)
        fold(held);
    onDisk_ =
        std::map<std::string, bool>(std::make_move_iterator(written.begin()), std::make_move_iterator(written.end()));
}

void Snapshots::writeText(const Saved& saved, const platform::files::ByteSink& write) {
    // Written directly: building a JSON tree of every path first costs many times more. Handed
    // on in blocks, so the text of a large drive never exists whole.
    constexpr std::size_t block = 256 * 1024;
    std::string bytes;
    bytes.reserve(block + 4096);
    const auto spill = [&] {
        if (bytes.size() < block) return;
        write(bytes);
        bytes.clear();
    };
    bytes = "{\"order\":[";
    for (std::size_t i = 0; i < saved.order.size(); ++i) {
        if (i) bytes += ',';
        appendJSONString(bytes, saved.order[i]);
    }
    bytes += "],\"versions\":{";
    bool firstAnchor = true;
    for (const auto& [key, held] : saved.versions) {
        const auto& paths = *held.map;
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
            spill();
        }
        bytes += '}';
    }
    bytes += "}}";
    write(bytes);
}

} // namespace zinth
