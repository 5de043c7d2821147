#pragma once
// A loopback HTTP server on an ephemeral port, run on its own thread.
// Tests register handlers on server() before start(); the relay simulator is built on it.
//
// Connections are kept by our own loop rather than the library's, for three reasons:
// - An idle kept-alive connection is closed gracefully: the write side first, then what the
//   client may already have sent is read and dropped before the socket closes. Closing a socket
//   with unread bytes makes the kernel answer with a reset, which the client sees as
//   "connection reset by peer" on a request it had every right to send.
// - A request's line and headers must arrive within a few seconds in all, so a client that
//   dribbles its headers a byte at a time cannot hold a worker for long; idle connections are
//   let go after a short while too, and there are enough workers for hundreds of them.
// - Tests can ask for the next requests that arrive on a reused connection to be answered by a
//   reset, as servers and middle boxes sometimes do (resetReusedConnections).

#include <httplib.h>

#include <atomic>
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

    httplib::Server& server();

    // Binds 127.0.0.1 on the given port (0 picks a free one) and serves until stop().
    void start(int port = 0);
    void stop();
    bool isRunning() const { return thread_.joinable(); }

    int port() const { return port_; }
    // "http://127.0.0.1:<port>/"
    std::string baseURL() const;

    // The next `count` requests whose target starts with `pathPrefix` and that arrive on a
    // connection that already served one are not read: the connection is reset instead.
    void resetReusedConnections(int count, std::string pathPrefix = "/");
    // How many connections were reset that way so far.
    int reusedConnectionsReset() const;

    class Server;

  private:
    std::unique_ptr<Server> server_;
    std::thread thread_;
    int port_ = 0;
};

} // namespace arvexsim
