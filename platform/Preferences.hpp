#pragma once
// A preferences suite: a JSON object in one file, read afresh on every access (another process
// may have changed it) and written atomically, mode 0600. Data values are stored as
// {"$data": "<base64>"}. Reads of a missing or damaged file see an empty suite; writes that
// fail are ignored, as the system's preferences do.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace platform {

class Preferences {
  public:
    explicit Preferences(std::filesystem::path file);

    // The suite of an app group: "preferences.json" in the group container; nullptr when the
    // group cannot have a container (an empty name, or not a single safe path component).
    static std::shared_ptr<Preferences> suite(const std::string& groupIdentifier);

    std::optional<nlohmann::json> value(const std::string& key) const;
    std::optional<std::string> data(const std::string& key) const;
    bool boolValue(const std::string& key) const; // false when absent or not a boolean

    void set(const std::string& key, const nlohmann::json& value);
    void setData(const std::string& key, const std::string& bytes);
    void setBool(const std::string& key, bool value);
    void remove(const std::string& key);
    // Reads the whole suite, lets `change` edit it, and writes it back, holding the suite's lock
    // (threads and processes alike) from the read to the atomic write, so no concurrent change
    // is lost. When `change` throws, nothing is written and the exception passes on.
    void modify(const std::function<void(nlohmann::json& suite)>& change);

    const std::filesystem::path& file() const { return file_; }

  private:
    nlohmann::json read() const;

    std::filesystem::path file_;
    mutable std::mutex mutex_;
};

} // namespace platform
