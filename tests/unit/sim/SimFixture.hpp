#pragma once
// A running simulator with one phone ("pixel") in a private temporary folder, and a plain HTTP
// client that speaks to it the way a test would read the wire.

#include "sim/Simulator.hpp"
#include "tests/support/FileBytes.hpp"
#include "tests/support/Scratch.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace simtest {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::readFile;
using testsupport::writeFile;

using TempDir = testsupport::ScratchFolder;

struct Reply {
    int status = 0; // 0: no HTTP answer
    json body;      // null when the body is not JSON
};

class SimFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(phone());
        sim.addPhone("pixel", phone());
        sim.start();
    }

    fs::path phone() const { return dir.path() / "pixel"; }

    httplib::Client client() const {
        httplib::Client c("127.0.0.1", sim.port());
        c.set_read_timeout(30, 0);
        return c;
    }

    // A fresh access token through the session cookies, as a client obtains it.
    std::string token() {
        std::string cookie;
        for (const auto& c : sim.createSession())
            cookie += c.name + "=" + c.value + "; ";
        auto reply = client().Get("/auth/session?return_token=true", {{"Cookie", cookie}});
        if (!reply || reply->status != 200) throw std::runtime_error("no token from auth/session");
        return json::parse(reply->body).at("accessToken");
    }

    Reply call(const std::string& tool, const json& arguments, const std::string& bearer) {
        httplib::Headers headers;
        if (!bearer.empty()) headers.emplace("Authorization", "Bearer " + bearer);
        auto reply = client().Post(("/api/v1/tools/" + tool).c_str(), headers, arguments.dump(), "application/json");
        if (!reply) return {};
        return {reply->status,
                json::parse(reply->body, nullptr, false).is_discarded() ? json() : json::parse(reply->body)};
    }

    // A tool call with a valid token, made once per test.
    Reply call(const std::string& tool, const json& arguments) {
        if (bearer_.empty()) bearer_ = token();
        return call(tool, arguments, bearer_);
    }

    // A request to an endpoint that is not a tool (enrollment), with a bearer for `user`.
    struct TextReply {
        int status = 0;
        std::string body;
        json parsed() const { return json::parse(body, nullptr, false); }
    };
    TextReply send(const std::string& method, const std::string& path, const std::string& body = {},
                   const std::string& user = arvexsim::defaultUser) {
        auto& bearer = bearers_[user];
        if (bearer.empty()) bearer = sim.mintAccessToken(std::chrono::minutes(5), user);
        httplib::Headers headers{{"Authorization", "Bearer " + bearer}};
        auto reply = method == "GET" ? client().Get(path.c_str(), headers)
                                     : client().Post(path.c_str(), headers, body, "application/json");
        if (!reply) return {};
        return {reply->status, reply->body};
    }

    // A tool call as another user.
    Reply callAs(const std::string& user, const std::string& tool, const json& arguments) {
        auto& bearer = bearers_[user];
        if (bearer.empty()) bearer = sim.mintAccessToken(std::chrono::minutes(5), user);
        return call(tool, arguments, bearer);
    }

    static std::string errorCode(const Reply& reply) {
        return reply.body.contains("error") ? reply.body["error"].value("code", "") : "";
    }

    static constexpr const char* signingSecret = "test-signing-secret";
    static arvexsim::Simulator::Options options() {
        arvexsim::Simulator::Options o;
        o.signingSecret = signingSecret;
        return o;
    }

    TempDir dir;
    arvexsim::Simulator sim{options()};

  private:
    std::string bearer_;
    std::map<std::string, std::string> bearers_;
};

} // namespace simtest
