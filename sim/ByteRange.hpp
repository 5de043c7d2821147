#pragma once
// What a GET's Range header asks of a body of `size` bytes, read as HTTP/1.1 says: one range
// ("bytes=first-[last]" or the suffix "bytes=-length") is served as 206 with the bytes clamped to
// the body; one that starts past the end (or an empty suffix) is unsatisfiable (416). A header
// that does not parse, a unit other than bytes, or several ranges are ignored: the whole body.

#include <cstdint>
#include <string_view>

namespace arvexsim {

struct ByteRange {
    enum class Kind { whole, partial, unsatisfiable };
    Kind kind = Kind::whole;
    std::uint64_t first = 0;
    std::uint64_t last = 0; // inclusive; only for partial

    static ByteRange parse(std::string_view header, std::uint64_t size);
};

} // namespace arvexsim
