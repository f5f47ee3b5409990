/*
 * Table-driven checks of parse_input_request and map_click. A click request must be one JSON
 * object with exactly a kind of "click" and whole-number x and y from 0 to 9999, with no repeated,
 * missing or extra members and nothing after the object. A text request carries one printable
 * string of 1 to 96 UTF-8 bytes. map_click turns a click position into a point inside a display
 * rectangle.
 */
#include "capture/input_request.h"

#include <gtest/gtest.h>

using capture::ClickRequest;
using capture::InputRequest;
using capture::TextRequest;
using namespace std::string_view_literals;

namespace {

// The argument is pasted into the JSON without escaping, so cases pass escapes such as \t as two
// characters.
std::string text_json(std::string const& text)
{
    return R"({"kind":"text","text":")" + text + R"("})";
}

}

TEST(CaptureInputRequest, ClickPositionsAreWholeNumbersInRange)
{
    struct Case {
        std::string_view json;
        std::optional<InputRequest> expected;
    };
    // Member order and surrounding whitespace don't matter. 5.0 counts as the whole number 5, but
    // 5.5 doesn't. 10000 and -1 are out of range. Booleans, strings, null, arrays and numbers
    // beyond double range such as 1e400 are refused. A duplicate key, an extra member, or a kind
    // other than exactly lower-case "click" gives nullopt. So do a non-object, trailing text, a
    // NUL after the object, and a cut-off or empty input.
    Case const cases[] = {
        { R"({"kind":"click","x":0,"y":0})", ClickRequest { 0, 0 } },
        { R"({"kind":"click","x":9999,"y":9999})", ClickRequest { 9999, 9999 } },
        { R"({"y":20,"x":10,"kind":"click"})", ClickRequest { 10, 20 } },
        { R"( {"kind" : "click", "x" : 5, "y" : 6} )", ClickRequest { 5, 6 } },
        { R"({"kind":"click","x":5.0,"y":6})", ClickRequest { 5, 6 } },
        { R"({"kind":"click","x":10000,"y":0})", std::nullopt },
        { R"({"kind":"click","x":-1,"y":0})", std::nullopt },
        { R"({"kind":"click","x":5.5,"y":0})", std::nullopt },
        { R"({"kind":"click","x":true,"y":0})", std::nullopt },
        { R"({"kind":"click","x":"5","y":0})", std::nullopt },
        { R"({"kind":"click","x":null,"y":0})", std::nullopt },
        { R"({"kind":"click","x":1e400,"y":0})", std::nullopt },
        { R"({"kind":"click","x":1})", std::nullopt },
        { R"({"kind":"click","x":1,"y":2,"button":"left"})", std::nullopt },
        { R"({"kind":"click","x":1,"y":2,"y":3})", std::nullopt },
        { R"({"kind":"click","kind":"click","x":1,"y":2})", std::nullopt },
        { R"({"kind":"Click","x":1,"y":2})", std::nullopt },
        { R"({"kind":"scroll","x":1,"y":2})", std::nullopt },
        { R"({"x":1,"y":2})", std::nullopt },
        { R"({"kind":1,"x":1,"y":2})", std::nullopt },
        { R"({"kind":"click","x":[1],"y":2})", std::nullopt },
        { R"({"kind":"click","x":1,"y":2,"extra":{"x":1}})", std::nullopt },
        { R"(["click",1,2])", std::nullopt },
        { R"("click")", std::nullopt },
        { R"({"kind":"click","x":1,"y":2} {})", std::nullopt },
        { "{\"kind\":\"click\",\"x\":1,\"y\":2}\0 {}"sv, std::nullopt },
        { "{\"kind\":\"click\",\"x\":1,\"y\":2}\0"sv, std::nullopt },
        { R"({"kind":"click","x":1,"y":2)", std::nullopt },
        { "", std::nullopt },
    };
    // EXPECT_EQ compares whole optionals, so a wrong request kind or coordinate fails, not only a
    // wrong accept or reject.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(capture::parse_input_request(c.json), c.expected);
    }
}

TEST(CaptureInputRequest, TextIsShortAndPrintable)
{
    // Thirty-two copies make exactly 96 bytes, the largest text accepted. One more copy makes 99
    // bytes, which is refused.
    std::string const three_byte = "汉"; // 3 bytes of UTF-8
    std::string thirty_two_chinese;
    for (int i = 0; i < 32; ++i)
        thirty_two_chinese += three_byte;

    struct Case {
        char const* name;
        std::string json;
        std::optional<std::string> expected;
    };
    Case const cases[] = {
        { "plain", text_json("hello world"), "hello world" },
        { "96 ASCII bytes", text_json(std::string(96, 'a')), std::string(96, 'a') },
        { "97 ASCII bytes", text_json(std::string(97, 'a')), std::nullopt },
        { "32 three-byte characters", text_json(thirty_two_chinese), thirty_two_chinese },
        { "33 three-byte characters", text_json(thirty_two_chinese + three_byte), std::nullopt },
        { "escaped characters count as UTF-8 bytes", text_json("\\u6c49"), three_byte },
        { "emoji", text_json("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80" },
        { "empty", text_json(""), std::nullopt },
        { "tab", text_json("a\\tb"), std::nullopt },
        { "line feed", text_json("a\\nb"), std::nullopt },
        { "carriage return", text_json("a\\rb"), std::nullopt },
        { "NUL", text_json("a\\u0000b"), std::nullopt },
        { "DEL", text_json("a\\u007fb"), std::nullopt },
        { "C1 control", text_json("a\\u0085b"), std::nullopt },
        { "line separator", text_json("a\\u2028b"), std::nullopt },
        { "paragraph separator", text_json("a\\u2029b"), std::nullopt },
        { "zero-width space (Cf)", text_json("a\\u200bb"), std::nullopt },
        { "right-to-left override (Cf)", text_json("a\\u202eb"), std::nullopt },
        { "byte order mark (Cf)", text_json("\\ufeffa"), std::nullopt },
        { "soft hyphen (Cf)", text_json("a\\u00adb"), std::nullopt },
        { "tag character (Cf)", text_json("a\\udb40\\udc41"), std::nullopt },
        { "lone surrogate", text_json("a\\ud800"), std::nullopt },
        { "not a string", R"({"kind":"text","text":5})", std::nullopt },
        { "extra member", R"({"kind":"text","text":"a","x":1})", std::nullopt },
        { "duplicate text", R"({"kind":"text","text":"a","text":"b"})", std::nullopt },
        { "missing text", R"({"kind":"text"})", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const request = capture::parse_input_request(c.json);
        // Rejected cases only need an empty result. Accepted ones must be a TextRequest holding
        // exactly the expected bytes.
        if (!c.expected) {
            EXPECT_FALSE(request.has_value());
            continue;
        }
        ASSERT_TRUE(request.has_value());
        EXPECT_EQ(*request, InputRequest(TextRequest { *c.expected }));
    }
}

TEST(CaptureInputRequest, ClickMapsOntoTheDisplayRectangle)
{
    struct Case {
        capture::Rect bounds;
        ClickRequest click;
        capture::Point expected;
    };
    // In these cases a position is in units of 1/10000 of the rectangle, giving bounds.x + click.x
    // * width / 10000. So 5000 on a 1280-wide display starting at x 1280 gives 1920, and 2500 on
    // 1080 rows starting at -48 gives -48 + 270 = 222. The largest position, 9999, gives 1919.808
    // on a 1920-wide display.
    Case const cases[] = {
        { { 0, 0, 1920, 1080 }, { 0, 0 }, { 0, 0 } },
        { { 1280, 0, 1280, 1080 }, { 5000, 5000 }, { 1920, 540 } },
        { { -1920, -48, 1920, 1080 }, { 5000, 2500 }, { -960, 222 } },
        { { 0, 0, 1920, 1080 }, { 9999, 9999 }, { 1919.808, 1079.892 } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.click.x << "," << c.click.y);
        auto const point = capture::map_click(c.bounds, c.click);
        EXPECT_DOUBLE_EQ(point.x, c.expected.x);
        EXPECT_DOUBLE_EQ(point.y, c.expected.y);
        // Every mapped point must also lie inside the rectangle. With positions below 10000 the
        // point stays short of the right and bottom edges.
        EXPECT_TRUE(c.bounds.contains(point.x, point.y));
    }
}
