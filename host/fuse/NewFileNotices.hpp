#pragma once
// "3 new files from Pixel": what a refresh brought to the folders the phone fills by itself
// ("From <phone>" and "Recent Photos"), one notice per drive and refresh. Names the mount made
// itself and items that only moved are not news; neither are folders.

#include "host/fuse/MetadataCache.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zinth::fuse {

class NewFileNotices {
  public:
    // Shows a notice that opens `folder` (the one folder the files are in, else the drive's).
    using Announce =
        std::function<void(const std::string& summary, const std::string& body, const std::filesystem::path& folder)>;

    NewFileNotices(MetadataCache& metadata, std::filesystem::path mountpoint, Announce announce);

    // What a refresh of `drive` changed (ChangePoller::onRefreshed).
    void refreshed(const std::string& drive, const MetadataCache::Changed& changed);

    // The notice's words for new files called `names` (at least one) on the drive `drive`.
    static std::string summary(std::size_t count, const std::string& drive);
    static std::string body(const std::vector<std::string>& names);

  private:
    MetadataCache& metadata_;
    const std::filesystem::path mountpoint_;
    Announce announce_;
};

} // namespace zinth::fuse
