#include "ArvexKit/FileListing.hpp"

namespace arvex {

FileListing FileListing::decode(const ReplyDecoder& reply) {
    return {reply.required<std::vector<FileEntry>>("entries"), reply.optional<bool>("truncated"),
            reply.optional<int64_t>("next"), reply.optional<int64_t>("total")};
}

FileListing FileListing::fillingPaths(const std::string& under) const {
    const std::string prefix = under.ends_with('/') ? under : under + "/";
    FileListing filled = *this;
    for (auto& entry : filled.entries) {
        if (!entry.path) entry.path = prefix + entry.name;
    }
    return filled;
}

} // namespace arvex
