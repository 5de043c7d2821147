#pragma once
// What the last mount saw of each drive, so that a mount started while the phone is away still
// shows its names and serves what the content cache holds of them.
//
// One file per drive in a folder of the user's state, one JSON line per item (its nine
// properties), written whole to a temporary file and renamed into place: after the drive's
// working set is listed, and when the mount ends. Nothing depends on it being there; a file that
// does not read gives nothing.

#include "fileprovider/Item.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace zinth::fuse {

class KeptListing {
  public:
    // The folder of the mount at `mountpoint`, in the user's state folder.
    static std::filesystem::path folderFor(const std::filesystem::path& mountpoint);

    // Empty `folder`: nothing is kept.
    explicit KeptListing(std::filesystem::path folder);

    // Failing to write costs the names on a later mount with the phone away, never an answer now.
    void save(const std::string& drive, const std::vector<std::shared_ptr<fileprovider::Item>>& items) const;
    // The same a batch at a time: what `commit` finds written replaces the drive's file; a writer
    // that goes without it leaves the file as it was.
    class Writer {
      public:
        explicit Writer(std::filesystem::path file); // empty: writes nothing
        Writer(Writer&&) = default;
        ~Writer();
        void add(const std::vector<std::shared_ptr<fileprovider::Item>>& items);
        void commit();

      private:
        std::filesystem::path file_, partial_;
        std::unique_ptr<std::ofstream> out_;
    };
    Writer writer(const std::string& drive) const;
    std::vector<std::shared_ptr<fileprovider::Item>> load(const std::string& drive) const;
    // How many items the drive's file holds, without reading them.
    std::size_t count(const std::string& drive) const;

  private:
    std::filesystem::path fileOf(const std::string& drive) const;

    std::filesystem::path folder_;
};

} // namespace zinth::fuse
