/*
 * Supplies demonstration data by passing JSON resources, or rows given by the caller, through the
 * decoders used for replies. Each reader runs inside orEmpty(), so a missing file and a failed
 * decode both come out as an empty result. The resource readers share one directory, looked up on
 * first use and kept for the rest of the process.
 */
#include "ArvexKit/Fixtures.hpp"

#include "ArvexKit/FileListing.hpp"
#include "ArvexKit/NodeList.hpp"
#include "ArvexKit/OrganisationReplies.hpp"
#include "ArvexKit/Router.hpp"

#include "platform/Files.hpp"

#include <cstdlib>
#include <mutex>

namespace arvex {

namespace {

std::optional<std::filesystem::path> findResources() {
    namespace fs = std::filesystem;
    std::vector<fs::path> candidates;
    // A variable that is set but empty counts as unset, and the search goes on.
    if (const char* dir = std::getenv("ZINTH_RESOURCE_DIR"); dir && *dir) {
        // An explicit choice is final, even when it holds nothing.
        return fs::path(dir);
    }
    std::error_code error;
    const auto program = fs::read_symlink("/proc/self/exe", error);
    // A program at /usr/bin/app gives /usr/share/zinth/resources. If the link can't be read, this
    // candidate is skipped.
    if (!error) candidates.push_back(program.parent_path().parent_path() / "share" / "zinth" / "resources");
    candidates.emplace_back(ARVEXKIT_INSTALL_RESOURCE_DIR);
    candidates.emplace_back(ARVEXKIT_BUILD_RESOURCE_DIR);
    // The error_code overload makes an unreadable candidate count as no directory instead of
    // throwing.
    for (const auto& candidate : candidates)
        if (fs::is_directory(candidate, error)) return candidate;
    return std::nullopt;
}

std::optional<std::string> resource(const std::string& name) {
    auto dir = Fixtures::resourceDirectory();
    if (!dir) return std::nullopt;
    return platform::files::readFile(*dir / (name + ".json"));
}

// Runs a reader; any failure reads as the empty result.
template <class T, class F> T orEmpty(F&& read) {
    // T can't be deduced from the arguments, so callers name it. Exceptions not derived from
    // std::exception still pass through.
    try {
        return read();
    } catch (const std::exception&) {
        return T{};
    }
}

} // namespace

std::optional<std::filesystem::path> Fixtures::resourceDirectory() {
    // Located once per process; the resources do not move while it runs.
    static const std::optional<std::filesystem::path> directory = findResources();
    return directory;
}

std::vector<Node> Fixtures::nodes() {
    return orEmpty<std::vector<Node>>([] {
        auto bytes = resource("node_list");
        if (!bytes) return std::vector<Node>{};
        return NodeList::decode(Router::unwrapReply(*bytes, "node_list")).nodes;
    });
}

std::vector<Node> Fixtures::nodes(const std::vector<nlohmann::json>& rows) {
    return orEmpty<std::vector<Node>>([&] {
        // The rows go out as text and back in, so they meet the same checks as a reply. A failing
        // dump() also gives the empty result.
        const nlohmann::json object = {{"nodes", rows}};
        return NodeList::decode(object.dump()).nodes;
    });
}

std::optional<Registration> Fixtures::registration() {
    return orEmpty<std::optional<Registration>>([]() -> std::optional<Registration> {
        auto bytes = resource("register_session");
        if (!bytes) return std::nullopt;
        return Router::decodeReply<Registration>(*bytes, "register");
    });
}

std::optional<Registration> Fixtures::registration(const std::string& hostname, const std::string& platform,
                                                   const std::string& city, const std::string& country,
                                                   const std::pair<std::string, std::string>& drive) {
    return orEmpty<std::optional<Registration>>([&]() -> std::optional<Registration> {
        // json::array is spelled out because a bare braced list of pairs that start with text
        // would become an object. Here each call makes a list of one: one organisation holding one
        // network.
        const nlohmann::json session = {
            {"hostname", hostname},
            {"platform", platform},
            {"city", city},
            {"country", country},
            {"suggested_name", hostname},
            {"choice_required", false},
            {"status", "waiting"},
            {"orgs", nlohmann::json::array(
                         {{{"id", userID},
                           {"name", "You"},
                           {"networks", nlohmann::json::array({{{"id", drive.first}, {"name", drive.second}}})}}})},
        };
        return Router::decodeReply<Registration>(session.dump(), "register");
    });
}

std::vector<AuditEntry> Fixtures::auditLog() {
    return orEmpty<std::vector<AuditEntry>>([] {
        auto bytes = resource("audit_list");
        if (!bytes) return std::vector<AuditEntry>{};
        // The tool's reply is unwrapped first; what it holds is then decoded as the list.
        return Router::decodeReply<replies::AuditList>(Router::unwrapReply(*bytes, "org_audit_list"), "org_audit_list")
            .entries;
    });
}

std::vector<AuditEntry> Fixtures::auditEntries(const std::vector<nlohmann::json>& rows) {
    return orEmpty<std::vector<AuditEntry>>(
        [&] { return Router::decodeReply<std::vector<AuditEntry>>(nlohmann::json(rows).dump(), "org_audit_list"); });
}

std::vector<FileEntry> Fixtures::listing(const FileTree& tree) {
    return orEmpty<std::vector<FileEntry>>([&] {
        // The tree's device or network id plays no part, so two shares show the same entries.
        auto bytes = resource(tree.kind() == FileTree::Kind::disk ? "fs_list" : "share_list");
        if (!bytes) return std::vector<FileEntry>{};
        // Entries without a path get "/" and their name. The call is on a temporary, so the
        // entries are moved, not copied.
        return Router::decodeReply<FileListing>(Router::unwrapReply(*bytes, "fs_list"), "fs_list")
            .fillingPaths("/")
            .entries;
    });
}

} // namespace arvex
