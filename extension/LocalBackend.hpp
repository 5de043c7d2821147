#pragma once
// A drive served from a local folder (demonstration mode): `root` stands for the drive's root,
// and a drive path is the same path below it.
//
// Nothing outside `root` is ever read or written. A drive path that is absolute or has a "." or
// ".." component is refused (EINVAL), and one that resolves outside `root` through a symbolic
// link is refused (EACCES); `stat` reports such paths as missing. Listings leave out links that
// lead outside. Links that stay inside work as their targets; a link to a folder is listed but
// not descended into by `listAll`, so a link loop cannot make it run forever. The check and the
// later use are separate system calls: a link swapped in between by another local program could
// still escape; nothing the drive itself writes is ever a link.
//
// Uploads never lose the old file: the copy goes to a hidden temporary file in the destination's
// folder and is renamed over the destination only once it is complete.
//
// Failures are std::filesystem::filesystem_error carrying the system's error code.

#include "extension/PhoneBackend.hpp"

#include <filesystem>

namespace zinth {

class LocalBackend : public PhoneBackend {
  public:
    explicit LocalBackend(std::filesystem::path root);

    const std::filesystem::path& root() const { return root_; }

    std::vector<arvex::FileEntry> listAll(const std::vector<std::string>& tops) const override;
    std::vector<arvex::FileEntry> list(const std::string& path) const override;
    std::optional<arvex::FileEntry> stat(const std::string& path) const override;
    std::filesystem::path fetch(const std::string& path) const override;
    std::optional<uint64_t> fetchRange(const std::string& path, uint64_t offset, std::optional<uint64_t> length,
                                       const TakeBytes& take) const override;
    void upload(const std::filesystem::path& local, const std::string& path) const override;
    void makeFolder(const std::string& path) const override;
    // Also refuses the empty path: the root is the drive itself.
    void delete_(const std::string& path) const override;
    // The root folder, with its links resolved.
    std::string storageName() const override;

    // Where a drive path lives in the folder. Every operation goes through it; it is public so
    // that its confinement can be checked on its own.
    struct Location {
        std::filesystem::path root;  // `root_` with every link resolved
        std::filesystem::path local; // root / the path's components, links not resolved
        std::string path;            // the drive path in plain form: "a/b", "" for the root
    };
    // Throws filesystem_error for a path that is not plain or leads outside the root.
    Location locate(const std::string& path) const;

  private:
    std::filesystem::path root_;
};

} // namespace zinth
