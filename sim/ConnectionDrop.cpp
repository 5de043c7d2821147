#include "sim/ConnectionDrop.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace arvexsim {

namespace {

int portOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return -1;
}

bool isConnection(int fd, ConnectionPorts ports) {
    sockaddr_storage local{}, remote{};
    socklen_t localLength = sizeof local, remoteLength = sizeof remote;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) return false;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0) return false;
    return portOf(local) == ports.local && portOf(remote) == ports.remote;
}

// The server does not hand its socket to handlers, so find it among the process's descriptors
// by the connection's two ports; only loopback connections exist here, and the pair of ports is
// unique among them. -1 when it is not found.
int socketOf(ConnectionPorts ports) {
    struct CloseDir {
        void operator()(DIR* dir) const { closedir(dir); }
    };
    std::unique_ptr<DIR, CloseDir> fds(opendir("/proc/self/fd"));
    if (!fds) return -1;
    int own = dirfd(fds.get());
    while (dirent* entry = readdir(fds.get())) {
        char* end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == own) continue;
        if (isConnection(static_cast<int>(fd), ports)) return static_cast<int>(fd);
    }
    return -1;
}

} // namespace

bool dropConnection(const httplib::Request& request) {
    return dropConnection(ConnectionPorts::of(request));
}

bool dropConnection(ConnectionPorts ports) {
    int fd = socketOf(ports);
    if (fd < 0) return false;
    // No RST, no answer: the client reads end of file. The server's own later write fails
    // quietly (SIGPIPE is blocked on its threads) and it closes the socket.
    shutdown(fd, SHUT_RDWR);
    return true;
}

bool peerClosed(ConnectionPorts ports) {
    int fd = socketOf(ports);
    if (fd < 0) return true;
    pollfd wait{fd, POLLRDHUP, 0};
    return ::poll(&wait, 1, 0) > 0;
}

bool resetConnection(ConnectionPorts ports) {
    int fd = socketOf(ports);
    if (fd < 0) return false;
    int standIn = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (standIn < 0) return dropConnection(ports);
    // Lingering for no time makes the last close of the socket send a reset. Putting the stand-in
    // in its place closes it at once, and the server's descriptor stays valid.
    linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    bool replaced = dup3(standIn, fd, O_CLOEXEC) == fd;
    close(standIn);
    return replaced;
}

} // namespace arvexsim
