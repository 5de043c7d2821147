#pragma once
// The one rule by which every reply record of the kit is read from JSON.
//
// A record declares its fields in one place, a static `decode` that reads each field by its
// camelCase name:
//
//     struct FileEntry {
//         std::string name;
//         std::optional<bool> isDir;
//         std::optional<int64_t> size;
//         std::optional<std::string> modifiedAt;
//
//         static FileEntry decode(const ReplyDecoder& reply) {
//             return {reply.required<std::string>("name"),
//                     reply.optional<bool>("isDir"),
//                     reply.optional<int64_t>("size"),
//                     reply.optional<std::string>("modifiedAt")};
//         }
//     };
//
//     FileEntry e = ReplyDecoder::decode<FileEntry>(bytes);   // throws ReplyDecoder::Failure
//
// Inside the kit, replies of tool calls go through Router::decodeReply<T>(bytes, tool), which
// turns any Failure into the `malformed` RouterError naming the tool.
//
// The rule:
// - Keys are matched after snake_case conversion (convertFromSnakeCase): "is_dir" and "isDir"
//   both fill `isDir`, "modified_at" fills `modifiedAt`, "call_id" fills `callId`. When two keys
//   of one object convert to the same name, the key written exactly as the field name wins.
// - required<V>: fails when the key is missing, null, or of another JSON type.
// - optional<V>: nothing when the key is missing or null; fails when it holds another JSON type.
// - Keys that no field asks for are ignored.
// - JSON types are exact: std::string needs a string, bool a Boolean (never 0/1 or "true"),
//   integral types an integer that fits (5.0 and 1e3 are not integers), double any number,
//   std::vector<V> an array whose every element reads as V, std::map<std::string, V> an object
//   (its keys are taken as written, not converted), std::optional<V> as an element of those
//   accepts null, a record (any type with `static T decode(const ReplyDecoder&)`) an object,
//   and nlohmann::json any value except null.
// - One unreadable element fails the whole reply; nothing is skipped.
// - A record may add its own checks and call reply.fail("why") to reject the reply.
// - Replies that are not JSON, or nest arrays/objects deeper than maxDepth, are unreadable.
//
// The reader refers into the JSON it was made from; use it only inside `decode`.

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace arvex {

class ReplyDecoder;

// A type the decoder can read as a record.
template <class T>
concept DecodableRecord = requires(const ReplyDecoder& reply) {
    { T::decode(reply) } -> std::convertible_to<T>;
};

// A record that reads its own bytes, as they are parsed, by the same rule: decode<T> then calls
// T::decodeStreamed(bytes) instead of building the reply as JSON.
template <class T>
concept StreamedRecord = DecodableRecord<T> && requires(std::string_view bytes) {
    { T::decodeStreamed(bytes) } -> std::convertible_to<T>;
};

class ReplyDecoder {
  public:
    // Why a reply could not be read: which field, and what was wrong with it. For diagnostics
    // only; the user sees the caller's own message.
    class Failure : public std::runtime_error {
      public:
        explicit Failure(const std::string& reason, const std::string& path = "")
            : std::runtime_error(path.empty() ? reason : path + ": " + reason), reason_(reason), path_(path) {}
        const std::string& reason() const { return reason_; }
        // Where in the reply: "entries[3].size"; empty for the reply itself.
        const std::string& path() const { return path_; }
        // The same failure one level further out.
        Failure inside(const std::string& outer) const {
            if (path_.empty()) return Failure(reason_, outer);
            return Failure(reason_, outer + (path_.front() == '[' ? "" : ".") + path_);
        }

      private:
        std::string reason_;
        std::string path_;
    };

    // Replies are data for a few shallow records; anything nested deeper is hostile, and
    // copying or writing such a value would recurse once per level.
    static constexpr int maxDepth = 256;

    // The bytes as JSON; nothing when they are not JSON or nest deeper than maxDepth.
    static std::optional<nlohmann::json> parse(std::string_view bytes);
    // The same, keeping only what `keep` lets through (nlohmann's parser callback).
    static std::optional<nlohmann::json> parse(std::string_view bytes, const nlohmann::json::parser_callback_t& keep);

    // Reads a V (a record, or any value type listed above) from bytes or from parsed JSON.
    template <class V> static V decode(std::string_view bytes);
    template <class V> static V fromJSON(const nlohmann::json& value);

    // A reader over one JSON object; fails when `object` is not an object.
    explicit ReplyDecoder(const nlohmann::json& object);

    template <class V> V required(std::string_view field) const;
    template <class V> std::optional<V> optional(std::string_view field) const;

    // The value of a field as sent (null included); nullptr when the key is missing.
    const nlohmann::json* find(std::string_view field) const;
    // The object this reader reads.
    const nlohmann::json& object() const { return *object_; }

    [[noreturn]] static void fail(const std::string& why);

    // "is_dir" → "isDir", "__a_b_" → "__aB_", "URL_path" → "urlPath", "isDir" stays.
    // Case mapping touches ASCII letters only.
    static std::string convertFromSnakeCase(std::string_view key);

  private:
    struct Key {
        std::string_view raw;
        std::string converted; // empty when the conversion leaves the key unchanged
        const nlohmann::json* value;
        std::string_view name() const { return converted.empty() ? raw : std::string_view(converted); }
    };

    template <class V> static V read(const nlohmann::json& value);
    template <class V> static V readField(std::string_view field, const nlohmann::json& value);
    [[noreturn]] static void failType(const nlohmann::json& value, const char* expected);

    const nlohmann::json* object_;
    std::vector<Key> keys_;
};

// ---------------------------------------------------------------------------------------------

namespace detail {
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsStringMap : std::false_type {};
template <class T, class C, class A> struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class> inline constexpr bool unsupportedReplyType = false;
} // namespace detail

template <class V> V ReplyDecoder::decode(std::string_view bytes) {
    if constexpr (StreamedRecord<V>) {
        return V::decodeStreamed(bytes);
    } else {
        auto json = parse(bytes);
        if (!json) fail("not JSON");
        return read<V>(*json);
    }
}

template <class V> V ReplyDecoder::fromJSON(const nlohmann::json& value) {
    return read<V>(value);
}

template <class V> V ReplyDecoder::required(std::string_view field) const {
    const nlohmann::json* value = find(field);
    if (!value || value->is_null()) throw Failure("missing", std::string(field));
    return readField<V>(field, *value);
}

template <class V> std::optional<V> ReplyDecoder::optional(std::string_view field) const {
    const nlohmann::json* value = find(field);
    if (!value || value->is_null()) return std::nullopt;
    return readField<V>(field, *value);
}

template <class V> V ReplyDecoder::readField(std::string_view field, const nlohmann::json& value) {
    try {
        return read<V>(value);
    } catch (const Failure& inner) {
        throw inner.inside(std::string(field));
    }
}

template <class V> V ReplyDecoder::read(const nlohmann::json& value) {
    if constexpr (std::is_same_v<V, std::string>) {
        if (!value.is_string()) failType(value, "a string");
        return value.get_ref<const std::string&>();
    } else if constexpr (std::is_same_v<V, bool>) {
        if (!value.is_boolean()) failType(value, "a Boolean");
        return value.get<bool>();
    } else if constexpr (std::is_integral_v<V>) {
        if (value.is_number_unsigned()) {
            auto n = value.get<uint64_t>();
            if (n > static_cast<uint64_t>(std::numeric_limits<V>::max())) failType(value, "a smaller integer");
            return static_cast<V>(n);
        }
        if (!value.is_number_integer()) failType(value, "an integer");
        auto n = value.get<int64_t>();
        if constexpr (std::is_signed_v<V>) {
            if (n < static_cast<int64_t>(std::numeric_limits<V>::min()) ||
                n > static_cast<int64_t>(std::numeric_limits<V>::max()))
                failType(value, "a smaller integer");
        } else {
            if (n < 0 || static_cast<uint64_t>(n) > static_cast<uint64_t>(std::numeric_limits<V>::max()))
                failType(value, "a non-negative integer");
        }
        return static_cast<V>(n);
    } else if constexpr (std::is_floating_point_v<V>) {
        if (!value.is_number()) failType(value, "a number");
        return value.get<V>();
    } else if constexpr (std::is_same_v<V, nlohmann::json>) {
        if (value.is_null()) failType(value, "a value");
        return value;
    } else if constexpr (detail::IsOptional<V>::value) {
        if (value.is_null()) return std::nullopt;
        return read<typename V::value_type>(value);
    } else if constexpr (detail::IsVector<V>::value) {
        if (!value.is_array()) failType(value, "an array");
        V result;
        result.reserve(value.size());
        std::size_t index = 0;
        for (const auto& element : value) {
            try {
                result.push_back(read<typename V::value_type>(element));
            } catch (const Failure& inner) {
                throw inner.inside("[" + std::to_string(index) + "]");
            }
            ++index;
        }
        return result;
    } else if constexpr (detail::IsStringMap<V>::value) {
        if (!value.is_object()) failType(value, "an object");
        V result;
        for (const auto& [key, element] : value.items()) {
            result.emplace(key, readField<typename V::mapped_type>(key, element));
        }
        return result;
    } else if constexpr (DecodableRecord<V>) {
        if (!value.is_object()) failType(value, "an object");
        return V::decode(ReplyDecoder(value));
    } else {
        static_assert(detail::unsupportedReplyType<V>,
                      "ReplyDecoder reads strings, bools, integers, doubles, nlohmann::json, std::optional, "
                      "std::vector, std::map<std::string, V> and records with static decode(const ReplyDecoder&)");
    }
}

} // namespace arvex
