/*
 * Checks the strict and bounded JSON readers and the compact writer. parse_json_strict and
 * parse_ordered_json_strict must agree on every case: one value, surrounding whitespace allowed,
 * no duplicate key within an object, valid UTF-8, no raw NUL, and nesting no deeper than
 * json_depth_limit. Each refusal carries ErrorCode::InvalidData. parse_json_bounded keeps the
 * depth and NUL checks but lets a repeated key's last value win. json_as_unsigned takes only whole
 * non-negative numbers that fit in 64 bits. to_compact_json sorts object members by byte order for
 * the plain json type.
 */
#include "support/json.h"

#include <gtest/gtest.h>

#include <chrono>

using support::json_as_unsigned;
using support::parse_json_strict;

TEST(Json, StrictReadingRefusesWhatIsNotOneCleanValue)
{
    struct Case {
        std::string_view name;
        std::string text;
        bool accepted;
    };
    // The NUL cases give explicit lengths because a char pointer would stop at the NUL. For
    // example, 38 covers the 18-byte object, the NUL and the 19 bytes after it. Exactly
    // json_depth_limit brackets are accepted and one more is refused. The 200,000 nested arrays
    // are well formed, so only their depth can refuse them.
    Case const cases[] = {
        { "plain object", R"({"a":1,"b":[true,null]})", true },
        { "surrounding whitespace", " \n\t{\"a\":1}\r\n ", true },
        { "same key in different objects", R"({"a":{"a":1},"b":{"a":2}})", true },
        { "duplicate key", R"({"a":1,"a":2})", false },
        { "nested duplicate", R"({"a":[{"x":1,"y":2,"x":3}]})", false },
        { "duplicate after a nested object", R"({"a":{"b":1},"a":2})", false },
        { "trailing text", R"({"a":1} x)", false },
        { "second value", R"({"a":1}{"b":2})", false },
        { "comment", "{\"a\":1} // note", false },
        { "invalid UTF-8 in a string", "\"\xC3\x28\"", false },
        { "overlong UTF-8", "\"\xC0\xAF\"", false },
        { "lone surrogate escape", R"("\ud800")", false },
        { "valid UTF-8", "\"\xE5\xAE\xB6\"", true },
        { "empty text", "", false },
        { "truncated", R"({"a":)", false },
        { "NUL after a complete record", std::string("{\"installed\":true}\0,\"installed\":false}", 38), false },
        { "NUL-filled tail", std::string("{\"a\":1}") + std::string(16, '\0'), false },
        { "NUL inside a string", std::string("\"a\0b\"", 5), false },
        { "escaped NUL", R"("a\u0000b")", true },
        { "nesting at the limit",
            std::string(support::json_depth_limit, '[') + std::string(support::json_depth_limit, ']'), true },
        { "nesting past the limit",
            std::string(support::json_depth_limit + 1, '[') + std::string(support::json_depth_limit + 1, ']'), false },
        { "objects past the limit",
            [] {
                std::string text;
                // The loop runs json_depth_limit + 1 times (i from 0 through the limit), so the
                // objects also go exactly one level past the limit.
                for (std::size_t i = 0; i <= support::json_depth_limit; ++i)
                    text += "{\"a\":";
                return text + "1" + std::string(support::json_depth_limit + 1, '}');
            }(),
            false },
        { "200,000 open brackets", std::string(200000, '['), false },
        { "200,000 nested arrays", std::string(200000, '[') + std::string(200000, ']'), false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_json_strict(c.text);
        EXPECT_EQ(!parsed.is_error(), c.accepted);
        if (parsed.is_error()) {
            EXPECT_EQ(parsed.error().code, ErrorCode::InvalidData);
        }
        EXPECT_EQ(!support::parse_ordered_json_strict(c.text).is_error(), c.accepted);
    }
}

TEST(Json, ReadingStopsAtTheFirstContainerPastTheDepthLimit)
{
    // Read whole, these 64 MiB took seconds and more than a gigabyte; only their start is read.
    std::string const flood(64 * 1024 * 1024, '[');
    for (auto const* name : { "plain", "ordered" }) {
        SCOPED_TRACE(name);
        auto start = std::chrono::steady_clock::now();
        // The detail must mention "deeper" and the call must finish within a second. A reader that
        // scanned all 64 MiB before judging the depth would miss that time.
        auto refused = std::string_view(name) == "plain" ? parse_json_strict(flood).error()
                                                         : support::parse_ordered_json_strict(flood).error();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        EXPECT_EQ(refused.code, ErrorCode::InvalidData);
        EXPECT_NE(refused.detail.find("deeper"), std::string::npos) << refused.detail;
    }
}

TEST(Json, UnsignedOnlyForWholeNonNegativeNumbers)
{
    struct Case {
        std::string_view text;
        std::optional<uint64_t> expected;
    };
    // "-0" counts as zero, but "1.0" and "1e2" are refused although their values are whole. A
    // number written with a fraction or an exponent does not count.
    Case const cases[] = {
        { "0", 0 },
        { "42", 42 },
        { "-0", 0 },
        { "18446744073709551615", UINT64_MAX },
        { "18446744073709551616", std::nullopt },
        { "-5", std::nullopt },
        { "1.5", std::nullopt },
        { "1.0", std::nullopt },
        { "1e2", std::nullopt },
        { "\"7\"", std::nullopt },
        { "true", std::nullopt },
        { "null", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(json_as_unsigned(parse_json_strict(c.text).value()), c.expected);
        EXPECT_EQ(json_as_unsigned(support::parse_ordered_json_strict(c.text).value()), c.expected);
    }
    // A json holding a signed 64-bit 9 is accepted as well.
    EXPECT_EQ(json_as_unsigned(nlohmann::json(int64_t { 9 })), 9u);
}

TEST(Json, CompactWritingOrdersMembers)
{
    auto sorted = parse_json_strict(R"({"b":1, "a":{"z":[1, 2], "Z":"\u5bb6"}, "\u00e9":0, "A":null})").value();
    // Byte order: upper case before lower case, multi-byte UTF-8 last.
    EXPECT_EQ(
        support::to_compact_json(sorted).value(), "{\"A\":null,\"a\":{\"Z\":\"家\",\"z\":[1,2]},\"b\":1,\"é\":0}");

    nlohmann::ordered_json record;
    record["parent_pid"] = 12;
    record["ticket"] = "abc";
    EXPECT_EQ(support::to_compact_json(record).value(), R"({"parent_pid":12,"ticket":"abc"})");

    // A string holding the lone byte 0xFF is not valid UTF-8, so writing it fails with InvalidData
    // instead of giving output.
    auto broken = support::to_compact_json(nlohmann::json("\xFF"));
    ASSERT_TRUE(broken.is_error());
    EXPECT_EQ(broken.error().code, ErrorCode::InvalidData);
}

TEST(Json, BoundedReadingKeepsTheLastOfRepeatedKeysButRefusesDepthAndNul)
{
    auto repeated = support::parse_json_bounded(R"({"a":1,"a":2})");
    ASSERT_FALSE(repeated.is_error());
    // The strict readers refuse this text, but the bounded reader keeps the later value 2.
    EXPECT_EQ(repeated.value().at("a"), 2);

    // The explicit length 13 keeps both the NUL and the "{" after it in the string.
    std::string const refused[] = {
        std::string(support::json_depth_limit + 1, '[') + std::string(support::json_depth_limit + 1, ']'),
        std::string(200000, '[') + std::string(200000, ']'),
        std::string("{\"ok\":true}\0{", 13),
        "{\"a\":",
    };
    for (auto const& text : refused) {
        SCOPED_TRACE(text.substr(0, 20));
        EXPECT_TRUE(support::parse_json_bounded(text).is_error());
    }
}
