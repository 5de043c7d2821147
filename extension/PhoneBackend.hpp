#pragma once
// Where a drive's files live: the seven storage operations on drive paths that the extension
// uses, and a naming helper built from them.
//
// Drive paths are "/"-separated, relative to the drive's root, without a leading "/"; the empty
// path is the root. Every entry returned has `name` = the last component, `path` = the drive
// path, `isDir`, `size` and `modifiedAt` when known, and no `reason`. Backends return what the
// storage holds, hidden names included: deciding what the drive shows or lets change is the
// caller's job (PhoneDrive::shows, canChange).
//
// Every operation blocks, may throw, and checks platform::checkCancellation() where it waits;
// callers run them inside platform tasks. Failures are the underlying error, passed on
// unchanged (a file-system error, a RouterError, or CancellationError).

#include "ArvexKit/FileEntry.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zinth {

class PhoneBackend {
  public:
    virtual ~PhoneBackend() = default;

    // Entries and the folders (drive paths) whose contents the storage sent only in part: an
    // item below one of them that is missing from `entries` may still exist.
    struct Listing {
        std::vector<arvex::FileEntry> entries;
        std::vector<std::string> partial;
    };

    // Every item at any depth below each of `tops` (not the tops themselves). The order of the
    // result is not fixed. A top that does not exist contributes nothing.
    virtual std::vector<arvex::FileEntry> listAll(const std::vector<std::string>& tops) const = 0;
    // The folder's direct children. Fails when the folder cannot be listed.
    virtual std::vector<arvex::FileEntry> list(const std::string& path) const = 0;
    // The item at `path`, or nothing when there is none.
    virtual std::optional<arvex::FileEntry> stat(const std::string& path) const = 0;
    // A local copy of the file's contents, in the temporary folder; the caller owns it and must
    // move or remove it.
    virtual std::filesystem::path fetch(const std::string& path) const = 0;
    // Takes bytes of a file as they arrive: `at` is their position in the file.
    using TakeBytes = std::function<void(uint64_t at, const char* data, std::size_t size)>;
    // The file's bytes from `offset` (`length` of them, or to the end), handed to `take` in order
    // as they arrive. Storage that cannot start in the middle hands over the whole file from
    // position 0 instead, which `take` sees in `at`. What `take` throws ends the fetch and is
    // thrown on. The file's size, when the storage said it. By default: fetch() whole, handed
    // over from 0.
    virtual std::optional<uint64_t> fetchRange(const std::string& path, uint64_t offset, std::optional<uint64_t> length,
                                               const TakeBytes& take) const;
    // fetchRange() over a local file (not a folder), for backends whose storage is local.
    static std::optional<uint64_t> readRange(const std::filesystem::path& file, uint64_t offset,
                                             std::optional<uint64_t> length, const TakeBytes& take);
    // Afterwards `path` holds a copy of `local`, replacing what was there. `local` stays. Fails
    // when the parent folder does not exist.
    virtual void upload(const std::filesystem::path& local, const std::string& path) const = 0;
    // Afterwards a folder exists at `path`, with any missing parents. An existing folder is fine;
    // a file in the way is not.
    virtual void makeFolder(const std::string& path) const = 0;
    // Afterwards nothing exists at `path` (a folder goes with its contents). An item that is
    // already gone counts as deleted.
    virtual void delete_(const std::string& path) const = 0;

    // listAll(tops), saying which tops were listed only in part; a backend whose storage sends
    // listings in pages asks for every page. By default every top is whole.
    virtual Listing listAllNotingGaps(const std::vector<std::string>& tops) const { return {listAll(tops), {}}; }
    // listAllNotingGaps(tops), handed over in pieces as they come in, so that the caller works
    // on one while the rest is still on its way: `take` runs on the calling thread, once per
    // piece; the pieces together are the whole listing. A failure ends the listing, possibly
    // after some pieces were taken. By default the whole listing is one piece.
    virtual void listAllInPieces(const std::vector<std::string>& tops,
                                 const std::function<void(Listing&&)>& take) const {
        take(listAllNotingGaps(tops));
    }
    // list(path), saying whether the folder was listed only in part. By default it is whole.
    virtual Listing listNotingGaps(const std::string& path) const { return {list(path), {}}; }
    // The folder's direct children, all of them: where list(path) gives what the storage sends
    // at once (its first page), this asks on until the storage says the folder is done. A folder
    // the storage would not page through to its end is named in `partial`; no entry comes twice.
    // Fails when the folder cannot be listed. By default: listNotingGaps(path).
    // `flat`: an earlier listing showed the folder with nothing below its subfolders. A storage
    // that pages may then list it with everything below it, in larger pages; the answer is the
    // same.
    virtual Listing listWhole(const std::string& path, bool flat) const {
        (void)flat;
        return listNotingGaps(path);
    }

    // Names the storage this backend reaches, the same for every backend object over the same
    // storage (the relay and phone, or the local folder). Writers on this machine lock a folder
    // under this name while they choose a free name in it and write there.
    virtual std::string storageName() const = 0;

    // "<folder>/<name>", or the first of "<folder>/<stem> 2.<ext>", "... 3.<ext>", … that no
    // entry of the folder's listing uses, ignoring letter case, and that stat() confirms free
    // (a listing may hold only part of a big folder), so a new item never overwrites an
    // existing one. In the root ("" folder) the result is the bare name. Fails when the folder
    // cannot be listed. The answer holds only while the caller holds the folder's lock
    // (folderLockName) and nothing but this machine writes there.
    std::string freePath(const std::string& name, const std::string& folder) const;
    // The name of the lock that writers of new items in `folder` hold.
    std::string folderLockName(const std::string& folder) const;
};

} // namespace zinth
