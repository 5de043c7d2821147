/*
 * Fixes the error's what() text at construction, so that what() itself never has to build a
 * string.
 */
#include "fileprovider/FileProviderError.hpp"

namespace fileprovider {

FileProviderError::FileProviderError(Domain domain, long code, std::optional<std::string> description)
    : domain_(domain), code_(code), description_(std::move(description)) {
    const char* name = domain_ == Domain::fileProvider ? "file provider error " : "Cocoa error ";
    // A description wins even when empty; without one, noSuchItem gives "file provider error
    // -1005".
    what_ = description_ ? *description_ : name + std::to_string(code_);
}

} // namespace fileprovider
