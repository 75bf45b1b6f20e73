/*
 * Pins down a JSON reader that refuses what lenient parsers let through: duplicate keys, trailing
 * text and very deep nesting. A parsed document is then read by typed getters that keep an absent
 * value apart from one of the wrong kind. A variant lets the caller name the objects in which a
 * repeated key is allowed.
 */
#include "base/json_strict.hpp"

#include <gtest/gtest.h>

namespace {

// Duplicates count per object, so the same key in two sibling objects passes. 128 nested arrays
// still parse and 200 do not; the 200 are properly closed, so only their depth can be the reason.
TEST(JsonStrict, ParseRefusesWhatTheLenientParserAccepts) {
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // empty: parses
    } cases[] = {
        {"object", R"({"a":1,"b":[true,null]})", ""},
        {"duplicate key", R"({"a":1,"a":2})", "duplicate key"},
        {"duplicate key nested", R"({"x":{"k":1,"k":1}})", "duplicate key"},
        {"same key in sibling objects is fine", R"([{"k":1},{"k":2}])", ""},
        {"trailing text", R"({"a":1} x)", "not json"},
        {"truncated", R"({"a":)", "not json"},
        {"empty", "", "not json"},
        {"too deep", std::string(200, '[') + std::string(200, ']'), "too deep"},
        {"at the depth limit", std::string(128, '[') + std::string(128, ']'), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = json_strict::parse(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(parsed.has_value()) << parsed.error();
        } else {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(parsed.error(), c.error);
        }
    }
}

// Three outcomes are told apart: a value, a success without a value for a missing key or a null,
// and an error for another kind.
TEST(JsonStrict, TypedReadsTellAbsentFromWrongKind) {
    auto doc =
        json_strict::parse(R"({"s":"x","n":null,"b":true,"u":18446744073709551615,"i":-5,"f":1.5,"o":{},"a":[]})");
    ASSERT_TRUE(doc);
    EXPECT_EQ(json_strict::get_string(*doc, "s").value(), "x");
    EXPECT_EQ(json_strict::get_string(*doc, "n").value(), std::nullopt);
    EXPECT_EQ(json_strict::get_string(*doc, "missing").value(), std::nullopt);
    EXPECT_EQ(json_strict::get_string(*doc, "b").error(), "wrong kind: b");
    EXPECT_EQ(json_strict::get_bool(*doc, "b").value(), true);
    // 18446744073709551615 is 2^64-1; a detour through a double or a signed number would not keep
    // it exactly.
    EXPECT_EQ(json_strict::get_u64(*doc, "u").value(), UINT64_MAX);
    EXPECT_FALSE(json_strict::get_u64(*doc, "i").has_value());
    EXPECT_FALSE(json_strict::get_u64(*doc, "f").has_value());
    EXPECT_EQ(json_strict::get_i64(*doc, "i").value(), -5);
    EXPECT_FALSE(json_strict::get_i64(*doc, "u").has_value()) << "2^64-1 does not fit a signed 64-bit number";
    EXPECT_EQ(json_strict::get_number(*doc, "f").value(), 1.5);
    EXPECT_NE(json_strict::get_object(*doc, "o").value(), nullptr);
    EXPECT_FALSE(json_strict::get_object(*doc, "a").has_value());
    EXPECT_NE(json_strict::get_array(*doc, "a").value(), nullptr);
    // Objects and arrays come back as pointers, so a null in the document reads as nullptr, not as
    // an error.
    EXPECT_EQ(json_strict::get_array(*doc, "n").value(), nullptr);
}

}  // namespace

namespace {

TEST(JsonStrict, MapsKeepTheLaterDuplicate) {
    // Objects at "m" and at "l"[i] are maps; everything else stays strict.
    json_strict::MapTest is_map = [](std::span<const std::string> path) {
        // The path names the object being judged, with a list index as one element, so "l"[0] has
        // size 2. The root's path is empty, which is why the size is tested before path[0].
        return (path.size() == 1 && path[0] == "m") || (path.size() == 2 && path[0] == "l");
    };
    auto parsed = json_strict::parse_with_maps(R"({"m":{"k":1,"k":2},"l":[{"a":1,"a":3}]})", is_map);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ((*parsed)["m"]["k"], 2);
    EXPECT_EQ((*parsed)["l"][0]["a"], 3);
    // Leniency is not inherited: the inner object's path is "m", "x", which the test does not
    // accept. In the next line the repeated "m" belongs to the root, which is strict too.
    EXPECT_EQ(json_strict::parse_with_maps(R"({"m":{"x":{"k":1,"k":2}}})", is_map).error(), "duplicate key");
    EXPECT_EQ(json_strict::parse_with_maps(R"({"m":{},"m":{}})", is_map).error(), "duplicate key");
    EXPECT_EQ(json_strict::parse_with_maps(R"({"o":{"k":1,"k":2}})", is_map).error(), "duplicate key");
}

}  // namespace
