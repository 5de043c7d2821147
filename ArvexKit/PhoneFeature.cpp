/*
 * Ties each feature to its fixed strings through switches on its kind, and finds a feature again
 * by comparing a text with the ids of the listed features.
 */
#include "ArvexKit/PhoneFeature.hpp"

namespace arvex {

const std::array<PhoneFeature, 3>& PhoneFeature::allCases() {
    // A new kind must be added to this list by hand as well as to the switches; fromRawValue
    // searches only here, so it would not recognise an unlisted one.
    static constexpr std::array<PhoneFeature, 3> all{photos, camera, files};
    return all;
}

std::optional<PhoneFeature> PhoneFeature::fromRawValue(std::string_view text) {
    for (const auto& feature : allCases()) {
        if (feature.id() == text) return feature;
    }
    return std::nullopt;
}

std::string PhoneFeature::id() const {
    switch (kind_) {
    case Kind::photos:
        return "photos";
    case Kind::camera:
        return "camera";
    case Kind::files:
        return "files";
    }
    return {};
}

std::string PhoneFeature::serviceTitle() const {
    switch (kind_) {
    case Kind::photos:
        return "Phone photos";
    case Kind::camera:
        return "Phone camera";
    case Kind::files:
        return "Phone files";
    }
    return {};
}

std::string PhoneFeature::target() const {
    switch (kind_) {
    case Kind::photos:
        return "http://127.0.0.1:47081";
    case Kind::camera:
        return "http://127.0.0.1:47090";
    case Kind::files:
        return "http://127.0.0.1:47080";
    }
    return {};
}

} // namespace arvex
