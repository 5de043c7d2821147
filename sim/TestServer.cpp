#include "sim/TestServer.hpp"

#include <chrono>
#include <stdexcept>

namespace arvexsim {

TestServer::TestServer() : server_(std::make_unique<httplib::Server>()) {}

TestServer::~TestServer() { stop(); }

void TestServer::start(int port) {
    if (thread_.joinable()) return;
    if (port == 0) {
        port_ = server_->bind_to_any_port("127.0.0.1");
    } else {
        port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
    }
    if (port_ <= 0) throw std::runtime_error("could not bind a loopback port");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TestServer::stop() {
    if (!thread_.joinable()) return;
    server_->stop();
    thread_.join();
}

std::string TestServer::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

} // namespace arvexsim
