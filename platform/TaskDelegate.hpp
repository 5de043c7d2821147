#pragma once
#include "platform/HttpRequest.hpp"
#include "platform/HttpResponse.hpp"

namespace platform {

// Asked, per request, whether to follow a redirection. Refusing delivers the 30x answer itself
// as the final answer (its cookies are stored either way).
class TaskDelegate {
  public:
    virtual ~TaskDelegate() = default;
    virtual bool shouldFollowRedirect(const HttpResponse& redirect, const HttpRequest& next) {
        (void)redirect;
        (void)next;
        return true;
    }
};

} // namespace platform
