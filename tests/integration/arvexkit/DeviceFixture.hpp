#pragma once
// A signed-in client over the relay simulator with one phone, "pixel", whose disk is a private
// temporary folder the test can read and write as the phone's own app would.

#include "ArvexKit/Router.hpp"

#include "platform/CookieStore.hpp"
#include "platform/HttpSession.hpp"

#include "sim/Simulator.hpp"
#include "tests/support/FileBytes.hpp"
#include "tests/support/RouterErrorOf.hpp"
#include "tests/support/Scratch.hpp"
#include "tests/support/SessionCookies.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace arvexkittest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::readFile;
using testsupport::routerErrorOf;
using testsupport::writeFile;

// Waits (bounded) until `ready` holds.
inline bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class DeviceSim : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(phone());
        sim.addPhone("pixel", phone());
        sim.start();

        auto cookies = platform::CookieStore::makeInMemory();
        testsupport::addSessionCookies(sim, *cookies);
        router = std::make_unique<arvex::Router>(sim.baseURL(), cookies);
    }

    void TearDown() override {
        // Tidying up left running in the background must be done before the relay goes.
        EXPECT_TRUE(arvex::Router::waitForCaptureCleanUps(10s));
        router.reset();
        stopRelay();
    }

    // The relay's workers would wait out idle keep-alive connections (5 s) before stopping.
    void stopRelay() {
        platform::HttpSession::closeIdleConnections();
        sim.stop();
    }

    fs::path phone() const { return scratch.path() / "pixel"; }

  public:
    // Tool calls of `tool` whose "path" argument is `path`.
    std::vector<arvexsim::RecordedRequest> callsAt(const std::string& tool, const std::string& path) const {
        std::vector<arvexsim::RecordedRequest> found;
        for (auto& call : sim.toolCalls(tool)) {
            if (call.arguments.is_object() && call.arguments.value("path", "") == path) found.push_back(call);
        }
        return found;
    }

    testsupport::ScratchFolder scratch{"zinth-devices"};
    arvexsim::Simulator sim;
    std::unique_ptr<arvex::Router> router;
};

} // namespace arvexkittest
