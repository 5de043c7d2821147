#pragma once
// The process-wide world of the extension's integration tests: a private folder for every XDG
// location, the temporary folder and the app group, and one relay simulator with a signed-in
// session in the group's cookie store.
//
// The extension's service client is made once per process and keeps the base URL and cookie
// store it saw first, so all of this is set up once, before any test touches the extension,
// and the simulator keeps its port when a test stops and restarts it.

#include "ArvexKit/PhoneDrives.hpp"
#include "platform/Cookie.hpp"
#include "platform/HttpSession.hpp"
#include "sim/Simulator.hpp"
#include "tests/support/FileBytes.hpp"
#include "tests/support/Scratch.hpp"
#include "tests/support/SessionCookies.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

namespace extensiontest {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::writeFile;

class World {
  public:
    static World& get() {
        static World world;
        return world;
    }

    arvexsim::Simulator& sim() { return sim_; }
    const fs::path& dir() const { return folder_.path(); }
    fs::path temporary() const { return dir() / "tmp"; }
    fs::path dataHome() const { return dir() / "data"; }

    // A drive id no other test of this process uses, so snapshot files never meet.
    std::string newDriveID(const std::string& prefix) { return prefix + "-" + std::to_string(++nextID_); }

    // The relay's workers would wait out idle keep-alive connections (5 s) before stopping.
    void stopSimulator() {
        platform::HttpSession::closeIdleConnections();
        sim_.stop();
    }
    void startSimulator() {
        if (!sim_.isRunning()) sim_.start(port_);
    }

    // Signs the process's session in again, for tests that end it.
    void signIn() { testsupport::addSessionCookies(sim_, *arvex::PhoneDrives::cookies()); }

  private:
    World() {
        for (const char* sub : {"data", "state", "cache", "tmp", "phones"})
            fs::create_directories(dir() / sub);
        environment_.set("XDG_DATA_HOME", (dir() / "data").string());
        environment_.set("XDG_STATE_HOME", (dir() / "state").string());
        environment_.set("XDG_CACHE_HOME", (dir() / "cache").string());
        environment_.set("TMPDIR", (dir() / "tmp").string());
        environment_.set("ZINTH_APP_GROUP", "group.zinth.extension-tests");
        sim_.start();
        port_ = sim_.port();
        environment_.set("ARVEX_BASE_URL", sim_.baseURL());
        signIn();
    }
    ~World() { stopSimulator(); }

    testsupport::ScratchFolder folder_{"zinth-extension"};
    testsupport::SavedEnvironment environment_;
    arvexsim::Simulator sim_;
    int port_ = 0;
    std::atomic<int> nextID_{0};
};

// Every regular file below `dir`.
inline std::size_t fileCount(const fs::path& dir) {
    std::size_t count = 0;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(dir, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (it->is_regular_file()) ++count;
    }
    return count;
}

} // namespace extensiontest
