#pragma once
// Cookie stores. The app group's store is one Netscape cookies.txt file in the group container,
// mode 0600, locked while written and re-read when another process changed it, so every
// process of the group sees one session. Thread-safe.

#include "platform/Cookie.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class CookieStore {
public:
    virtual ~CookieStore() = default;

    // Every unexpired cookie.
    virtual std::vector<Cookie> cookies() = 0;
    // Adds the cookie, replacing one with the same name, domain and path.
    virtual void setCookie(const Cookie& cookie) = 0;
    // Removes exactly the cookie with this name, domain and path.
    virtual void deleteCookie(const Cookie& cookie) = 0;

    static std::shared_ptr<CookieStore> makeInMemory();
    static std::shared_ptr<CookieStore> makeFileBacked(const std::filesystem::path& file);
    // The process's own store (in memory, one per process).
    static std::shared_ptr<CookieStore> shared();
    // The store shared by an app group's processes: a file in the group container.
    static std::shared_ptr<CookieStore> forGroupContainer(const std::string& groupIdentifier);
};

} // namespace platform
