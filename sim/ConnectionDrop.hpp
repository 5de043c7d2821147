#pragma once
// Ends the connection a request arrived on, without any answer or halfway through one. Call
// these from the handler of that request or from its content provider (the handler's thread owns
// the socket until the answer is written).

#include <httplib.h>

namespace arvexsim {

// The connection between these two loopback ports.
struct ConnectionPorts {
    int local = 0;
    int remote = 0;
    static ConnectionPorts of(const httplib::Request& request) { return {request.local_port, request.remote_port}; }
};

// Closes it in order: the client reads end of file. False when the connection could not be
// found (it is then left alone).
bool dropConnection(const httplib::Request& request);
bool dropConnection(ConnectionPorts ports);

// Whether the client has closed its side (or the connection is gone).
bool peerClosed(ConnectionPorts ports);

// Closes it abortively: the client gets a reset. The server's descriptor is left pointing at an
// unconnected socket, so the server's own later writes fail and its close touches nothing else.
bool resetConnection(ConnectionPorts ports);

} // namespace arvexsim
