#include "ArvexKit/FileTransfer.hpp"

#include "platform/URL.hpp"

namespace arvex {

FileTransfer::Transfer FileTransfer::Transfer::decode(const ReplyDecoder& reply) {
    return {reply.required<std::string>("uri"), reply.optional<std::string>("name"),
            reply.optional<int64_t>("size"), reply.optional<std::string>("auth")};
}

FileTransfer FileTransfer::decode(const ReplyDecoder& reply) {
    return {reply.optional<Transfer>("transfer"), reply.optional<int64_t>("size")};
}

std::optional<Router::TransferAddress> FileTransfer::address(std::string_view base) const {
    if (!transfer) return std::nullopt;
    const auto relay = platform::URL::parse(base);
    const auto url = relay ? relay->resolving(transfer->uri) : std::nullopt;
    if (!url) return std::nullopt;
    Router::TransferAddress address{url->string(), transfer->auth == "bearer"};
    if (!isUsable(base, address)) return std::nullopt;
    return address;
}

bool FileTransfer::isUsable(std::string_view base, const Router::TransferAddress& address) {
    const auto url = platform::URL::parse(address.url);
    if (!url || !url->isHTTP()) return false;
    const auto relay = platform::URL::parse(base);
    return !(address.bearer && relay && relay->scheme() == "https" && url->scheme() != "https");
}

} // namespace arvex
