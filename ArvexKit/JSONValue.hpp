#pragma once
// An argument value of a tool call. Written, never read back: replies go through ReplyDecoder.
// There is deliberately no null: the service takes a missing key, never a null one.
//
//     JSONObject args{{"path", "/DCIM"}, {"limit", 500}, {"recursive", true}};
//     JSONValue v = JSONValue::object({{"select", JSONValue::object({{"owner", "any"}})}});
//     JSONValue list = JSONValue::array({1, "two", false});
//
// A text literal gives a string (never a bool), an integer literal an int, a Boolean a bool.
// JSONValue::object keeps the last value of a repeated key; so does operator[] on a JSONObject.
// (A braced std::map such as JSONObject{...} keeps the first: that is std::map's rule.)

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace arvex {

class JSONValue;
using JSONArray = std::vector<JSONValue>;
using JSONObject = std::map<std::string, JSONValue>;

class JSONValue {
  public:
    enum class Case { string, bool_, int_, array, object };

    // Thrown when a value cannot be written as JSON: a text that is not valid UTF-8. Never
    // replaced silently: a changed name would reach a different file.
    class EncodingError : public std::invalid_argument {
      public:
        using std::invalid_argument::invalid_argument;
    };

    // An empty object: what JSONObject's operator[] starts a new key with before assigning.
    JSONValue() : value_(JSONObject{}) {}
    JSONValue(std::string text) : value_(std::move(text)) {}
    JSONValue(const char* text) : value_(std::string(text)) {}
    JSONValue(std::string_view text) : value_(std::string(text)) {}
    JSONValue(bool flag) : value_(flag) {}
    template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>) JSONValue(I number) : value_(checkedInt(number)) {}
    JSONValue(char) = delete; // a character is not a number, and would otherwise become a bool
    JSONValue(JSONArray elements) : value_(std::move(elements)) {}
    JSONValue(JSONObject members) : value_(std::move(members)) {}

    static JSONValue array(std::initializer_list<JSONValue> elements) { return JSONValue(JSONArray(elements)); }
    static JSONValue object(std::initializer_list<std::pair<std::string, JSONValue>> members);

    Case kind() const { return static_cast<Case>(value_.index()); }
    bool isString() const { return kind() == Case::string; }
    bool isBool() const { return kind() == Case::bool_; }
    bool isInt() const { return kind() == Case::int_; }
    bool isArray() const { return kind() == Case::array; }
    bool isObject() const { return kind() == Case::object; }

    // The payload; throws std::bad_variant_access for another case.
    const std::string& string() const { return std::get<std::string>(value_); }
    bool boolean() const { return std::get<bool>(value_); }
    int64_t integer() const { return std::get<int64_t>(value_); }
    const JSONArray& elements() const { return std::get<JSONArray>(value_); }
    const JSONObject& members() const { return std::get<JSONObject>(value_); }

    // The bare JSON value, and its compact text. Throw EncodingError for invalid UTF-8.
    nlohmann::json toJSON() const;
    std::string serialized() const;
    static std::string serialized(const JSONObject& object);

    bool operator==(const JSONValue&) const = default;

  private:
    template <std::integral I> static int64_t checkedInt(I number) {
        if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(int64_t)) {
            if (number > static_cast<uint64_t>(INT64_MAX))
                throw std::out_of_range("JSONValue: integer above int64 range");
        }
        return static_cast<int64_t>(number);
    }

    std::variant<std::string, bool, int64_t, JSONArray, JSONObject> value_;
};

} // namespace arvex
