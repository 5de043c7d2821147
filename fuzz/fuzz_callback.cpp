// Text a person pastes or the desktop hands over: sign-in callback addresses (through the URL
// type that reads them) and pairing codes or session links.

#include "fuzz/FuzzSupport.hpp"

#include "ArvexKit/Pairing.hpp"
#include "ArvexKit/Router.hpp"
#include "platform/URL.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(fuzzsupport::text(data, size));
    if (const auto url = platform::URL::parse(text)) {
        (void)url->queryItems();
    }
    // Any arvex: address is a callback, so its items must be readable whatever follows the scheme.
    const bool callback = arvex::Router::isCallback(text);
    if (const auto items = arvex::Router::callbackItems(text)) {
        if (!callback) __builtin_trap();
        for (const auto& item : *items)
            if (item.name.empty() && !item.value) __builtin_trap();
    }
    if (const auto pairing = arvex::Router::pairing(text)) {
        if (pairing->value.empty()) __builtin_trap();
    }
    return 0;
}
