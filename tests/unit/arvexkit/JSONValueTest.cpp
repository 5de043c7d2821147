/*
 * Pins down how a JSON value takes its case from a C++ literal, writes itself as text, compares
 * with another value and refuses what it cannot represent. Many checks go through serialized(),
 * which writes object keys in sorted order and adds no white space, so an expected string need not
 * follow the order in which the members were listed.
 */
#include "ArvexKit/JSONValue.hpp"

#include <gtest/gtest.h>

using arvex::JSONArray;
using arvex::JSONObject;
using arvex::JSONValue;

TEST(JSONValue, WritesEachCaseAsTheBareValue) {
    // The two 64-bit limits must come out digit for digit; a detour through double would round
    // 9223372036854775807 up to 9223372036854775808. In the last row "b" is listed first but "a"
    // is written first.
    const struct {
        JSONValue value;
        const char* json;
    } cases[] = {
        {"text", R"("text")"},
        {std::string("quote \" and \\ and é"), R"("quote \" and \\ and é")"},
        {true, "true"},
        {false, "false"},
        {0, "0"},
        {-42, "-42"},
        {INT64_MAX, "9223372036854775807"},
        {INT64_MIN, "-9223372036854775808"},
        {JSONArray{}, "[]"},
        {JSONValue::array({1, "two", false, JSONValue::array({})}), R"([1,"two",false,[]])"},
        {JSONObject{}, "{}"},
        {JSONValue::object({{"b", 1}, {"a", JSONValue::object({{"c", "d"}})}}), R"({"a":{"c":"d"},"b":1})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.value.serialized(), c.json) << c.json;
}

TEST(JSONValue, LiteralsPickTheirCase) {
    EXPECT_TRUE(JSONValue("yes").isString()); // a text literal must not decay to bool
    EXPECT_TRUE(JSONValue(true).isBool());
    EXPECT_TRUE(JSONValue(7).isInt());
    EXPECT_TRUE(JSONValue(uint16_t{7}).isInt());
    EXPECT_TRUE(JSONValue::array({1}).isArray());
    EXPECT_TRUE(JSONValue::object({{"k", 1}}).isObject());

    const JSONObject args{{"path", "/DCIM"}, {"limit", 500}, {"recursive", true}};
    EXPECT_EQ(JSONValue(args).serialized(), R"({"limit":500,"path":"/DCIM","recursive":true})");

    // 1 << 63 is 9223372036854775808, one more than INT64_MAX, so it has to throw rather than wrap
    // to a negative number.
    EXPECT_THROW(JSONValue(uint64_t{1} << 63), std::out_of_range);
}

TEST(JSONValue, RepeatedKeyKeepsTheLastValue) {
    // The key "a" comes twice, with 1 and then 3, so the object holds two members, not three, and
    // "a" reads 3.
    const auto value = JSONValue::object({{"a", 1}, {"b", 2}, {"a", 3}});
    EXPECT_EQ(value, JSONValue::object({{"a", 3}, {"b", 2}}));
    EXPECT_EQ(value.members().size(), 2u);

    JSONObject built;
    built["a"] = 1;
    built["a"] = "one";
    EXPECT_EQ(JSONValue(built).serialized(), R"({"a":"one"})");
    // A default-constructed value is an empty object, not null.
    EXPECT_EQ(JSONValue().serialized(), "{}");
}

TEST(JSONValue, EqualityComparesCaseAndPayloadRecursively) {
    EXPECT_EQ(JSONValue::array({1, JSONValue::object({{"x", "y"}})}),
              JSONValue::array({1, JSONValue::object({{"x", "y"}})}));
    EXPECT_NE(JSONValue::array({1, JSONValue::object({{"x", "y"}})}),
              JSONValue::array({1, JSONValue::object({{"x", "z"}})}));
    EXPECT_NE(JSONValue(1), JSONValue(true)); // no numeric/Boolean mixing
    EXPECT_NE(JSONValue("1"), JSONValue(1));
    // Both are empty, yet an array and an object remain different cases.
    EXPECT_NE(JSONValue::array({}), JSONValue(JSONObject{}));
    EXPECT_NE(JSONValue::array({1, 2}), JSONValue::array({2, 1}));
}

TEST(JSONValue, TextThatIsNotUTF8IsRefusedNotAltered) {
    // A name changed by replacement characters would address a different file.
    const JSONObject args{{"path", std::string("/a\xff\xfe.txt")}};
    EXPECT_THROW(JSONValue::serialized(args), JSONValue::EncodingError);
    // 0xC3 opens a two-byte UTF-8 sequence, so text that is cut off in the middle of a character
    // is refused as well.
    EXPECT_THROW(JSONValue(std::string("\xc3")).serialized(), JSONValue::EncodingError);
}
