/*
 * Turns the transfer record of a reply into an address for the file's bytes and refuses addresses
 * that break the rules for bytes or for the sign-in token. address() resolves the record's URI
 * against the relay's base URL and passes the result through check() before returning it. check()
 * can also be called alone on an address obtained elsewhere; it returns nothing and reports each
 * refusal by throwing.
 */
#include "ArvexKit/FileTransfer.hpp"

#include "platform/URL.hpp"

namespace arvex {

namespace {

RouterError noPlaceForFile() {
    return RouterError(RouterError::Kind::malformed, "", "Arvex didn’t give a place for the file.");
}

RouterError refusal(std::string message) {
    return RouterError(RouterError::Kind::malformed, "", std::move(message));
}

// The address as people should see it: without its query, which may carry a signature.
std::string shown(const platform::URL& url) {
    const auto& text = url.string();
    return text.substr(0, text.find_first_of("?#"));
}

// The host, and the port when it is not the scheme's own.
std::string hostOf(const platform::URL& url) {
    // Port 443 on https is left out, while 8443 gives "host:8443".
    const auto& origin = url.origin();
    const bool usual =
        (origin.scheme == "https" && origin.port == "443") || (origin.scheme == "http" && origin.port == "80");
    return url.host() + (usual ? "" : ":" + origin.port);
}

} // namespace

FileTransfer::Transfer FileTransfer::Transfer::decode(const ReplyDecoder& reply) {
    return {reply.required<std::string>("uri"), reply.optional<std::string>("name"), reply.optional<int64_t>("size"),
            reply.optional<std::string>("auth")};
}

FileTransfer FileTransfer::decode(const ReplyDecoder& reply) {
    return {reply.optional<Transfer>("transfer"), reply.optional<int64_t>("size")};
}

Router::TransferAddress FileTransfer::address(std::string_view base, std::string_view cookieDomain) const {
    const auto relay = platform::URL::parse(base);
    // A missing transfer, an unreadable base and a URI that doesn't resolve all end in the same
    // error.
    const auto url = transfer && relay ? relay->resolving(transfer->uri) : std::nullopt;
    if (!url) throw noPlaceForFile();
    // An absent auth compares unequal to "bearer", so no token is asked for.
    Router::TransferAddress address{url->string(), transfer->auth == "bearer"};
    check(base, cookieDomain, address);
    return address;
}

void FileTransfer::check(std::string_view base, std::string_view cookieDomain, const Router::TransferAddress& address) {
    const auto url = platform::URL::parse(address.url);
    if (!url) throw noPlaceForFile();
    if (!url->isHTTP()) {
        throw refusal("Arvex gave " + shown(*url) +
                      " as the place for the file. Only http and https addresses are "
                      "used for file bytes, so nothing was sent or fetched.");
    }
    // The remaining rules protect the token; without one, a transfer may go to any http or https
    // host.
    if (!address.bearer) return;
    const auto relay = platform::URL::parse(base);
    if (!relay) throw noPlaceForFile();
    // Tested before the host, so even the relay's own host is refused over http when the relay is
    // https. A plain http relay passes this step.
    if (relay->scheme() == "https" && url->scheme() != "https") {
        throw refusal("Arvex asked for your sign-in token to go to " + shown(*url) +
                      " unencrypted. From an https "
                      "relay it goes over https only, so nothing was sent or fetched.");
    }
    // Either condition is enough: the relay's exact origin, or a host within the cookie domain,
    // where the port isn't compared.
    if (url->origin() != relay->origin() && !platform::URL::isWithin(url->host(), cookieDomain)) {
        throw refusal("Arvex asked for your sign-in token to go to " + hostOf(*url) + ", which is not Arvex (" +
                      hostOf(*relay) + (cookieDomain.empty() ? "" : " or " + std::string(cookieDomain)) +
                      "), so nothing was sent or fetched.");
    }
}

} // namespace arvex
