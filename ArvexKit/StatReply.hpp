#pragma once
// The record of "fs_stat". No entry means nothing is at the path.

#include "ArvexKit/FileEntry.hpp"

#include <optional>

namespace arvex {

struct StatReply {
    std::optional<FileEntry> entry;

    bool operator==(const StatReply&) const = default;

    static StatReply decode(const ReplyDecoder& reply) { return {reply.optional<FileEntry>("entry")}; }
};

} // namespace arvex
