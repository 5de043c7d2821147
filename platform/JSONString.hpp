#pragma once
// JSON string literals written straight into a buffer: files of a line or a record per item are
// written as text, without a JSON value made of each item first.

#include <string>
#include <string_view>

namespace platform::json {

// Appends `text` as a JSON string, quotes included; appends nothing and answers false when it is
// not UTF-8, which JSON cannot carry.
bool appendString(std::string& out, std::string_view text);

} // namespace platform::json
