#include "ArvexKit/FileListing.hpp"

#include <array>
#include <limits>

namespace arvex {

FileListing FileListing::decode(const ReplyDecoder& reply) {
    return {reply.required<std::vector<FileEntry>>("entries"), reply.optional<bool>("truncated"),
            reply.optional<int64_t>("next"), reply.optional<int64_t>("total")};
}

namespace {

using Failure = ReplyDecoder::Failure;

// A field's value as the parser gave it.
struct Value {
    enum class Kind : uint8_t { absent, null, boolean, integer, bigInteger, fraction, string, array, object };
    Kind kind = Kind::absent;
    bool flag = false;
    int64_t number = 0;
    std::string text;

    bool missing() const { return kind == Kind::absent || kind == Kind::null; }
    const char* found() const {
        switch (kind) {
        case Kind::absent:
        case Kind::null:
            return "null";
        case Kind::boolean:
            return "a Boolean";
        case Kind::integer:
        case Kind::bigInteger:
            return "an integer";
        case Kind::fraction:
            return "a fractional number";
        case Kind::string:
            return "a string";
        case Kind::array:
            return "an array";
        case Kind::object:
            return "an object";
        }
        return "something else";
    }
    [[noreturn]] void failType(const char* field, const char* expected) const {
        throw Failure(std::string("expected ") + expected + ", found " + found(), field);
    }

    std::optional<std::string> takeText(const char* field) {
        if (missing()) return std::nullopt;
        if (kind != Kind::string) failType(field, "a string");
        return std::move(text);
    }
    std::optional<bool> asFlag(const char* field) const {
        if (missing()) return std::nullopt;
        if (kind != Kind::boolean) failType(field, "a Boolean");
        return flag;
    }
    std::optional<int64_t> asInteger(const char* field) const {
        if (missing()) return std::nullopt;
        if (kind == Kind::bigInteger) failType(field, "a smaller integer");
        if (kind != Kind::integer) failType(field, "an integer");
        return number;
    }
};

// A record's fields and which key holds each, by the decoder's rule: a key written as the field
// name wins; else the least key (in byte order) whose snake_case conversion names it; a key
// given twice holds its last value.
template <std::size_t N> class Fields {
  public:
    explicit Fields(const std::array<std::string_view, N>& names) : names_(names) {}

    // Where the value of `key` goes; nullptr when no field takes it.
    Value* take(std::string_view key) {
        for (std::size_t i = 0; i < N; ++i) {
            if (key != names_[i]) continue;
            claims_[i].rank = Rank::exact;
            return &values_[i];
        }
        if (key.find('_') == std::string_view::npos) return nullptr;
        const auto converted = ReplyDecoder::convertFromSnakeCase(key);
        for (std::size_t i = 0; i < N; ++i) {
            if (converted != names_[i]) continue;
            auto& claim = claims_[i];
            if (claim.rank == Rank::exact || (claim.rank == Rank::converted && key > claim.key)) return nullptr;
            claim.rank = Rank::converted;
            claim.key = key;
            return &values_[i];
        }
        return nullptr;
    }
    Value& operator[](std::size_t field) { return values_[field]; }
    void clear() {
        for (std::size_t i = 0; i < N; ++i) {
            claims_[i].rank = Rank::none;
            values_[i].kind = Value::Kind::absent;
        }
    }

  private:
    enum class Rank : uint8_t { none, converted, exact };
    struct Claim {
        Rank rank = Rank::none;
        std::string key; // of a converted claim
    };
    std::array<std::string_view, N> names_;
    std::array<Claim, N> claims_{};
    std::array<Value, N> values_{};
};

// A listing reply read straight from the parser's events into entries: no JSON value is built,
// and each entry's fields are read as FileEntry::decode reads them. A listing is thousands of
// entries, read while a program walks the drive.
//
// Depth 1 is the reply's object, 2 the entries' array, 3 an entry. Nesting deeper than the
// decoder allows is not JSON, as it is for every reply.
class ListingReader {
  public:
    using json = nlohmann::json;

    bool null() {
        return scalar([](Value& v) { v.kind = Value::Kind::null; });
    }
    bool boolean(bool flag) {
        return scalar([flag](Value& v) {
            v.kind = Value::Kind::boolean;
            v.flag = flag;
        });
    }
    bool number_integer(json::number_integer_t number) {
        return scalar([number](Value& v) {
            v.kind = Value::Kind::integer;
            v.number = number;
        });
    }
    bool number_unsigned(json::number_unsigned_t number) {
        return scalar([number](Value& v) {
            const bool fits = number <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
            v.kind = fits ? Value::Kind::integer : Value::Kind::bigInteger;
            v.number = fits ? static_cast<int64_t>(number) : 0;
        });
    }
    bool number_float(json::number_float_t, const std::string&) {
        return scalar([](Value& v) { v.kind = Value::Kind::fraction; });
    }
    bool string(std::string& text) {
        return scalar([&text](Value& v) {
            v.kind = Value::Kind::string;
            v.text.assign(text);
        });
    }
    bool binary(json::binary_t&) { return false; } // never in JSON text

    bool key(std::string& name) {
        if (depth_ == 1) {
            pending_ = top_.take(name);
            pendingEntries_ = pending_ == &top_[entriesField];
        } else if (depth_ == 3 && inEntry_) {
            pending_ = entry_.take(name);
        }
        return true;
    }

    bool start_object(std::size_t) {
        if (depth_ == 2 && entriesOpen_) {
            entry_.clear();
            inEntry_ = true;
        } else {
            container(Value::Kind::object);
        }
        return ++depth_ <= ReplyDecoder::maxDepth;
    }
    bool end_object() {
        if (--depth_ == 2 && inEntry_) {
            inEntry_ = false;
            finishEntry();
        }
        return true;
    }
    bool start_array(std::size_t) {
        const bool entries = depth_ == 1 && pendingEntries_;
        container(Value::Kind::array);
        if (entries) entriesOpen_ = true;
        return ++depth_ <= ReplyDecoder::maxDepth;
    }
    bool end_array() {
        if (--depth_ == 1) entriesOpen_ = false;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

    // The listing the reply gave; throws the Failure that FileListing::decode would.
    FileListing listing() {
        if (reply_.kind != Value::Kind::object) reply_.failType("", "an object");
        auto& entries = top_[entriesField];
        if (entries.missing()) throw Failure("missing", "entries");
        if (entries.kind != Value::Kind::array) entries.failType("entries", "an array");
        if (failure_) throw *failure_;
        return {std::move(entries_), top_[truncatedField].asFlag("truncated"), top_[nextField].asInteger("next"),
                top_[totalField].asInteger("total")};
    }

  private:
    enum TopField : std::size_t { entriesField, truncatedField, nextField, totalField };
    enum EntryField : std::size_t { nameField, pathField, isDirField, sizeField, modifiedAtField, reasonField };

    // Where a value at the current depth goes: the reply, a field of it or of an entry; nullptr
    // when nothing takes it. A new value of "entries" replaces the entries read so far.
    Value* slot() {
        switch (depth_) {
        case 0:
            return &reply_;
        case 1:
            if (pendingEntries_) {
                entries_.clear();
                failure_.reset();
                index_ = 0;
            }
            return std::exchange(pending_, nullptr);
        case 3:
            return inEntry_ ? std::exchange(pending_, nullptr) : nullptr;
        default:
            return nullptr;
        }
    }
    template <class Set> bool scalar(const Set& set) {
        if (depth_ == 2 && entriesOpen_) {
            Value element;
            set(element);
            notAnEntry(element.found());
        } else if (auto* value = slot()) {
            set(*value);
        }
        return true;
    }
    void container(Value::Kind kind) {
        if (depth_ == 2 && entriesOpen_) {
            notAnEntry("an array"); // an object there is an entry
        } else if (auto* value = slot()) {
            value->kind = kind;
        }
    }
    void notAnEntry(const char* found) {
        if (!failure_) failure_ = Failure(std::string("expected an object, found ") + found, at(index_));
        ++index_;
    }
    static std::string at(std::size_t index) { return "entries[" + std::to_string(index) + "]"; }

    void finishEntry() {
        const auto index = index_++;
        if (failure_) return;
        try {
            auto name = entry_[nameField].takeText("name");
            if (!name) throw Failure("missing", "name");
            entries_.push_back({std::move(*name), entry_[pathField].takeText("path"),
                                entry_[isDirField].asFlag("isDir"), entry_[sizeField].asInteger("size"),
                                entry_[modifiedAtField].takeText("modifiedAt"),
                                entry_[reasonField].takeText("reason")});
        } catch (const Failure& inner) {
            failure_ = inner.inside(at(index));
        }
    }

    int depth_ = 0;
    Value reply_; // the reply itself: an object, or what it is instead
    Fields<4> top_{{"entries", "truncated", "next", "total"}};
    Value* pending_ = nullptr;    // where the value of the latest key goes
    bool pendingEntries_ = false; // the latest key of the reply holds "entries"
    bool entriesOpen_ = false;    // inside that key's array
    bool inEntry_ = false;
    Fields<6> entry_{{"name", "path", "isDir", "size", "modifiedAt", "reason"}};
    std::vector<FileEntry> entries_;
    std::optional<Failure> failure_; // of the latest entries' array: a later one replaces it
    std::size_t index_ = 0;
};

} // namespace

FileListing FileListing::decodeStreamed(std::string_view bytes) {
    ListingReader reader;
    if (!nlohmann::json::sax_parse(bytes, &reader)) ReplyDecoder::fail("not JSON");
    return reader.listing();
}

FileListing FileListing::fillingPaths(const std::string& under) const& {
    // The copy is a temporary, so this call picks the && overload below instead of calling itself.
    return FileListing(*this).fillingPaths(under);
}

FileListing FileListing::fillingPaths(const std::string& under) && {
    // "/DCIM" becomes "/DCIM/", "" becomes "/", and "/" stays, so no slash is doubled.
    const std::string prefix = under.ends_with('/') ? under : under + "/";
    for (auto& entry : entries) {
        if (!entry.path) entry.path = prefix + entry.name;
    }
    return std::move(*this);
}

} // namespace arvex
