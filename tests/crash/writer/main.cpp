// crash_writer STORE FIRST: rewrites one store (snapshot, drives or cookies) with generation
// FIRST, FIRST+1, ... until it is killed, saying on standard output "b<n>" before it starts
// writing generation n and "d<n>" once that write returned. The folders come from the
// environment (XDG_DATA_HOME, ZINTH_APP_GROUP), as for every program of the system.

#include "tests/crash/CrashStores.hpp"

#include "ArvexKit/PhoneDrives.hpp"
#include "extension/Snapshots.hpp"
#include "platform/CookieStore.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace {

void say(char what, std::uint64_t generation) {
    const std::string line = what + std::to_string(generation) + "\n";
    if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(3);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: crash_writer snapshot|drives|cookies FIRST-GENERATION\n");
        return 2;
    }
    const std::string store = argv[1];
    std::uint64_t generation = std::strtoull(argv[2], nullptr, 10);

    std::function<void(std::uint64_t)> write;
    std::unique_ptr<zinth::Snapshots> snapshots;
    std::shared_ptr<platform::CookieStore> cookies;
    if (store == "snapshot") {
        snapshots = std::make_unique<zinth::Snapshots>(crashtest::domain);
        write = [&](std::uint64_t g) {
            zinth::Snapshots::Pairs pairs;
            for (const auto& [path, version] : crashtest::snapshotVersions(g))
                pairs.add(path, version);
            snapshots->record(std::move(pairs));
            snapshots->flush(); // "d" means written
        };
    } else if (store == "drives") {
        write = [](std::uint64_t g) { arvex::PhoneDrives::save(crashtest::drives(g)); };
    } else if (store == "cookies") {
        cookies = arvex::PhoneDrives::cookies();
        write = [&](std::uint64_t g) { cookies->setCookie(crashtest::cookie(g)); };
    } else {
        std::fprintf(stderr, "crash_writer: unknown store %s\n", store.c_str());
        return 2;
    }
    for (;; ++generation) {
        say('b', generation);
        write(generation);
        say('d', generation);
    }
}
