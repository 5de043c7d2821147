#pragma once
// Text that came from the relay or a device (names, host names, client names) is printed to a
// terminal; a control character in it could move the cursor or rewrite the screen, so people
// see such characters as "?". JSON output carries the text unchanged.

#include <string>
#include <string_view>

namespace zinth::cli {

class TerminalText {
  public:
    static std::string clean(std::string_view text);
};

} // namespace zinth::cli
