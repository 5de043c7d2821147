#pragma once
// The sync anchors a host was given, kept per domain and container so the next run can ask for
// changes since them. One JSON file in the state directory, written atomically, owner-only.

#include "fileprovider/ItemIdentifier.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace zinth::host {

class AnchorStore {
  public:
    // $XDG_STATE_HOME/zinth/anchors.json
    AnchorStore();
    explicit AnchorStore(std::filesystem::path file);

    std::optional<fileprovider::SyncAnchor> anchor(const std::string& domain,
                                                   const fileprovider::ItemIdentifier& container) const;
    void setAnchor(const std::string& domain, const fileprovider::ItemIdentifier& container,
                   const fileprovider::SyncAnchor& anchor);
    void forget(const std::string& domain);

  private:
    std::filesystem::path file_;
    mutable std::mutex mutex_;
};

} // namespace zinth::host
