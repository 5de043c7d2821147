/*
 * Starts a relay simulator for each test and points a client at it whose cookie store already
 * holds session cookies. The tool is registered before the relay starts, and the client comes last
 * because it needs the relay's base URL. Tests shape the relay's answers with the values built in
 * fault and read back what arrived from the simulator's request records. Teardown runs the other
 * way: the client goes first, then idle connections are closed, then the relay stops.
 */
#pragma once
// A signed-in client over the relay simulator, with an echo tool "probe" whose reply shows which
// user the bearer token stood for and which arguments arrived.

#include "ArvexKit/Router.hpp"

#include "platform/CookieStore.hpp"

#include "platform/HttpSession.hpp"
#include "sim/Simulator.hpp"
#include "tests/support/RouterErrorOf.hpp"
#include "tests/support/SessionCookies.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace arvexkittest {

struct Probe {
    std::string user;
    nlohmann::json echo;
    static Probe decode(const arvex::ReplyDecoder& reply) {
        return {reply.required<std::string>("user"), reply.required<nlohmann::json>("echo")};
    }
};

class RouterSim : public ::testing::Test {
  protected:
    void SetUp() override {
        sim.setTool("probe", [](const arvexsim::ToolCall& call) {
            return nlohmann::json{{"user", call.user}, {"echo", call.arguments}};
        });
        sim.start();
        store = signedInStore();
        router = std::make_unique<arvex::Router>(sim.baseURL(), store, "zinth-mac");
    }
    void TearDown() override {
        router.reset();
        stopRelay();
    }

    // The relay's workers would wait out idle keep-alive connections (5 s) before stopping.
    void stopRelay() {
        platform::HttpSession::closeIdleConnections();
        sim.stop();
    }

    std::shared_ptr<platform::CookieStore> signedInStore() {
        auto cookies = platform::CookieStore::makeInMemory();
        testsupport::addSessionCookies(sim, *cookies);
        return cookies;
    }

    // Matches the path exactly; the query is held apart from it, so "/auth/login" finds a login
    // with any provider. Nothing found gives an empty vector, on which a caller's at(0) throws.
    std::vector<arvexsim::RecordedRequest> requestsTo(const std::string& path) const {
        std::vector<arvexsim::RecordedRequest> found;
        for (auto& request : sim.requests())
            if (request.path == path) found.push_back(request);
        return found;
    }

    // "GET /auth/session", "POST /api/v1/tools/probe", ... in arrival order.
    std::vector<std::string> trail() const {
        std::vector<std::string> lines;
        for (const auto& request : sim.requests())
            lines.push_back(request.method + " " + request.path);
        return lines;
    }

    // Waits (bounded) until `ready` holds.
    static bool eventually(const std::function<bool()>& ready,
                           std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        // The deadline is checked only after ready has failed, so ready runs at least once even
        // with a zero limit. A call that blocks is not cut short, and a timeout shows only in the
        // false result.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!ready()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    arvexsim::Simulator sim;
    std::shared_ptr<platform::CookieStore> store;
    std::unique_ptr<arvex::Router> router;
};

// Faults to inject, by what they do.
namespace fault {
inline arvexsim::Fault answer(int status, std::string body, std::string method = {}) {
    arvexsim::Fault f;
    f.status = status;
    f.body = std::move(body);
    f.method = std::move(method);
    return f;
}
inline arvexsim::Fault delay(std::chrono::milliseconds wait) {
    arvexsim::Fault f;
    f.delay = wait;
    return f;
}
inline arvexsim::Fault drop() {
    arvexsim::Fault f;
    f.drop = true;
    return f;
}
inline arvexsim::Fault garbage(std::string method = {}) {
    arvexsim::Fault f;
    f.garbage = true;
    f.method = std::move(method);
    return f;
}
// Works on its own copy, so it can wrap the builders above: once(answer(502, ...)) fails one
// request and lets the next through.
inline arvexsim::Fault once(arvexsim::Fault f) {
    f.times = 1;
    return f;
}
} // namespace fault

using testsupport::routerErrorOf;

} // namespace arvexkittest
