/*
 * Converts argument values to JSON and to compact text. toJSON() walks nested arrays and objects
 * recursively, and both serialized() forms build such a tree and hand it to dumped(), which turns
 * the library's error for bad UTF-8 into EncodingError.
 */
#include "ArvexKit/JSONValue.hpp"

namespace arvex {

JSONValue JSONValue::object(std::initializer_list<std::pair<std::string, JSONValue>> members) {
    JSONObject result;
    // Plain insert would keep the first of a repeated key; with "a" given as 1 and then 2, this
    // leaves 2.
    for (const auto& [key, value] : members)
        result.insert_or_assign(key, value);
    return JSONValue(std::move(result));
}

nlohmann::json JSONValue::toJSON() const {
    // kind() is the variant's index, so Case must list its values in the variant's order, or these
    // getters throw.
    switch (kind()) {
    case Case::string:
        return string();
    case Case::bool_:
        return boolean();
    case Case::int_:
        return integer();
    case Case::array: {
        auto result = nlohmann::json::array();
        for (const auto& element : elements())
            result.push_back(element.toJSON());
        return result;
    }
    case Case::object: {
        auto result = nlohmann::json::object();
        for (const auto& [key, value] : members())
            result[key] = value.toJSON();
        return result;
    }
    }
    return nullptr; // unreachable: every case returns above
}

namespace {
std::string dumped(const nlohmann::json& json) {
    try {
        // The library checks UTF-8 while writing text, which is why the error is caught here and
        // not in toJSON().
        return json.dump();
    } catch (const nlohmann::json::type_error&) {
        throw JSONValue::EncodingError("The request holds text that isn’t valid UTF-8.");
    }
}
} // namespace

std::string JSONValue::serialized() const {
    return dumped(toJSON());
}

std::string JSONValue::serialized(const JSONObject& object) {
    // Starts as an object so that an empty map is written as {} and not as null.
    auto json = nlohmann::json::object();
    for (const auto& [key, value] : object)
        json[key] = value.toJSON();
    return dumped(json);
}

} // namespace arvex
