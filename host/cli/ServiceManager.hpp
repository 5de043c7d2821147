#pragma once
// Word to the service manager that started us (systemd's Type=notify): a datagram to the socket
// named in $NOTIFY_SOCKET. Without that variable nobody listens, and nothing is sent.

#include <string_view>

namespace zinth::cli {

class ServiceManager {
  public:
    // Sends `state` ("READY=1", "STOPPING=1", ...); false when nobody listens or it can't be sent.
    static bool notify(std::string_view state);
};

} // namespace zinth::cli
