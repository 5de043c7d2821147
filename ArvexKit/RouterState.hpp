#pragma once
// What a Router holds. Shared with the token refresh, which runs as detached work and may
// outlive the Router that started it.

#include "ArvexKit/Router.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>

namespace arvex {

struct Router::State {
    // One token exchange in flight; its outcome once `done`.
    struct Refresh {
        bool done = false;
        std::optional<std::string> token;
        std::optional<double> tokenExpiry; // its "exp", read once when the token is stored
        std::exception_ptr error;
    };

    State(std::string base, std::shared_ptr<platform::CookieStore> cookies, std::optional<std::string> client)
        : base(std::move(base)), client(std::move(client)), cookies(std::move(cookies)), session(this->cookies) {}

    const std::string base;
    const std::optional<std::string> client;
    const std::shared_ptr<platform::CookieStore> cookies;
    platform::HttpSession session;

    // Guards the fields below and every Refresh. Held only to read or change them: never across
    // a network wait, never while starting a thread.
    std::mutex mutex;
    std::condition_variable_any refreshed; // a Refresh became done
    std::optional<std::string> token;
    std::optional<double> tokenExpiry; // its "exp", read once when the token is stored
    std::shared_ptr<Refresh> refreshing;
    bool mustRefresh = false;

    std::string url(std::string_view path) const;
    platform::DataResult perform(const platform::HttpRequest& request);
    std::string fetchToken(bool refresh);
    static std::string currentToken(const std::shared_ptr<State>& state);
    // After a signed-out answer to a request that carried `sent`: drop that token, unless
    // another request already replaced it, and make the next exchange the refresh.
    void forget(const std::string& sent);
};

} // namespace arvex
