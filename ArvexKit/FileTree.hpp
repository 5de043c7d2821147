#pragma once
// Which tree a path lives in: a device's disk, a device's storage area, or a shared network
// folder. Each contributes its own arguments to a file tool call.

#include "ArvexKit/JSONValue.hpp"

#include <cstddef>
#include <functional>
#include <string>

namespace arvex {

struct FileTree {
    enum class Kind { disk, storage, share };

    static FileTree disk(std::string node) { return FileTree(Kind::disk, std::move(node)); }
    static FileTree storage(std::string node) { return FileTree(Kind::storage, std::move(node)); }
    static FileTree share(std::string network) { return FileTree(Kind::share, std::move(network)); }

    Kind kind() const { return kind_; }
    // The device id of disk and storage, the network id of share.
    const std::string& payload() const { return payload_; }

    // disk: {"node"}; storage: {"node", "storage": true}; share: {"share"}.
    JSONObject arguments() const;

    bool operator==(const FileTree&) const = default;

  private:
    FileTree(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    std::string payload_;
};

} // namespace arvex

template <> struct std::hash<arvex::FileTree> { std::size_t operator()(const arvex::FileTree& tree) const noexcept; };
