#pragma once
// A task delegate that follows no redirection: the 30x answer itself comes back to the caller,
// with its headers, and the cookies it sets are stored. The sign-in exchange needs exactly that
// answer, not the page it points to.

#include "platform/TaskDelegate.hpp"

namespace arvex {

class NoRedirects : public platform::TaskDelegate {
  public:
    bool shouldFollowRedirect(const platform::HttpResponse&, const platform::HttpRequest&) override { return false; }
};

} // namespace arvex
