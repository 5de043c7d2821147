#pragma once
// Picking a name that does not overwrite anything: "photo.jpg" → "photo 2.jpg", "photo 3.jpg", …

#include <cstddef>
#include <functional>
#include <string>

namespace arvex {

namespace FileName {

// The longest file name, in bytes, that file systems take.
inline constexpr std::size_t maxBytes = 255;

// The name itself when it is free, else the first of "stem 2.ext", "stem 3.ext", … that is.
// `taken` is asked about the name first, then about each candidate in order. The extension is
// the text after the last period; a name that only starts with a period (".profile") has none.
// A candidate longer than maxBytes has its stem shortened, never inside a UTF-8 character, so
// that it fits ("<shortened stem> 2.ext"); the name itself is given as it is.
std::string unclaimed(const std::string& name, const std::function<bool(const std::string&)>& taken);

} // namespace FileName

} // namespace arvex
