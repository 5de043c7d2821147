#pragma once
// The record of "fs_read" and "fs_write": where the file's bytes move, outside the tool call.

#include "ArvexKit/ReplyDecoder.hpp"
#include "ArvexKit/Router.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace arvex {

struct FileTransfer {
    struct Transfer {
        std::string uri; // absolute, or relative to the relay's base URL
        std::optional<std::string> name;
        std::optional<int64_t> size;
        std::optional<std::string> auth; // exactly "bearer" when the transfer wants the token

        bool operator==(const Transfer&) const = default;

        static Transfer decode(const ReplyDecoder& reply);
    };

    std::optional<Transfer> transfer;
    std::optional<int64_t> size;

    bool operator==(const FileTransfer&) const = default;

    static FileTransfer decode(const ReplyDecoder& reply);

    // The absolute address of the transfer against the relay's base URL, and whether it wants
    // the bearer token ("bearer", exactly). Fails as malformed: "Arvex didn’t give a place for
    // the file." when there is no address or it is not a URL, and as check() says otherwise.
    Router::TransferAddress address(std::string_view base, std::string_view cookieDomain) const;

    // Refuses, as malformed with a message naming the address and the reason, an address that
    // file bytes must not move through: not http or https (a file: address would let the relay
    // read or overwrite local files); wanting the token over plain http while the relay itself
    // is https; or wanting the token on a host that is neither the relay's origin nor inside
    // `cookieDomain` (the token would open the user's account to whoever runs that host).
    static void check(std::string_view base, std::string_view cookieDomain, const Router::TransferAddress& address);
};

} // namespace arvex
