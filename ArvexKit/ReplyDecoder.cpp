#include "ArvexKit/ReplyDecoder.hpp"

#include <algorithm>

namespace arvex {

namespace {

// Deepest array/object nesting in the bytes, counted outside strings; stops early past `limit`.
// nlohmann's parser itself does not recurse, but copying, comparing and writing a value do.
int nestingDepth(std::string_view bytes, int limit) {
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : bytes) {
        if (inString) {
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
    if (nestingDepth(bytes, maxDepth) > maxDepth) return std::nullopt;
    auto json = nlohmann::json::parse(bytes, keep, /*allow_exceptions=*/false);
    if (json.is_discarded()) return std::nullopt;
    return json;
}

namespace {

// Builds what nlohmann's parser builds, except that each object in the array under the top-level
// key `field` goes to `take` instead. Those objects are read into one value kept from element to
// element: its members and their strings are overwritten in place, so an element of the usual
// shape costs no allocation. A listing is thousands of them, read while a program walks the drive.
class StreamingBuilder {
  public:
    using json = nlohmann::json;

    StreamingBuilder(std::string_view field, const std::function<void()>& restart,
                     const std::function<void(const json&, std::size_t)>& take)
        : field_(field), restart_(restart), take_(take) {}

    json result;

    bool null() { return scalar(nullptr); }
    bool boolean(bool value) { return scalar(value); }
    bool number_integer(json::number_integer_t value) { return scalar(value); }
    bool number_unsigned(json::number_unsigned_t value) { return scalar(value); }
    bool number_float(json::number_float_t value, const std::string&) { return scalar(value); }
    bool binary(json::binary_t& value) { return scalar(json::binary(std::move(value))); }
    bool string(std::string& value) {
        if (json* slot = elementSlot(); slot && slot->is_string()) {
            slot->get_ref<std::string&>().assign(value);
            return true;
        }
        return scalar(value);
    }

    bool key(std::string& name) {
        if (open_.size() == 1) fieldKey_ = name == field_;
        if (inElement() && open_.size() == elementDepth) {
            slot_ = &element_[name];
            markSeen(name);
        } else {
            slot_ = &(*open_.back())[name];
        }
        return true;
    }

    bool start_object(std::size_t) {
        if (open_.size() == 2 && streaming_ && open_.back()->is_array()) {
            // An element: the members it does not give again are dropped when it ends.
            seen_ = 0;
            if (!element_.is_object()) element_ = json::object();
            open_.push_back(&element_);
            return true;
        }
        open_.push_back(place(json::object()));
        return true;
    }
    bool end_object() {
        if (open_.size() == elementDepth && inElement()) {
            forgetUnseen();
            take_(element_, index_++);
        }
        open_.pop_back();
        return true;
    }

    bool start_array(std::size_t) {
        const bool field = open_.size() == 1 && fieldKey_ && open_.back()->is_object();
        if (open_.size() == 2 && streaming_ && !inElement()) ++index_;
        open_.push_back(place(json::array()));
        if (field) {
            streaming_ = true;
            index_ = 0;
            restart_();
        }
        return true;
    }
    bool end_array() {
        open_.pop_back();
        if (open_.size() == 1) streaming_ = false;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

  private:
    static constexpr std::size_t elementDepth = 3; // the top object, the array, the element

    bool inElement() const { return open_.size() >= elementDepth && open_[elementDepth - 1] == &element_; }

    // Where a string goes in place: a member of the element that already holds one.
    json* elementSlot() const { return inElement() && open_.size() == elementDepth ? slot_ : nullptr; }

    bool scalar(json value) {
        if (open_.size() == 2 && streaming_) ++index_;
        place(std::move(value));
        return true;
    }

    // Puts `value` where the parse is, and returns where it now lives.
    json* place(json value) {
        if (open_.empty()) {
            result = std::move(value);
            return &result;
        }
        json& container = *open_.back();
        if (container.is_array()) {
            container.push_back(std::move(value));
            return &container.back();
        }
        *slot_ = std::move(value);
        return slot_;
    }

    void markSeen(const std::string& name) {
        if (seen_ < seenNames_.size()) {
            seenNames_[seen_].assign(name);
        } else {
            seenNames_.push_back(name);
        }
        ++seen_;
    }
    void forgetUnseen() {
        const auto names = seenNames_.begin(), namesEnd = names + static_cast<std::ptrdiff_t>(seen_);
        for (auto it = element_.begin(); it != element_.end();)
            it = std::find(names, namesEnd, it.key()) != namesEnd ? std::next(it) : element_.erase(it);
    }

    std::string_view field_;
    const std::function<void()>& restart_;
    const std::function<void(const json&, std::size_t)>& take_;
    std::vector<json*> open_; // the containers being filled, outermost first
    json* slot_ = nullptr;    // the member the next value goes to
    bool fieldKey_ = false;   // the latest key of the top object is `field`
    bool streaming_ = false;  // inside that key's array
    std::size_t index_ = 0;
    json element_;
    std::vector<std::string> seenNames_; // this element's member names, capacity kept
    std::size_t seen_ = 0;
};

} // namespace

std::optional<nlohmann::json>
ReplyDecoder::parseStreaming(std::string_view bytes, std::string_view field, const std::function<void()>& restart,
                             const std::function<void(const nlohmann::json&, std::size_t)>& take) {
    if (nestingDepth(bytes, maxDepth) > maxDepth) return std::nullopt;
    StreamingBuilder builder(field, restart, take);
    if (!nlohmann::json::sax_parse(bytes, &builder)) return std::nullopt;
    return std::move(builder.result);
}

ReplyDecoder::ReplyDecoder(const nlohmann::json& object) : object_(&object) {
    if (!object.is_object()) failType(object, "an object");
    keys_.reserve(object.size());
    for (auto it = object.begin(); it != object.end(); ++it) {
        const std::string& raw = it.key();
        std::string converted = convertFromSnakeCase(raw);
        if (converted == raw) converted.clear();
        keys_.push_back(Key{raw, std::move(converted), &it.value()});
    }
}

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

std::string ReplyDecoder::convertFromSnakeCase(std::string_view key) {
    const auto first = key.find_first_not_of('_');
    if (first == std::string_view::npos) return std::string(key);
    const auto last = key.find_last_not_of('_');
    const std::string_view middle = key.substr(first, last - first + 1);
    if (middle.find('_') == std::string_view::npos) return std::string(key);

    std::string result(key.substr(0, first));
    result.reserve(key.size());
    bool firstWord = true;
    std::size_t start = 0;
    while (start <= middle.size()) {
        auto end = middle.find('_', start);
        if (end == std::string_view::npos) end = middle.size();
        std::string_view word = middle.substr(start, end - start);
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
