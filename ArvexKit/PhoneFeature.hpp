#pragma once
// What a phone can offer as a service on the relay. The phone's app serves each feature on its
// own loopback port; the relay reaches it there, so `target` is both the address a feature is
// published under and the way its service is recognised again in a device's list.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace arvex {

class PhoneFeature {
  public:
    enum class Kind { photos, camera, files };

    static const PhoneFeature photos;
    static const PhoneFeature camera;
    static const PhoneFeature files;

    constexpr PhoneFeature(Kind kind) : kind_(kind) {}

    // In this order.
    static const std::array<PhoneFeature, 3>& allCases();
    // Exactly "photos", "camera" or "files"; anything else (also "Photos") is nothing.
    static std::optional<PhoneFeature> fromRawValue(std::string_view text);

    constexpr Kind kind() const { return kind_; }
    std::string id() const;
    std::string rawValue() const { return id(); }
    // "Phone photos", "Phone camera", "Phone files".
    std::string serviceTitle() const;
    // "http://127.0.0.1:<port>", no path and no trailing slash.
    std::string target() const;

    constexpr bool operator==(const PhoneFeature&) const = default;

  private:
    Kind kind_;
};

inline constexpr PhoneFeature PhoneFeature::photos{PhoneFeature::Kind::photos};
inline constexpr PhoneFeature PhoneFeature::camera{PhoneFeature::Kind::camera};
inline constexpr PhoneFeature PhoneFeature::files{PhoneFeature::Kind::files};

} // namespace arvex

template <> struct std::hash<arvex::PhoneFeature> {
    std::size_t operator()(const arvex::PhoneFeature& feature) const noexcept {
        return std::hash<int>{}(static_cast<int>(feature.kind()));
    }
};
