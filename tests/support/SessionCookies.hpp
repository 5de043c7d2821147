#pragma once
// Signs a cookie store in to the relay simulator without the browser round trip: a fresh
// session's cookies, for the simulator's loopback address.

#include "platform/Cookie.hpp"
#include "platform/CookieStore.hpp"
#include "sim/Simulator.hpp"

namespace testsupport {

inline void addSessionCookies(arvexsim::Simulator& simulator, platform::CookieStore& store) {
    for (const auto& session : simulator.createSession()) {
        platform::Cookie cookie;
        cookie.name = session.name;
        cookie.value = session.value;
        cookie.domain = "127.0.0.1";
        store.setCookie(cookie);
    }
}

} // namespace testsupport
