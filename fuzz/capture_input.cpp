// The JSON of the capture helper's `input` requests. Properties: an accepted request is one
// JSON object whose members are exactly those of its kind, with a click inside the display's
// scale or a text that may be typed; and the click maps onto the display.
#include "capture/input_request.h"
#include "support/json.h"
#include "support/result.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view json(reinterpret_cast<char const*>(data), size);
    (void)capture::is_typable_text(json);
    auto request = capture::parse_input_request(json);
    if (!request)
        return 0;
    // The strict reader also reads it as an object (it refuses a repeated member too).
    auto parsed = support::parse_json_strict(json);
    VERIFY(!parsed.is_error() && parsed.value().is_object());
    auto const& object = parsed.value();
    if (auto const* click = std::get_if<capture::ClickRequest>(&*request)) {
        VERIFY(object.size() == 3 && object.at("kind") == "click");
        VERIFY(click->x >= 0 && click->x < capture::click_scale && click->y >= 0 && click->y < capture::click_scale);
        capture::Rect const bounds { -1920, -48, 1920, 1080 };
        auto point = capture::map_click(bounds, *click);
        VERIFY(bounds.contains(point.x, point.y));
    } else {
        auto const& text = std::get<capture::TextRequest>(*request).text;
        VERIFY(object.size() == 2 && object.at("kind") == "text" && object.at("text") == text);
        VERIFY(capture::is_typable_text(text));
    }
    return 0;
}
