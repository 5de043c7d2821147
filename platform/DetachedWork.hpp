#pragma once
// The end of detached work (platform::detach in Task.hpp), awaited before a program exits.

#include <chrono>

namespace platform {

// Waits until every piece of detached work has ended, at most `limit`; true when none is left.
// A program calls it before it returns from main: detached clean-ups then finish, and no thread
// is still running (and using libraries that are being torn down) while the process exits.
bool awaitDetachedWork(std::chrono::nanoseconds limit);

} // namespace platform
