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
    // Applies several changes as one (a single locked write for the file-backed store): each
    // cookie of `set` as by setCookie, each of `remove` as by deleteCookie.
    virtual void update(const std::vector<Cookie>& set, const std::vector<Cookie>& remove);

    // Cookies are kept in one spelling: a leading "." on the domain if and only if
    // includeSubdomains, the domain in lower case, expiry to the second. Throws
    // std::invalid_argument for a cookie without name or domain, or with a tab or line break in
    // a field (it could not be written as one cookies.txt line).
    static Cookie canonical(Cookie cookie);

    static std::shared_ptr<CookieStore> makeInMemory();
    static std::shared_ptr<CookieStore> makeFileBacked(const std::filesystem::path& file);
    // The process's own store (in memory, one per process).
    static std::shared_ptr<CookieStore> shared();
    // The store shared by an app group's processes: <group container>/Cookies/cookies.txt, one
    // object per file within the process. A group name that cannot have a container (empty, or
    // not a single safe path component) gets the process's own store, shared().
    static std::shared_ptr<CookieStore> forGroupContainer(const std::string& groupIdentifier);
};

} // namespace platform
