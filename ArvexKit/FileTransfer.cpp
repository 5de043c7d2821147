#include "ArvexKit/FileTransfer.hpp"

#include "ArvexKit/URLParts.hpp"

#include <curl/curl.h>

#include <memory>

namespace arvex {

namespace {

struct URLHandleDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

// RFC 3986 reference resolution, left to libcurl's URL parser.
std::optional<std::string> resolve(std::string_view base, const std::string& reference) {
    if (reference.empty()) return std::nullopt;
    std::unique_ptr<CURLU, URLHandleDeleter> url(curl_url());
    if (!url) return std::nullopt;
    if (curl_url_set(url.get(), CURLUPART_URL, std::string(base).c_str(), 0) != CURLUE_OK) return std::nullopt;
    if (curl_url_set(url.get(), CURLUPART_URL, reference.c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* text = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || !text) return std::nullopt;
    std::string resolved(text);
    curl_free(text);
    return resolved;
}

std::string schemeOf(std::string_view url) {
    auto parts = URLParts::parse(url);
    return parts ? parts->scheme : std::string();
}

} // namespace

FileTransfer::Transfer FileTransfer::Transfer::decode(const ReplyDecoder& reply) {
    return {reply.required<std::string>("uri"), reply.optional<std::string>("name"),
            reply.optional<int64_t>("size"), reply.optional<std::string>("auth")};
}

FileTransfer FileTransfer::decode(const ReplyDecoder& reply) {
    return {reply.optional<Transfer>("transfer"), reply.optional<int64_t>("size")};
}

std::optional<Router::TransferAddress> FileTransfer::address(std::string_view base) const {
    if (!transfer) return std::nullopt;
    auto url = resolve(base, transfer->uri);
    if (!url) return std::nullopt;
    Router::TransferAddress address{*url, transfer->auth == "bearer"};
    if (!isUsable(base, address)) return std::nullopt;
    return address;
}

bool FileTransfer::isUsable(std::string_view base, const Router::TransferAddress& address) {
    const std::string scheme = schemeOf(address.url);
    if (scheme != "http" && scheme != "https") return false;
    return !(address.bearer && schemeOf(base) == "https" && scheme != "https");
}

} // namespace arvex
