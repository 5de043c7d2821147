#pragma once
// What the crash writer writes, generation after generation, into each of the three stores a
// process rewrites while others may read them: a drive's snapshot file, the drive list in the
// app group's preferences, and the app group's cookie jar. Every generation is told apart from
// every other, so a check after a kill can name which one the file holds.

#include "ArvexKit/PhoneDrive.hpp"
#include "platform/Cookie.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace crashtest {

inline constexpr const char* domain = "crash-drive";
inline constexpr const char* group = "group.zinth.crash";

// A listing of a few thousand paths: a file of some 100 KB, long enough to be killed mid-write.
inline std::map<std::string, std::string> snapshotVersions(std::uint64_t generation) {
    std::map<std::string, std::string> versions;
    for (int i = 0; i < 2000; ++i)
        versions["Inbox/file-" + std::to_string(i) + ".txt"] =
            "v" + std::to_string(generation) + "-" + std::to_string(i);
    return versions;
}

inline std::vector<arvex::PhoneDrive> drives(std::uint64_t generation) {
    std::vector<arvex::PhoneDrive> list;
    for (int i = 0; i < 3; ++i) {
        list.emplace_back("drive-" + std::to_string(i), "Drive " + std::to_string(generation),
                          "Pixel " + std::to_string(i), "Zinth", true, i % 2 == 0);
    }
    return list;
}

inline platform::Cookie cookie(std::uint64_t generation) {
    platform::Cookie c;
    c.name = "arvex_session";
    c.value = "generation-" + std::to_string(generation);
    c.domain = "relay.arvex.example";
    c.secure = true;
    c.httpOnly = true;
    c.expires = std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 80)); // 2049
    return c;
}

} // namespace crashtest
