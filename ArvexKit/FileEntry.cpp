/*
 * Builds a file record from a reply, and derives its hidden state, time stamp and hash from the
 * stored fields on demand; the hash covers the six fields that equality compares, so equal records
 * hash alike.
 */
#include "ArvexKit/FileEntry.hpp"

#include "platform/Iso8601.hpp"

#include <functional>
#include <string_view>

namespace arvex {

// FileListing::decodeStreamed reads a listing's entries by these same fields: change both.
FileEntry FileEntry::decode(const ReplyDecoder& reply) {
    // Filled by position: path, modifiedAt and reason share a type, so swapping them would still
    // compile.
    return {reply.required<std::string>("name"),
            reply.optional<std::string>("path"),
            reply.optional<bool>("isDir"),
            reply.optional<int64_t>("size"),
            reply.optional<std::string>("modifiedAt"),
            reply.optional<std::string>("reason")};
}

bool FileEntry::isHidden() const {
    const std::string_view n = name;
    // The prefix test also catches companions such as "NTUSER.DAT.LOG1"; an empty name is not
    // hidden.
    return n.starts_with('.') || n == "desktop.ini" || n == "Thumbs.db" || n.starts_with("NTUSER.DAT");
}

std::optional<std::chrono::system_clock::time_point> FileEntry::modified() const {
    if (!modifiedAt) return std::nullopt;
    return platform::iso8601::parse(*modifiedAt);
}

} // namespace arvex

namespace {

template <class T> void mix(std::size_t& seed, const T& value) {
    // Shifting the running seed in makes field order count, so equal texts in two fields don't
    // cancel out as under plain XOR.
    seed ^= std::hash<T>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

} // namespace

std::size_t std::hash<arvex::FileEntry>::operator()(const arvex::FileEntry& e) const noexcept {
    std::size_t seed = 0;
    mix(seed, e.name);
    mix(seed, e.path);
    mix(seed, e.isDir);
    mix(seed, e.size);
    mix(seed, e.modifiedAt);
    mix(seed, e.reason);
    return seed;
}
