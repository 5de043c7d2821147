#pragma once
// What the zinth command reports for any failure: its own CommandError, and everything
// host::describe knows.

#include "host/common/HostError.hpp"

#include <exception>

namespace zinth::cli {

host::HostError describeFailure(std::exception_ptr error);

// A name for an exit code in --json error reports ("not_found").
const char* exitCodeName(int exitCode);

} // namespace zinth::cli
