/*
 * Keeps the list of phone drives as JSON in the app group's preferences, and supplies the fixture
 * settings and cookie store that go with it. Without an app group, loading gives an empty list,
 * saving does nothing and cookies come from the process's own store. load() and save() open the
 * preferences separately, so a change that depends on the stored list belongs in modify(), which
 * reads, changes and writes within one callback. sharedSession() also moves the service's cookies
 * out of the process store.
 */
#include "ArvexKit/PhoneDrives.hpp"

#include "platform/Bundle.hpp"
#include "platform/Crypto.hpp"
#include "platform/Files.hpp"
#include "platform/Preferences.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace arvex {

namespace {

const char* const drivesKey = "phoneDrives";
const char* const fixtureKey = "phoneDrivesFixture";

// Null means that no app group is configured; the functions below test for it before use.
std::shared_ptr<platform::Preferences> preferences() {
    auto group = PhoneDrives::appGroup();
    if (!group) return nullptr;
    return platform::Preferences::suite(*group);
}

std::optional<PhoneDrive> decodeDrive(const nlohmann::json& object) {
    if (!object.is_object()) return std::nullopt;
    // The pointer refers into `object` and is valid only while that lives. A value of the wrong
    // type is treated like a missing one.
    auto text = [&](const char* key) -> const std::string* {
        auto it = object.find(key);
        return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    auto flag = [&](const char* key) -> std::optional<bool> {
        auto it = object.find(key);
        if (it == object.end() || !it->is_boolean()) return std::nullopt;
        return it->get<bool>();
    };
    auto id = text("id"), name = text("name"), device = text("device"), folder = text("folder");
    auto files = flag("files"), photos = flag("photos");
    // These tests ask whether each value is present, not whether a flag is set: a stored "files":
    // false passes.
    if (!id || !name || !device || !folder || !files || !photos) return std::nullopt;
    return PhoneDrive(*id, *name, *device, *folder, *files, *photos);
}

// Cookie domains match as in RFC 6265: the domain itself or one of its subdomains, so a cookie of
// "notarvex.example" is not taken for the service's.
bool isServiceDomain(std::string domain) {
    std::string service = ARVEX_COOKIE_DOMAIN;
    auto lower = [](std::string& s) {
        // Taking the character as unsigned matters, because tolower is undefined for negative
        // values other than EOF.
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    };
    lower(domain);
    lower(service);
    if (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
    if (domain == service) return true;
    return domain.size() > service.size() && domain.ends_with(service) &&
           domain[domain.size() - service.size() - 1] == '.';
}

std::vector<PhoneDrive> decodeDrives(const std::string& bytes) {
    // With exceptions off, unreadable text yields a discarded value, which is not an array and so
    // gives an empty list.
    auto array = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
    if (!array.is_array()) return {};
    std::vector<PhoneDrive> drives;
    drives.reserve(array.size());
    for (const auto& object : array) {
        auto drive = decodeDrive(object);
        // One unreadable entry empties the whole result, so callers get the full list or none of
        // it.
        if (!drive) return {};
        drives.push_back(std::move(*drive));
    }
    return drives;
}

std::optional<std::string> encodeDrives(const std::vector<PhoneDrive>& drives) {
    auto array = nlohmann::json::array();
    for (const auto& drive : drives) {
        array.push_back({{"id", drive.id},
                         {"name", drive.name},
                         {"device", drive.device},
                         {"folder", drive.folder},
                         {"files", drive.files},
                         {"photos", drive.photos}});
    }
    try {
        return array.dump(); // throws on text that is not UTF-8
    } catch (const nlohmann::json::exception&) {
        return std::nullopt; // losing every drive is worse than missing this change
    }
}

} // namespace

std::optional<std::string> PhoneDrives::appGroup() {
    auto group = platform::Bundle::main().infoValue("ZinthAppGroup");
    // An empty entry counts as no app group, which spares callers a second test.
    if (group && group->empty()) return std::nullopt;
    return group;
}

std::vector<PhoneDrive> PhoneDrives::load() {
    auto prefs = preferences();
    if (!prefs) return {};
    auto bytes = prefs->data(drivesKey);
    if (!bytes) return {};
    return decodeDrives(*bytes);
}

void PhoneDrives::save(const std::vector<PhoneDrive>& drives) {
    auto prefs = preferences();
    if (!prefs) return;
    if (auto bytes = encodeDrives(drives)) prefs->setData(drivesKey, *bytes);
}

bool PhoneDrives::modify(const std::function<void(std::vector<PhoneDrive>&)>& change) {
    auto prefs = preferences();
    if (!prefs) return false;
    prefs->modify([&](nlohmann::json& suite) {
        std::vector<PhoneDrive> drives;
        // In the raw suite the bytes are base64 text under "$data" inside an object. A missing or
        // differently shaped entry hands an empty list to `change`.
        if (auto it = suite.find(drivesKey); it != suite.end() && it->is_object()) {
            if (auto data = it->find("$data"); data != it->end() && data->is_string()) {
                if (auto bytes = platform::crypto::base64Decode(data->get<std::string>()))
                    drives = decodeDrives(*bytes);
            }
        }
        change(drives);
        // A list that cannot be encoded leaves the stored one as it was.
        if (auto bytes = encodeDrives(drives)) suite[drivesKey] = {{"$data", platform::crypto::base64Encode(*bytes)}};
    });
    // Says that the suite was available and the change was run; it is also returned when encoding
    // failed and the old list stayed.
    return true;
}

bool PhoneDrives::fixture() {
    auto prefs = preferences();
    return prefs && prefs->boolValue(fixtureKey);
}

void PhoneDrives::setFixture(bool on) {
    if (auto prefs = preferences()) prefs->setBool(fixtureKey, on);
}

// Only computes the path of "Fixture/<id>" inside the group container; nothing is created here.
std::optional<std::filesystem::path> PhoneDrives::fixtureFolder(const std::string& id) {
    // The id becomes one folder name: anything else could point the local backend elsewhere.
    if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos ||
        id.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    auto group = appGroup();
    if (!group) return std::nullopt;
    auto container = platform::files::containerURL(*group);
    if (!container) return std::nullopt;
    return *container / "Fixture" / id;
}

// Falls back to the process's store both when there is no app group and when its store cannot be
// obtained.
std::shared_ptr<platform::CookieStore> PhoneDrives::cookies() {
    if (auto group = appGroup()) {
        if (auto store = platform::CookieStore::forGroupContainer(*group)) return store;
    }
    return platform::CookieStore::shared();
}

std::shared_ptr<platform::CookieStore> PhoneDrives::sharedSession() {
    auto group = cookies();
    auto process = platform::CookieStore::shared();
    // With the fallback both names mean one store, and the removal at the end would delete the
    // very cookies to be kept.
    if (group == process) return group;
    std::vector<platform::Cookie> service;
    for (const auto& cookie : process->cookies()) {
        // Cookies of other domains stay where they are. The matches are collected first, so the
        // store is not changed while it is being walked.
        if (isServiceDomain(cookie.domain)) service.push_back(cookie);
    }
    if (service.empty()) return group;
    // An existing group session wins over whatever this process picked up.
    if (group->cookies().empty()) group->update(service, {});
    // Removal comes after the copy. It happens even when the group already had cookies and nothing
    // was copied, so the service's session remains in the group store alone.
    process->update({}, service);
    return group;
}

} // namespace arvex
