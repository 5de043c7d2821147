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
        std::string uri;                   // absolute, or relative to the relay's base URL
        std::optional<std::string> name;
        std::optional<int64_t> size;
        std::optional<std::string> auth;   // exactly "bearer" when the transfer wants the token

        bool operator==(const Transfer&) const = default;

        static Transfer decode(const ReplyDecoder& reply);
    };

    std::optional<Transfer> transfer;
    std::optional<int64_t> size;

    bool operator==(const FileTransfer&) const = default;

    static FileTransfer decode(const ReplyDecoder& reply);

    // The absolute http(s) address of the transfer against the relay's base URL, and whether it
    // wants the bearer token ("bearer", exactly). Nothing when there is no usable address: none
    // given, not a URL, another scheme (a file: address would let the relay read or overwrite
    // local files), or one that wants the token in the clear while the relay itself is https.
    std::optional<Router::TransferAddress> address(std::string_view base) const;

    // Whether file bytes may move through `address` for a relay at `base`: http or https only,
    // and https whenever the bearer token goes along while the relay itself is reached over https.
    static bool isUsable(std::string_view base, const Router::TransferAddress& address);
};

} // namespace arvex
