#include "sim/ConnectionDrop.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <memory>

namespace arvexsim {

namespace {

int portOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return -1;
}

bool isConnection(int fd, int localPort, int remotePort) {
    sockaddr_storage local{}, remote{};
    socklen_t localLength = sizeof local, remoteLength = sizeof remote;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) return false;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0) return false;
    return portOf(local) == localPort && portOf(remote) == remotePort;
}

} // namespace

bool dropConnection(const httplib::Request& request) {
    // The server does not hand its socket to handlers, so find it among the process's
    // descriptors by the connection's two ports; only loopback connections exist here, and the
    // pair of ports is unique among them.
    struct CloseDir {
        void operator()(DIR* dir) const { closedir(dir); }
    };
    std::unique_ptr<DIR, CloseDir> fds(opendir("/proc/self/fd"));
    if (!fds) return false;
    int own = dirfd(fds.get());
    while (dirent* entry = readdir(fds.get())) {
        char* end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == own) continue;
        if (isConnection(static_cast<int>(fd), request.local_port, request.remote_port)) {
            // No RST, no answer: the client reads end of file. The server's own later write
            // fails quietly (SIGPIPE is blocked on its threads) and it closes the socket.
            shutdown(static_cast<int>(fd), SHUT_RDWR);
            return true;
        }
    }
    return false;
}

} // namespace arvexsim
