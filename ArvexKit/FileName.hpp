#pragma once
// Picking a name that does not overwrite anything: "photo.jpg" → "photo 2.jpg", "photo 3.jpg", …

#include <functional>
#include <string>

namespace arvex {

namespace FileName {

// The name itself when it is free, else the first of "stem 2.ext", "stem 3.ext", … that is.
// `taken` is asked about the name first, then about each candidate in order. The extension is
// the text after the last period; a name that only starts with a period (".profile") has none.
std::string unclaimed(const std::string& name, const std::function<bool(const std::string&)>& taken);

} // namespace FileName

} // namespace arvex
