#include "support/json_string_field.h"

#include <gtest/gtest.h>

using namespace support;

TEST(JsonStringField, FindsFirstOccurrence)
{
    struct Case {
        std::string_view name, text, key;
        std::optional<std::string> expected;
    };
    // The "first place is a string value" case shows that the search does not go on past the first
    // match. "python" first appears as a value with no colon after it, so the later real key is
    // never reached and the result is std::nullopt.
    Case const cases[] = {
        { "simple", R"({"python":"/usr/bin/python3"})", "python", "/usr/bin/python3" },
        { "spaces around the colon", "{\"python\" \t:\n \"/p\"}", "python", "/p" },
        { "escapes", R"({"k":"a\tb\\c\"d"})", "k", "a\tb\\c\"d" },
        { "line feed escape", R"({"k":"a\nb"})", "k", "a\nb" },
        { "unicode escape is not decoded", R"({"k":"\u0041"})", "k", "u0041" },
        { "empty value", R"({"k":""})", "k", "" },
        { "nested object", R"({"outer":{"code":"abc"}})", "code", "abc" },
        { "null counts as missing", R"({"python":null})", "python", std::nullopt },
        { "number counts as missing", R"({"k":5})", "k", std::nullopt },
        { "key missing", R"({"other":"x"})", "python", std::nullopt },
        { "first place is a string value", R"({"name":"python","python":"/p"})", "python", std::nullopt },
        { "unterminated", R"({"k":"abc)", "k", std::nullopt },
        { "ends after a backslash", "{\"k\":\"abc\\", "k", std::nullopt },
        { "ideographic space before colon", "{\"k\"\u3000:\"v\"}", "k", "v" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json_string_field(c.text, c.key), c.expected);
    }
}
