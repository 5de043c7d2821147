#pragma once
// A loopback HTTP server on an ephemeral port, run on its own thread.
// Tests register handlers on server() before start(); the relay simulator is built on it.

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

namespace arvexsim {

class TestServer {
public:
    TestServer();
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    httplib::Server& server() { return *server_; }

    // Binds 127.0.0.1 on the given port (0 picks a free one) and serves until stop().
    void start(int port = 0);
    void stop();
    bool isRunning() const { return thread_.joinable(); }

    int port() const { return port_; }
    // "http://127.0.0.1:<port>/"
    std::string baseURL() const;

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
};

} // namespace arvexsim
