#include "sim/TestServer.hpp"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <stdexcept>

namespace arvexsim {

namespace {
// Enough workers that slow or delayed requests and idle keep-alive connections of many clients
// never starve the others.
constexpr std::size_t workerThreads = 64;
} // namespace

TestServer::TestServer() : server_(std::make_unique<httplib::Server>()) {
    server_->new_task_queue = [] { return new httplib::ThreadPool(workerThreads); };
    // An answer goes out in more than one write; without this, each small answer waits out the
    // client's delayed acknowledgement (some 40 ms) before its last part is sent.
    server_->set_tcp_nodelay(true);
}

TestServer::~TestServer() { stop(); }

void TestServer::start(int port) {
    if (thread_.joinable()) return;
    if (port == 0) {
        port_ = server_->bind_to_any_port("127.0.0.1");
    } else {
        port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
    }
    if (port_ <= 0) throw std::runtime_error("could not bind a loopback port");
    thread_ = std::thread([this] {
        // A client that goes away mid-answer must fail the write, not kill the process. The
        // worker threads are created by listen and inherit this mask.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        server_->listen_after_bind();
    });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TestServer::stop() {
    if (!thread_.joinable()) return;
    server_->stop();
    thread_.join();
}

std::string TestServer::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

} // namespace arvexsim
