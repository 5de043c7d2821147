/*
 * Turns reply bytes into JSON and finds the fields of an object by camelCase name. parse measures
 * nesting on the raw bytes before any value is built. The constructor then converts the keys of
 * one object once, and the lookups by find search that list.
 */
#include "ArvexKit/ReplyDecoder.hpp"

namespace arvex {

namespace {

// Deepest array/object nesting in the bytes, counted outside strings; stops early past `limit`.
// nlohmann's parser itself does not recurse, but copying, comparing and writing a value do.
int nestingDepth(std::string_view bytes, int limit) {
    // Brackets are not matched by kind, and stray closers can take this below zero; parse still
    // refuses such bytes, because they are not JSON.
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : bytes) {
        if (inString) {
            // In "a\"[" the backslash covers the quote, so the string goes on and the bracket is
            // not counted.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > deepest) {
                deepest = depth;
                // One level past the limit already decides the answer, so the rest need not be
                // scanned.
                if (deepest > limit) return deepest;
            }
            break;
        case ']':
        case '}':
            --depth;
            break;
        default:
            break;
        }
    }
    return deepest;
}

char lowerASCII(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
char upperASCII(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

const char* typeName(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::boolean:
        return "a Boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
        return "an integer";
    case nlohmann::json::value_t::number_float:
        return "a fractional number";
    case nlohmann::json::value_t::string:
        return "a string";
    case nlohmann::json::value_t::array:
        return "an array";
    case nlohmann::json::value_t::object:
        return "an object";
    default:
        return "something else";
    }
}

} // namespace

std::optional<nlohmann::json> ReplyDecoder::parse(std::string_view bytes) {
    return parse(bytes, nullptr);
}

std::optional<nlohmann::json> ReplyDecoder::parse(std::string_view bytes,
                                                  const nlohmann::json::parser_callback_t& keep) {
    // Must come before parsing, so that a too deep value never exists to be copied or compared.
    // Depth 256 passes, 257 gives nothing.
    if (nestingDepth(bytes, maxDepth) > maxDepth) return std::nullopt;
    // With exceptions off, a syntax error comes back as a discarded value instead of a throw.
    auto json = nlohmann::json::parse(bytes, keep, /*allow_exceptions=*/false);
    if (json.is_discarded()) return std::nullopt;
    return json;
}

ReplyDecoder::ReplyDecoder(const nlohmann::json& object) : object_(&object) {
    if (!object.is_object()) failType(object, "an object");
    keys_.reserve(object.size());
    for (auto it = object.begin(); it != object.end(); ++it) {
        const std::string& raw = it.key();
        std::string converted = convertFromSnakeCase(raw);
        if (converted == raw) converted.clear();
        // raw is a view of the key inside the object, not a copy, so the object must outlive the
        // reader unchanged.
        keys_.push_back(Key{raw, std::move(converted), &it.value()});
    }
}

// An exactly written key wins at once; otherwise the first converted match is kept. With "IS_DIR"
// and "isDir" present, the first is remembered and the second returned. Asking for "is_dir" finds
// nothing, since that key goes by its converted name.
const nlohmann::json* ReplyDecoder::find(std::string_view field) const {
    const nlohmann::json* match = nullptr;
    for (const auto& key : keys_) {
        if (key.name() != field) continue;
        if (key.raw == field) return key.value;
        if (!match) match = key.value;
    }
    return match;
}

void ReplyDecoder::fail(const std::string& why) {
    throw Failure(why);
}

void ReplyDecoder::failType(const nlohmann::json& value, const char* expected) {
    throw Failure(std::string("expected ") + expected + ", found " + typeName(value));
}

// Splits the part between the outer underscores into words and puts those underscores back.
// "_user__ID_" has the middle "user__ID", whose words "user", "" and "ID" give "_userId_".
std::string ReplyDecoder::convertFromSnakeCase(std::string_view key) {
    const auto first = key.find_first_not_of('_');
    if (first == std::string_view::npos) return std::string(key);
    const auto last = key.find_last_not_of('_');
    const std::string_view middle = key.substr(first, last - first + 1);
    // A single word is returned as written, so "isDir" keeps its capital and "URL" is not lowered.
    if (middle.find('_') == std::string_view::npos) return std::string(key);

    std::string result(key.substr(0, first));
    result.reserve(key.size());
    bool firstWord = true;
    std::size_t start = 0;
    while (start <= middle.size()) {
        auto end = middle.find('_', start);
        if (end == std::string_view::npos) end = middle.size();
        std::string_view word = middle.substr(start, end - start);
        // Doubled underscores give empty words; skipping them also keeps word[0] valid below.
        if (!word.empty()) {
            if (firstWord) {
                for (char c : word)
                    result.push_back(lowerASCII(c));
                firstWord = false;
            } else {
                result.push_back(upperASCII(word[0]));
                for (char c : word.substr(1))
                    result.push_back(lowerASCII(c));
            }
        }
        start = end + 1;
    }
    result.append(key.substr(last + 1));
    return result;
}

} // namespace arvex
