#pragma once
// One device the relay knows, as "node_list" reports it, and the rules that turn it into names,
// paths and folder choices. Every derived member is computed from the stored fields on demand.
//
// Fields the kit itself never reads (hardware, owner, networks, ...) are carried as received.
// `services` is the one field callers replace after decoding (for instance after publishing).

#include "ArvexKit/PhoneFeature.hpp"
#include "ArvexKit/ReplyDecoder.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace arvex {

struct Node {
    struct Owner {
        std::string id;
        std::optional<std::string> email{};
        std::optional<std::string> name{};

        bool operator==(const Owner&) const = default;
        static Owner decode(const ReplyDecoder& reply);
    };

    struct Connection {
        std::optional<std::string> lastSeenAt{}; // ISO 8601 time of the last contact

        bool operator==(const Connection&) const = default;
        static Connection decode(const ReplyDecoder& reply);
    };

    struct GPU {
        std::optional<std::string> kind{};

        bool operator==(const GPU&) const = default;
        static GPU decode(const ReplyDecoder& reply);
    };

    struct Network {
        std::string id;
        std::optional<std::string> name{};

        bool operator==(const Network&) const = default;
        static Network decode(const ReplyDecoder& reply);
    };

    struct Service {
        std::string id;
        std::optional<std::string> url; // for a phone feature, the feature's target

        Service(std::string id, std::optional<std::string> url = std::nullopt)
            : id(std::move(id)), url(std::move(url)) {}

        bool operator==(const Service&) const = default;
        static Service decode(const ReplyDecoder& reply);
    };

    std::string id;
    std::string name;
    std::optional<bool> online{};
    std::optional<std::string> onlineAt{};
    std::optional<std::string> offlineAt{}; // ISO 8601 time of the last disconnect
    std::optional<std::string> os{};        // "windows", "darwin", "linux", "ios", "android", any case
    std::optional<std::string> platform{};
    std::optional<std::string> platformVersion{};
    std::optional<std::string> model{};
    std::optional<std::string> hostname{};
    std::optional<int64_t> cpus{};
    std::optional<int64_t> memory{};
    std::optional<int64_t> disk{};
    std::optional<Owner> owner{};
    std::optional<std::string> myAccess{}; // "use", "root", "control", ...
    std::optional<std::string> user{};     // account name on the device
    std::optional<std::string> virtualization{};
    std::optional<std::string> bot{};
    std::optional<std::string> place{};
    std::optional<std::string> agentVersion{};
    std::optional<Connection> connection{};
    std::optional<GPU> gpu{};
    std::optional<std::vector<Network>> networks{};
    std::optional<std::string> org{};
    std::optional<bool> sharedWithOrg{};
    std::optional<bool> mountReadable{};
    std::optional<std::vector<Service>> services{};

    bool operator==(const Node&) const = default;
    static Node decode(const ReplyDecoder& reply);

    // `name` in display form.
    std::string displayName() const;
    // A name made only of lower-case letters, digits, "-" and "_" is split at "-" and "_" and
    // each piece shown capitalised ("my-iphone" → "My iPhone", "nas_2" → "NAS 2"); any other
    // name was chosen by a person and stays as written.
    static std::string displayName(std::string_view text);
    // Lower-case ASCII letters and digits, runs of separators as one "-", nothing else:
    // "Anna's iPhone" → "annas-iphone". No length limit.
    static std::string dnsName(std::string_view text);

    bool isOnline() const { return online.value_or(false); }
    // When an offline device was last heard from: the later of `offlineAt` and
    // `connection.lastSeenAt` that reads as a time stamp. Nothing while online.
    std::optional<std::chrono::system_clock::time_point> lastSeen() const;
    // Whether the user's access level lets them reach the device's files.
    bool canUseFiles() const;
    bool isPhone() const;
    bool isControlledPhone() const;
    // "iPad", "iPhone" or "Phone".
    std::string deviceWord() const;
    // The account's home folder on the device ("/" when unknown).
    std::string homePath() const;
    // A path below the home folder, with the device's own separator.
    std::string path(const std::vector<std::string>& components) const;
    // Where files sent to the device land, for an app folder named `app`.
    std::string sendFolder(std::string_view app) const;
    // The services published for the feature, as stored (their addresses may end in "/").
    std::vector<Service> servicesFor(const PhoneFeature& feature) const;
    std::optional<Service> service(const PhoneFeature& feature) const;
};

} // namespace arvex

template <> struct std::hash<arvex::Node::Owner> {
    std::size_t operator()(const arvex::Node::Owner& owner) const noexcept;
};
template <> struct std::hash<arvex::Node::Connection> {
    std::size_t operator()(const arvex::Node::Connection& connection) const noexcept;
};
template <> struct std::hash<arvex::Node::GPU> { std::size_t operator()(const arvex::Node::GPU& gpu) const noexcept; };
template <> struct std::hash<arvex::Node::Network> {
    std::size_t operator()(const arvex::Node::Network& network) const noexcept;
};
template <> struct std::hash<arvex::Node::Service> {
    std::size_t operator()(const arvex::Node::Service& service) const noexcept;
};
template <> struct std::hash<arvex::Node> { std::size_t operator()(const arvex::Node& node) const noexcept; };
