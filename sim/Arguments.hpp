/*
 * Each reader looks up its key, returns the fallback if the key is absent and checks the JSON type
 * before converting, so a mismatch ends in bad() and not in the JSON library's own exception.
 */
#pragma once
// Reading tool arguments: a missing or mistyped argument is a 400 "invalid_arguments".

#include "sim/ToolError.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace arvexsim::arguments {

[[noreturn]] inline void bad(const std::string& key, const char* expected) {
    throw ToolError(400, "invalid_arguments", "The argument \"" + key + "\" must be " + expected + ".");
}

// fallback nullptr: the argument is required.
inline std::string text(const nlohmann::json& arguments, const std::string& key, const char* fallback) {
    auto it = arguments.find(key);
    if (it == arguments.end()) {
        if (fallback) return fallback;
        throw ToolError(400, "invalid_arguments", "The argument \"" + key + "\" is missing.");
    }
    // A key that is present with a null value is refused here; the fallback only stands in for an
    // absent key.
    if (!it->is_string()) bad(key, "text");
    return it->get<std::string>();
}

inline bool flag(const nlohmann::json& arguments, const std::string& key, bool fallback = false) {
    auto it = arguments.find(key);
    if (it == arguments.end()) return fallback;
    if (!it->is_boolean()) bad(key, "true or false");
    return it->get<bool>();
}

inline std::int64_t count(const nlohmann::json& arguments, const std::string& key, std::int64_t fallback) {
    auto it = arguments.find(key);
    if (it == arguments.end()) return fallback;
    // 3.0 is a floating-point value and is refused. An unsigned value of 2^63 or more turns
    // negative in the conversion and is refused too.
    if (!it->is_number_integer() || it->get<std::int64_t>() < 0) bad(key, "a whole number, 0 or more");
    return it->get<std::int64_t>();
}

} // namespace arvexsim::arguments
