/*
 * Sends one datagram to the Unix socket that the environment names and reports whether it went out
 * whole; each call opens its own socket and keeps no state.
 */
#include "host/cli/ServiceManager.hpp"

#include "platform/FileDescriptor.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zinth::cli {

bool ServiceManager::notify(std::string_view state) {
    const char* socketName = std::getenv("NOTIFY_SOCKET");
    if (!socketName || !*socketName) return false;
    const std::string name = socketName;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // "@name" is a name in the abstract namespace; anything else a path.
    if ((name[0] != '/' && name[0] != '@') || name.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    // The length covers just the name's own bytes. An abstract name is everything up to that
    // length, so counting the zeros after it would name another socket: "@bus" is sent as a zero
    // byte and "bus", four bytes.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    platform::FileDescriptor fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    const auto sent = ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&address), length);
    return sent == static_cast<ssize_t>(state.size());
}

} // namespace zinth::cli
