#pragma once
// What the companion app and the extension share through the app group: the drive list, the
// demonstration switch, each drive's demonstration folder and the service's cookie store.
//
// The app writes; the extension only reads. Nothing here reports an error: without an app group
// the list is empty, the switch off, there is no demonstration folder and the cookie store is
// the process's own; stored data that does not decode reads as an empty list.
//
// Stored form, shared with other programs: the group's preferences hold under "phoneDrives" a
// data value whose bytes are a JSON array of objects with the keys "id", "name", "device",
// "folder" (strings), "files" and "photos" (booleans), all required; one malformed object makes
// the whole list read as empty. "phoneDrivesFixture" is the switch (boolean).
//
// Nothing is cached: every call looks at the app group and reads the preferences again, so a
// change made by another process is seen by the next call.

#include "ArvexKit/PhoneDrive.hpp"
#include "platform/CookieStore.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace arvex {

class PhoneDrives {
  public:
    PhoneDrives() = delete;

    // The stored drives, in the order they were saved.
    static std::vector<PhoneDrive> load();
    // Replaces the stored list. A list that cannot be encoded leaves the stored one as it was.
    static void save(const std::vector<PhoneDrive>& drives);
    // Reads the stored list, lets `change` edit it, and stores the result, all under the
    // preferences' lock, so concurrent changes by other threads or programs are never lost (a
    // load() followed by a save() would drop what others saved in between). Returns false,
    // without calling `change`, when there is no app group. When `change` throws, nothing is
    // stored. A stored list that does not decode is handed over as empty.
    static bool modify(const std::function<void(std::vector<PhoneDrive>&)>& change);

    static bool fixture();
    static void setFixture(bool on);

    // "Fixture/<id>" in the group container, standing for the drive's root; neither created nor
    // checked. Nothing without an app group or when `id` is not a plain file name.
    static std::optional<std::filesystem::path> fixtureFolder(const std::string& id);

    // The group's cookie store, or the process's own without an app group.
    static std::shared_ptr<platform::CookieStore> cookies();
    // `cookies()`, after moving the service's cookies out of the process store: they are added
    // to the group store only when it holds none yet, so an existing group session wins.
    static std::shared_ptr<platform::CookieStore> sharedSession();

    // The app group of this process, if it has one.
    static std::optional<std::string> appGroup();
};

} // namespace arvex
