/*
 * Turns phone paths into local paths under one root and back again. resolve() splits the text with
 * components(), joins the parts below the canonical root, resolves links and only then tests
 * containment with within(). The root is looked up afresh on each call, so storage that disappears
 * is noticed at the next use.
 */
#include "sim/ConfinedFolder.hpp"

#include "sim/ToolError.hpp"

namespace fs = std::filesystem;

namespace arvexsim {

namespace {

constexpr std::size_t maxPathLength = 4096;
constexpr std::size_t maxNameLength = 255; // bytes, as the phone's file systems allow

// Whether `inner` is `outer` or lies below it; both must be lexically normal.
bool within(const fs::path& inner, const fs::path& outer) {
    // Comparing whole components keeps "/data/phone2" from passing as part of "/data/phone", which
    // a plain text prefix test would allow.
    auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    // A path with a trailing slash ends in an empty component; the second case lets such an outer
    // path still match.
    return o == outer.end() || (std::next(o) == outer.end() && o->empty());
}

[[noreturn]] void refuseOutside() {
    throw ToolError(403, "forbidden", "That path leads outside the phone's folder.");
}

} // namespace

std::vector<std::string> ConfinedFolder::components(std::string_view phonePath) {
    if (phonePath.size() > maxPathLength) throw ToolError(400, "invalid_path", "That path is too long.");
    if (phonePath.find('\0') != std::string_view::npos)
        throw ToolError(400, "invalid_path", "A path can't contain a NUL character.");
    std::vector<std::string> parts;
    std::size_t start = 0;
    // "/a//b" splits into "", "a", "" and "b", which leaves a and b. After the last part start is
    // one past the size, and that ends the loop.
    while (start <= phonePath.size()) {
        auto end = phonePath.find('/', start);
        if (end == std::string_view::npos) end = phonePath.size();
        auto part = phonePath.substr(start, end - start);
        if (part == "..") throw ToolError(403, "forbidden", "Paths with \"..\" are not allowed.");
        if (part.size() > maxNameLength)
            throw ToolError(400, "name_too_long", "A name on the phone can be at most 255 bytes long.");
        if (!part.empty() && part != ".") parts.emplace_back(part);
        start = end + 1;
    }
    return parts;
}

std::string ConfinedFolder::absolute(const std::vector<std::string>& components) {
    if (components.empty()) return "/";
    std::string out;
    for (const auto& part : components)
        out += "/" + part;
    return out;
}

fs::path ConfinedFolder::canonicalRoot() const {
    std::error_code error;
    auto root = fs::canonical(root_, error);
    if (error || !fs::is_directory(root, error))
        throw ToolError(503, "storage_unavailable", "The phone's storage isn't available.");
    return root;
}

fs::path ConfinedFolder::resolve(std::string_view phonePath, bool followLast) const {
    auto parts = components(phonePath);
    auto root = canonicalRoot();
    fs::path joined;
    for (const auto& part : parts)
        joined /= part;

    std::error_code error;
    fs::path local;
    if (followLast || parts.empty()) {
        // The part that exists is resolved and the rest appended, so a file that has yet to be
        // created also gets a path.
        local = fs::weakly_canonical(root / joined, error);
    } else {
        // Only the parent's links are followed; the last name is added as it stands. An empty path
        // has no last name and takes the other branch.
        local = fs::weakly_canonical(root / joined.parent_path(), error);
        local /= parts.back();
    }
    // Link loops and unreadable links end here as well.
    if (error) refuseOutside();
    if (!within(local.lexically_normal(), root)) refuseOutside();
    return local;
}

bool ConfinedFolder::contains(const fs::path& local) const {
    std::error_code error;
    auto resolved = fs::weakly_canonical(local, error);
    return !error && within(resolved.lexically_normal(), canonicalRoot());
}

std::string ConfinedFolder::phonePathOf(const fs::path& local) const {
    // This works on the text alone, so links in local should already be resolved. The root itself
    // gives ".", which is skipped, and the result is "/".
    auto relative = local.lexically_normal().lexically_relative(canonicalRoot());
    std::vector<std::string> parts;
    for (const auto& part : relative)
        if (!part.empty() && part != ".") parts.push_back(part.string());
    return absolute(parts);
}

} // namespace arvexsim
