#include "sim/TestServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <tuple>

namespace arvexsim {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A connection holds a worker from its first byte until it closes, idle or not: there must be
// enough workers that hundreds of idle or dribbling connections leave room for real requests.
constexpr std::size_t workerThreads = 256;
// How long a kept-alive connection may wait for its next request.
constexpr milliseconds idleLimit(2000);
// How long the request line and headers may take in all, and any one read or write.
constexpr milliseconds headerLimit(3000);
constexpr milliseconds ioLimit(5000);
// How often a waiting worker looks whether the server is stopping.
constexpr milliseconds stopCheck(50);
// How long a closing connection is drained of what the client sent meanwhile.
constexpr milliseconds drainLimit(200);

// Waits for `events`; true when they came before `limit`.
bool await(int sock, short events, milliseconds limit) {
    pollfd poll{sock, events, 0};
    for (;;) {
        int ready = ::poll(&poll, 1, static_cast<int>(limit.count()));
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0;
    }
}

std::pair<std::string, int> address(int sock, bool peer) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    auto* raw = reinterpret_cast<sockaddr*>(&storage);
    if ((peer ? ::getpeername(sock, raw, &length) : ::getsockname(sock, raw, &length)) != 0) return {"", 0};
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
        ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
        return {text, ntohs(in.sin_port)};
    }
    if (storage.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
        ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
        return {text, ntohs(in6.sin6_port)};
    }
    return {"", 0};
}

// Bytes read from a connection and not used yet. The HTTP parser asks for the request line and
// headers one byte at a time; served straight from the socket that was a poll and a recv per
// byte. It lives as long as the connection: what a client sent ahead belongs to its next request.
struct ReadAhead {
    char bytes[4096];
    std::size_t begin = 0;
    std::size_t end = 0;
    bool empty() const { return begin == end; }
    std::string_view view() const { return {bytes + begin, end - begin}; }
};

// One request's view of the socket: every wait is bounded, and until the headers are in,
// bounded by the header deadline as well.
class Connection final : public httplib::Stream {
  public:
    Connection(int sock, ReadAhead& ahead) : sock_(sock), ahead_(ahead), headerDeadline_(Clock::now() + headerLimit) {}

    void headersRead() { headerDeadline_.reset(); }

    bool is_readable() const override { return !ahead_.empty() || await(sock_, POLLIN, readLimit()); }
    bool is_writable() const override { return await(sock_, POLLOUT, ioLimit); }
    ssize_t read(char* ptr, size_t size) override {
        if (ahead_.empty()) {
            if (!is_readable()) return -1;
            // Big reads (bodies) go straight to the caller.
            if (size >= sizeof ahead_.bytes) return receive(ptr, size);
            const auto got = receive(ahead_.bytes, sizeof ahead_.bytes);
            if (got <= 0) return got;
            ahead_.begin = 0;
            ahead_.end = static_cast<std::size_t>(got);
        }
        const auto n = std::min(size, ahead_.end - ahead_.begin);
        std::copy_n(ahead_.bytes + ahead_.begin, n, ptr);
        ahead_.begin += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        for (;;) {
            ssize_t put = ::send(sock_, ptr, size, MSG_NOSIGNAL);
            if (put < 0 && errno == EINTR) continue;
            return put;
        }
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        std::tie(ip, port) = address(sock_, true);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        std::tie(ip, port) = address(sock_, false);
    }
    socket_t socket() const override { return sock_; }

  private:
    ssize_t receive(char* ptr, size_t size) const {
        for (;;) {
            ssize_t got = ::recv(sock_, ptr, size, 0);
            if (got < 0 && errno == EINTR) continue;
            return got;
        }
    }
    milliseconds readLimit() const {
        if (!headerDeadline_) return ioLimit;
        auto left = std::chrono::duration_cast<milliseconds>(*headerDeadline_ - Clock::now());
        return std::max(milliseconds(0), std::min(left, ioLimit));
    }

    int sock_;
    ReadAhead& ahead_;
    std::optional<Clock::time_point> headerDeadline_;
};

} // namespace

class TestServer::Server final : public httplib::Server {
  public:
    void wantResets(int count, std::string prefix) {
        std::lock_guard lock(resetMutex_);
        resetsWanted_ = count;
        resetPrefix_ = std::move(prefix);
    }
    std::atomic<int> resetsDone{0};

    // The library listens with a backlog of 5. A burst of parallel calls opens dozens of
    // connections at once: the queue overflows, SYNs are dropped (a second's retransmit each)
    // and, now and then, a connection the client counts as open is reset before it is
    // accepted. Listening again on the bound socket only widens the queue. On failure the
    // socket is closed: the server is not started.
    bool widenBacklog() {
        if (::listen(svr_sock_, SOMAXCONN) == 0) return true;
        ::close(svr_sock_.exchange(INVALID_SOCKET));
        return false;
    }

  private:
    bool stopping() const { return svr_sock_ == INVALID_SOCKET; }

    // Waits for the next request; false when the connection is idle too long, closed by the
    // client, or the server stops.
    bool awaitRequest(int sock, const ReadAhead& ahead) const {
        if (!ahead.empty()) return true;
        const auto until = Clock::now() + idleLimit;
        while (!stopping()) {
            if (await(sock, POLLIN, stopCheck)) {
                char byte;
                return ::recv(sock, &byte, 1, MSG_PEEK) > 0;
            }
            if (Clock::now() >= until) return false;
        }
        return false;
    }

    bool process_and_close_socket(socket_t sock) override {
        bool ok = true;
        ReadAhead ahead;
        for (std::size_t served = 0; awaitRequest(sock, ahead); ++served) {
            if (served > 0 && takeReset(sock, ahead)) {
                // An abortive close: the client gets a reset for the request it sent.
                linger abort{1, 0};
                ::setsockopt(sock, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                ::close(sock);
                return true;
            }
            Connection connection(sock, ahead);
            bool closed = false;
            ok = process_request(connection, stopping(), closed,
                                 [&connection](httplib::Request&) { connection.headersRead(); });
            if (!ok || closed) break;
        }
        closeGracefully(sock);
        return ok;
    }

    std::mutex resetMutex_;
    int resetsWanted_ = 0;
    std::string resetPrefix_;

    // Whether this request, whose first bytes are waiting, is one to answer with a reset.
    bool takeReset(int sock, const ReadAhead& ahead) {
        std::lock_guard lock(resetMutex_);
        if (resetsWanted_ <= 0) return false;
        char start[512];
        std::string_view line = ahead.view();
        if (line.empty()) {
            ssize_t got = ::recv(sock, start, sizeof start, MSG_PEEK);
            if (got <= 0) return false;
            line = std::string_view(start, static_cast<std::size_t>(got));
        }
        // "METHOD /target HTTP/1.1": the target starts after the first space.
        auto space = line.find(' ');
        if (space == std::string_view::npos || !line.substr(space + 1).starts_with(resetPrefix_)) return false;
        --resetsWanted_;
        ++resetsDone;
        return true;
    }

    // The write side first, so the client sees the end before it sends more; then whatever it
    // sent meanwhile is read and dropped, so that closing does not answer it with a reset.
    static void closeGracefully(int sock) {
        ::shutdown(sock, SHUT_WR);
        const auto until = Clock::now() + drainLimit;
        char buffer[4096];
        while (Clock::now() < until && await(sock, POLLIN, drainLimit)) {
            ssize_t got = ::recv(sock, buffer, sizeof buffer, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
        }
        ::close(sock);
    }
};

TestServer::TestServer() : server_(std::make_unique<Server>()) {
    server_->new_task_queue = [] { return new httplib::ThreadPool(workerThreads); };
    // An answer goes out in more than one write; without this, each small answer waits out the
    // client's delayed acknowledgement (some 40 ms) before its last part is sent.
    server_->set_tcp_nodelay(true);
}

TestServer::~TestServer() {
    stop();
}

httplib::Server& TestServer::server() {
    return *server_;
}

void TestServer::start(int port) {
    if (thread_.joinable()) return;
    if (port == 0) {
        port_ = server_->bind_to_any_port("127.0.0.1");
    } else {
        port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
    }
    if (port_ <= 0) throw std::runtime_error("could not bind a loopback port");
    if (!server_->widenBacklog()) throw std::runtime_error("could not listen on the loopback port");
    thread_ = std::thread([this] {
        // A client that goes away mid-answer must fail the write, not kill the process. The
        // worker threads are created by listen and inherit this mask.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        server_->listen_after_bind();
    });
    while (!server_->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TestServer::stop() {
    if (!thread_.joinable()) return;
    server_->stop();
    thread_.join();
}

std::string TestServer::baseURL() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

void TestServer::resetReusedConnections(int count, std::string pathPrefix) {
    server_->wantResets(count, std::move(pathPrefix));
}

int TestServer::reusedConnectionsReset() const {
    return server_->resetsDone.load();
}

} // namespace arvexsim
