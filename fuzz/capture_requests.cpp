// The capture helper's request lines: framing of standard input into lines, the session's
// answers to them and the input requests under a control token.
//
// Input: one byte of settings, then the chunks of standard input, each ended by a 0xFF byte
// (a byte that UTF-8 text never holds). Settings: bit 0 allows control, bit 1 turns on secure
// input, bit 2 gives the display a focused text field, bit 3 lets four seconds (more than a
// token lives) pass between chunks instead of a tenth of one.
//
// Properties: clicks land on the shared display and typing goes only to the focused field, and
// only when control was allowed; the output is a status byte followed by whole status bytes and
// frames.
#include "capture/fakes.h"
#include "capture/session.h"
#include "support/result.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

using namespace capture;
using namespace capture::test_support;

constexpr Rect display_bounds { 100, 50, 1280, 720 };
constexpr std::string_view fake_png = "\x89PNG fake frame";

void check_output(std::string_view bytes, bool allow_control)
{
    VERIFY(!bytes.empty());
    VERIFY(bytes.front() == (allow_control ? status_byte::with_control : status_byte::view_only));
    std::size_t at = 1;
    while (at < bytes.size()) {
        char byte = bytes[at];
        if (byte == status_byte::control_granted || byte == status_byte::input_done
            || byte == status_byte::input_refused) {
            VERIFY(allow_control);
            ++at;
            continue;
        }
        // A frame: four bytes of length, most significant first, then the picture.
        VERIFY(at + 4 + fake_png.size() <= bytes.size());
        VERIFY(bytes.substr(at, 4) == std::string_view("\0\0\0\x0f", 4));
        VERIFY(bytes.substr(at + 4, fake_png.size()) == fake_png);
        at += 4 + fake_png.size();
    }
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static_assert(fake_png.size() == 0x0f);
    if (size == 0)
        return 0;
    std::uint8_t const settings = data[0];
    std::string_view input(reinterpret_cast<char const*>(data) + 1, size - 1);
    bool const allow_control = settings & 1;

    FakeScreen screen;
    screen.monitors[1] = DisplayInfo { 1, display_bounds, false };
    FakeFocus focus;
    if (settings & 4)
        focus.focused = FocusedText { "field-1", { 200, 100, 800, 600 }, { 300, 200, 200, 30 }, false, true };
    FakeSecureInput secure;
    secure.enabled = settings & 2;
    FakeClock clock;
    MemoryOutput output;
    double const step = (settings & 8) ? 4.0 : 0.1;

    Session session(allow_control, { screen, focus, secure, clock, output });
    auto outcome = session.on_selection(screen.monitors[1]);
    while (!outcome.is_end() && !input.empty()) {
        auto end = input.find('\xff');
        auto chunk = input.substr(0, end);
        input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
        // An empty chunk would be the end of input: an empty piece here is skipped.
        if (chunk.empty())
            continue;
        outcome = session.on_chunk(chunk);
        if (!outcome.is_end() && session.is_capturing()) {
            VERIFY(session.capture_job().rect == display_bounds);
            outcome = session.finish_capture(std::string(fake_png));
        }
        clock.now += step;
    }
    if (!outcome.is_end())
        outcome = session.on_chunk({});
    VERIFY(outcome.is_end());

    check_output(output.bytes, allow_control);
    VERIFY(allow_control || (screen.clicks.empty() && focus.typed.empty()));
    for (auto [x, y] : screen.clicks)
        VERIFY(display_bounds.contains(x, y));
    for (auto const& [field, text] : focus.typed) {
        VERIFY(field == "field-1");
        VERIFY(is_typable_text(text));
    }
    return 0;
}
