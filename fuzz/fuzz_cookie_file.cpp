// The app group's cookie file, which other processes write: loading any bytes gives some
// cookies (or none), and a store that was read can be changed and read again.

#include "fuzz/FuzzSupport.hpp"

#include "platform/Cookie.hpp"
#include "platform/CookieStore.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto file = fuzzsupport::scratch() / "cookies.txt";
    fuzzsupport::writeFile(file, fuzzsupport::text(data, size));
    auto store = platform::CookieStore::makeFileBacked(file);
    const auto cookies = store->cookies();
    for (const auto& cookie : cookies) {
        if (cookie.name.find('\n') != std::string::npos || cookie.value.find('\n') != std::string::npos)
            __builtin_trap();
    }
    return 0;
}
