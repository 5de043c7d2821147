/*
 * Reads a folder listing, whole or streamed, and gives path-less entries a path under the listed
 * folder.
 */
#include "ArvexKit/FileListing.hpp"

namespace arvex {

FileListing FileListing::decode(const ReplyDecoder& reply) {
    return {reply.required<std::vector<FileEntry>>("entries"), reply.optional<bool>("truncated"),
            reply.optional<int64_t>("next"), reply.optional<int64_t>("total")};
}

FileListing FileListing::decodeStreamed(std::string_view bytes) {
    return ReplyDecoder::decodeStreamed(bytes, "entries", &FileListing::entries);
}

FileListing FileListing::fillingPaths(const std::string& under) const& {
    // The copy is a temporary, so this call picks the && overload below instead of calling itself.
    return FileListing(*this).fillingPaths(under);
}

FileListing FileListing::fillingPaths(const std::string& under) && {
    // "/DCIM" becomes "/DCIM/", "" becomes "/", and "/" stays, so no slash is doubled.
    const std::string prefix = under.ends_with('/') ? under : under + "/";
    for (auto& entry : entries) {
        if (!entry.path) entry.path = prefix + entry.name;
    }
    return std::move(*this);
}

} // namespace arvex
