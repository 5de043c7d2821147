/*
 * Checks how JSON text turns into typed records. The small records here have a static decode that
 * asks a ReplyDecoder for required and optional fields by their camelCase names, and
 * ReplyDecoder::decode parses the body and calls it. Nested records and lists go the same way, so
 * a failure deep inside ends the whole decode with a Failure that carries the path. The remaining
 * tests cover key conversion, strict types, integer ranges and the nesting limit of parse.
 */
#include "ArvexKit/ReplyDecoder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

using arvex::ReplyDecoder;

namespace {

struct Item {
    std::string name;
    std::optional<bool> isDir;
    std::optional<int64_t> size;
    std::optional<std::string> modifiedAt;

    // The braces initialise the members in declaration order, so these calls must stay in the
    // order of the fields above. They are also evaluated left to right, so the first bad field is
    // the one that fails.
    static Item decode(const ReplyDecoder& reply) {
        return {reply.required<std::string>("name"), reply.optional<bool>("isDir"), reply.optional<int64_t>("size"),
                reply.optional<std::string>("modifiedAt")};
    }
    bool operator==(const Item&) const = default;
};

struct Page {
    std::vector<Item> entries;
    std::optional<Item> first;
    std::optional<double> ratio;
    std::optional<std::map<std::string, int>> counts;
    std::optional<nlohmann::json> extra;

    // Lists and single records of another type use that type's own decode, while the map and the
    // raw JSON value are read directly.
    static Page decode(const ReplyDecoder& reply) {
        return {reply.required<std::vector<Item>>("entries"), reply.optional<Item>("first"),
                reply.optional<double>("ratio"), reply.optional<std::map<std::string, int>>("counts"),
                reply.optional<nlohmann::json>("extra")};
    }
};

struct Narrow {
    int32_t small;
    uint32_t count;
    static Narrow decode(const ReplyDecoder& reply) {
        return {reply.required<int32_t>("small"), reply.required<uint32_t>("count")};
    }
};

// A record with a check of its own.
struct Kind {
    std::string value;
    static Kind decode(const ReplyDecoder& reply) {
        auto value = reply.required<std::string>("kind");
        // fail has to leave by throwing; if it returned, the refused value would be handed out by
        // the next statement.
        if (value != "a" && value != "b") ReplyDecoder::fail("unknown kind " + value);
        return {value};
    }
};

} // namespace

TEST(ReplyDecoder, ConvertsSnakeCaseKeys) {
    // Underscores at the start and the end are kept, and those in between separate words, with a
    // run counting as one. The first word is lowercased and later ones get a capital, so "__a_b_"
    // keeps "__", joins "a" and "B", and ends in "_". A key with nothing to split, such as
    // "isDir", stays as it is, or its capital would be lost.
    const std::pair<const char*, const char*> cases[] = {
        {"is_dir", "isDir"},
        {"modified_at", "modifiedAt"},
        {"isDir", "isDir"},
        {"call_id", "callId"},
        {"URL_path", "urlPath"},
        {"ONE_TWO_three", "oneTwoThree"},
        {"_private", "_private"},
        {"__a_b_", "__aB_"},
        {"a__b", "aB"},
        {"trailing_", "trailing_"},
        {"_", "_"},
        {"", ""},
        {"x_1_y", "x1Y"},
        {"name", "name"},
    };
    for (const auto& [key, field] : cases)
        EXPECT_EQ(ReplyDecoder::convertFromSnakeCase(key), field) << key;
}

TEST(ReplyDecoder, ReadsSnakeAndCamelKeysAndIgnoresUnknownOnes) {
    // The unknown "owner" holds an object and a list, so skipping it means skipping a whole
    // subtree.
    const auto snake = ReplyDecoder::decode<Item>(
        R"({"name":"a.jpg","is_dir":false,"size":12,"modified_at":"2024-05-01T10:20:30Z","owner":{"x":[1]}})");
    const auto camel =
        ReplyDecoder::decode<Item>(R"({"name":"a.jpg","isDir":false,"size":12,"modifiedAt":"2024-05-01T10:20:30Z"})");
    EXPECT_EQ(snake, camel);
    EXPECT_EQ(snake, (Item{"a.jpg", false, 12, "2024-05-01T10:20:30Z"}));
}

TEST(ReplyDecoder, OptionalFieldsAreAbsentWhenMissingOrNull) {
    EXPECT_EQ(ReplyDecoder::decode<Item>(R"({"name":"n"})"), (Item{"n", {}, {}, {}}));
    EXPECT_EQ(ReplyDecoder::decode<Item>(R"({"name":"n","is_dir":null,"size":null})"), (Item{"n", {}, {}, {}}));
}

TEST(ReplyDecoder, RefusesMissingFieldsAndWrongJSONTypes) {
    // The types are taken strictly, with no conversion between texts, numbers and Booleans. A
    // number written with a fraction or an exponent is a float in JSON parsing here, so 1e3 is
    // refused for an integer field although it equals 1000.
    const char* bodies[] = {
        R"({})",                           // required missing
        R"({"name":null})",                // required null
        R"({"name":5})",                   // string expected
        R"({"name":"n","is_dir":1})",      // Boolean, not a number
        R"({"name":"n","is_dir":"true"})", // Boolean, not a text
        R"({"name":"n","size":"12"})",     // integer, not a text
        R"({"name":"n","size":12.5})",     // integer, not a fraction
        R"({"name":"n","size":12.0})",     // integer, not a float that happens to be whole
        R"({"name":"n","size":1e3})",
        R"({"name":"n","size":true})",
        R"({"name":"n","size":18446744073709551615})", // beyond int64
        R"({"name":"n","modified_at":[]})",
        R"(["name"])", // not an object
        R"("name")",
        "",
        "{",
        R"({"name":"n"} trailing)",
    };
    for (const char* body : bodies) {
        EXPECT_THROW(ReplyDecoder::decode<Item>(body), ReplyDecoder::Failure) << body;
    }
}

TEST(ReplyDecoder, IntegersMustFitTheField) {
    // Both values are the last that fit: the lowest int32_t and the highest uint32_t. One more
    // than the highest int32_t is refused in the next line.
    EXPECT_EQ(ReplyDecoder::decode<Narrow>(R"({"small":-2147483648,"count":4294967295})").count, 4294967295u);
    EXPECT_THROW(ReplyDecoder::decode<Narrow>(R"({"small":2147483648,"count":1})"), ReplyDecoder::Failure);
    // A plain cast would turn -1 into 4294967295, so the sign has to be checked before the
    // conversion.
    EXPECT_THROW(ReplyDecoder::decode<Narrow>(R"({"small":1,"count":-1})"), ReplyDecoder::Failure);
    EXPECT_EQ(ReplyDecoder::decode<Item>(R"({"name":"n","size":-9223372036854775808})").size, INT64_MIN);
    EXPECT_EQ(ReplyDecoder::decode<Item>(R"({"name":"n","size":9223372036854775807})").size, INT64_MAX);
}

TEST(ReplyDecoder, NestedValuesAndOneBadElementFailsTheWhole) {
    const auto page = ReplyDecoder::decode<Page>(
        R"({"entries":[{"name":"a"},{"name":"b","is_dir":true}],"first":{"name":"a"},"ratio":1,
            "counts":{"file_count":2},"extra":[null]})");
    // Needed before entries[1] is read, which would be out of bounds in a shorter list.
    ASSERT_EQ(page.entries.size(), 2u);
    EXPECT_EQ(page.entries[1].isDir, true);
    EXPECT_EQ(page.first, (Item{"a", {}, {}, {}}));
    EXPECT_EQ(page.ratio, 1.0);                      // any number reads as a double
    EXPECT_EQ(page.counts->count("file_count"), 1u); // map keys are data, not converted
    EXPECT_EQ(page.extra, nlohmann::json::parse("[null]"));

    try {
        ReplyDecoder::decode<Page>(R"({"entries":[{"name":"a"},{"name":"b","size":"big"}]})");
        FAIL() << "a bad element was skipped";
    } catch (const ReplyDecoder::Failure& failure) {
        // The path joins the field, the index counted from zero, and the field inside the element.
        EXPECT_EQ(failure.path(), "entries[1].size");
    }
    EXPECT_THROW(ReplyDecoder::decode<Page>(R"({"entries":{"name":"a"}})"), ReplyDecoder::Failure);
    // Optional means that a field may be missing or null. A value of the wrong type is still an
    // error and doesn't read as absent.
    EXPECT_THROW(ReplyDecoder::decode<Page>(R"({"entries":[],"first":"a"})"), ReplyDecoder::Failure);
    // Null stands for absent in an optional field, but not as a list element, where it would have
    // to be a record.
    EXPECT_THROW(ReplyDecoder::decode<Page>(R"({"entries":[null]})"), ReplyDecoder::Failure);
}

TEST(ReplyDecoder, TheKeyWrittenAsTheFieldNameWinsATie) {
    // Both keys convert to "isDir"; whichever order the object keeps them in, the exact one wins.
    EXPECT_EQ(ReplyDecoder::decode<Item>(R"({"name":"n","is_dir":false,"isDir":true})").isDir, true);
    // The other key holds false in both bodies, so reading it would be noticed in either order.
    EXPECT_EQ(ReplyDecoder::decode<Item>(R"({"name":"n","isDir":true,"is_dir":false})").isDir, true);
}

TEST(ReplyDecoder, RecordsMayRefuseValuesOfTheirOwn) {
    EXPECT_EQ(ReplyDecoder::decode<Kind>(R"({"kind":"a"})").value, "a");
    // The text is well-formed and of the right type; the refusal comes from the record's own
    // check, and callers see the same Failure type.
    EXPECT_THROW(ReplyDecoder::decode<Kind>(R"({"kind":"c"})"), ReplyDecoder::Failure);
}

TEST(ReplyDecoder, ParseRefusesDeepNestingButNotDeepLookingStrings) {
    const std::string deep =
        std::string(ReplyDecoder::maxDepth + 1, '[') + std::string(ReplyDecoder::maxDepth + 1, ']');
    // The limit is inclusive: maxDepth open brackets still parse, one more does not. parse reports
    // the refusal through its result, not by throwing.
    EXPECT_FALSE(ReplyDecoder::parse(deep));
    const std::string limit = std::string(ReplyDecoder::maxDepth, '[') + std::string(ReplyDecoder::maxDepth, ']');
    EXPECT_TRUE(ReplyDecoder::parse(limit));
    // Brackets inside strings, escaped quotes included, are not nesting.
    const std::string text = R"({"name":"\")" + std::string(10000, '[') + R"("})";
    // The name is an escaped quote followed by 10000 brackets, hence 10001 characters. A depth
    // count that took the escaped quote for the end of the string would see the brackets as
    // nesting and refuse the text.
    EXPECT_EQ(ReplyDecoder::decode<Item>(text).name.size(), 10001u);
    // A lone 0xff byte is not valid UTF-8 and is no JSON value either.
    EXPECT_FALSE(ReplyDecoder::parse("\xff"));
}
