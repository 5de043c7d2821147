#pragma once
// Ends the connection a request arrived on, without any answer: the client sees the peer close.
// Call it from the handler of that request (the handler's thread owns the socket until it returns).

#include <httplib.h>

namespace arvexsim {

// False when the connection could not be found (it is then left alone).
bool dropConnection(const httplib::Request& request);

} // namespace arvexsim
