/*
 * Drives Session through fakes for the screen, focus, secure input, clock and output, checking the
 * bytes it writes and the Outcome of each call. A session takes one display selection, then reads
 * newline-framed requests. A capture request leaves it capturing until finish_capture receives the
 * grabbed frame. Control and input requests are answered with single status bytes. The fixture
 * helpers replay these steps, and written() drains the output between them so each check sees only
 * new bytes.
 */
#include "capture/session.h"

#include "capture/fakes.h"
#include "capture/png_decode.h"

#include <gtest/gtest.h>

#include <functional>

using namespace capture;
using namespace capture::test_support;

namespace {

constexpr DisplayId right_id = 7;
// The shared display starts at x 1280, so every mapped click is offset by 1280 horizontally.
Rect const right_bounds { 1280, 0, 1280, 1080 };

// The position 5000, 5000 lands at 1920, 540 on right_bounds.
std::string const click_line = R"(input {"kind":"click","x":5000,"y":5000})";
std::string const text_line = R"(input {"kind":"text","text":"你好"})";

class CaptureSession : public ::testing::Test {
public:
    FakeScreen screen;
    FakeFocus focus;
    FakeSecureInput secure_input;
    FakeClock clock;
    MemoryOutput output;
    std::optional<Session> session;

    CaptureSession() { screen.monitors[right_id] = { right_id, right_bounds, false }; }

    Session& start(bool control)
    {
        // Emplacing replaces any earlier session, so each case in a loop starts fresh.
        session.emplace(control, SessionServices { screen, focus, secure_input, clock, output });
        return *session;
    }
    // Starts a share of the right display and forgets the status byte.
    Session& selected(bool control)
    {
        start(control);
        // The selection is the display exactly as listed, so it matches what was offered.
        EXPECT_EQ(session->on_selection(screen.monitors[right_id]), Outcome::go_on());
        output.bytes.clear();
        return *session;
    }
    Outcome line(std::string const& text) { return session->on_chunk(text + "\n"); }
    // A whole capture request as the helper's loop runs it.
    Outcome capture()
    {
        // A request that ends the session, or one that started no capture, returns at once.
        // Otherwise the fake screen grabs a frame for the session's capture job, and the frame is
        // handed back.
        auto outcome = line("capture");
        if (outcome.is_end() || !session->is_capturing())
            return outcome;
        return session->finish_capture(shoot_frame(screen, session->capture_job()));
    }
    // The bytes written since the last call.
    std::string written() { return std::exchange(output.bytes, {}); }
    void focus_field(std::string id = "field-1", bool secure = false)
    {
        // Both rectangles lie inside right_bounds (x 1280 to 2560), which the text checks require.
        // The flags mark the field as not secure and settable.
        focus.focused = FocusedText { std::move(id), { 1300, 100, 600, 400 }, { 1400, 200, 200, 30 }, secure, true };
    }
    // Captures, takes control and captures again, so that the next request has a fresh token.
    void controlling()
    {
        // The first frame allows the control request. The second capture gives a fresh token,
        // because the control request used up the first.
        ASSERT_EQ(capture(), Outcome::go_on());
        ASSERT_EQ(line("control"), Outcome::go_on());
        ASSERT_EQ(written().back(), status_byte::control_granted);
        ASSERT_EQ(capture(), Outcome::go_on());
        written();
    }
};

}

TEST_F(CaptureSession, SelectionAnnouncesTheKindOfShare)
{
    // A view-only share announces "R" and a control share "C". A second selection in the same
    // session fails.
    start(false);
    EXPECT_EQ(session->on_selection(screen.monitors[right_id]), Outcome::go_on());
    EXPECT_EQ(written(), "R");
    EXPECT_EQ(session->on_selection(screen.monitors[right_id]), Outcome::fail()) << "a second selection";

    start(true);
    EXPECT_EQ(session->on_selection(screen.monitors[right_id]), Outcome::go_on());
    EXPECT_EQ(written(), "C");
}

TEST_F(CaptureSession, ControlNeedsAStableUnmirroredDisplay)
{
    struct Case {
        char const* name;
        std::function<void(FakeScreen&)> change;
        bool control;
        Outcome expected;
    };
    // At selection, a control share needs the display present, unmirrored and the same size as
    // offered, but a changed position is accepted. A view-only share accepts mirroring. A failed
    // selection writes nothing.
    Case const cases[] = {
        { "mirrored, with control", [](FakeScreen& s) { s.monitors[right_id].mirrored = true; }, true,
            Outcome::fail() },
        { "mirrored, view only", [](FakeScreen& s) { s.monitors[right_id].mirrored = true; }, false, Outcome::go_on() },
        { "gone, with control", [](FakeScreen& s) { s.monitors.clear(); }, true, Outcome::fail() },
        { "resized since offered", [](FakeScreen& s) { s.monitors[right_id].bounds.width = 1024; }, true,
            Outcome::fail() },
        { "moved since offered", [](FakeScreen& s) { s.monitors[right_id].bounds.x = 0; }, true, Outcome::go_on() },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        screen.monitors[right_id] = { right_id, right_bounds, false };
        auto const offered = screen.monitors[right_id];
        c.change(screen);
        start(c.control);
        EXPECT_EQ(session->on_selection(offered), c.expected);
        EXPECT_EQ(written().empty(), c.expected.is_end());
    }
}

TEST_F(CaptureSession, RequestsBeforeTheSelectionEndTheSession)
{
    struct Case {
        char const* chunk;
        Outcome expected;
    };
    // Before a selection, any whole line fails and a partial line waits. An empty chunk ends the
    // session with status 0. None of them write anything.
    Case const cases[] = {
        { "capture\n", Outcome::fail() },
        { "control\n", Outcome::fail() },
        { "hello\n", Outcome::fail() },
        { "capt", Outcome::go_on() },
        { "", Outcome::end(0) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.chunk);
        start(true);
        EXPECT_EQ(session->on_chunk(c.chunk), c.expected);
        EXPECT_EQ(written(), "");
    }
}

TEST_F(CaptureSession, CaptureWritesOneLengthPrefixedFrameOfTheScaledDisplay)
{
    struct Case {
        Rect bounds;
        int width, height;
    };
    // Sizes follow output_size: 2560 x 1440 halves to 1280 x 720, 1000 x 800 stays, and 1280 x
    // 1000 scales by 0.9 to 1152 x 900. The grab itself uses the display's full bounds.
    Case const cases[] = {
        { { 0, 0, 2560, 1440 }, 1280, 720 },
        { { 100, 50, 1000, 800 }, 1000, 800 },
        { { 0, 0, 1280, 1000 }, 1152, 900 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bounds.width << " x " << c.bounds.height);
        screen.monitors[right_id].bounds = c.bounds;
        // Every source pixel has red 1, so the scaled frame's first byte must be 1.
        screen.picture = RgbImage::filled(static_cast<int>(c.bounds.width), static_cast<int>(c.bounds.height), 1, 2, 3);
        screen.grabs.clear();
        selected(false);
        // The request may arrive in pieces.
        ASSERT_EQ(session->on_chunk("capt"), Outcome::go_on());
        // A partial line does not start a capture; only the line feed does.
        EXPECT_FALSE(session->is_capturing());
        ASSERT_EQ(session->on_chunk("ure"), Outcome::go_on());
        ASSERT_EQ(session->on_chunk("\n"), Outcome::go_on());
        ASSERT_TRUE(session->is_capturing());
        ASSERT_EQ(session->finish_capture(shoot_frame(screen, session->capture_job())), Outcome::go_on());
        EXPECT_FALSE(session->is_capturing());

        ASSERT_EQ(screen.grabs.size(), 1u);
        EXPECT_EQ(screen.grabs[0], c.bounds);
        auto const bytes = written();
        ASSERT_GT(bytes.size(), 4u);
        // The big-endian 4-byte length must account for every byte after it.
        std::uint32_t const length = (std::uint32_t(std::uint8_t(bytes[0])) << 24)
            | (std::uint32_t(std::uint8_t(bytes[1])) << 16) | (std::uint32_t(std::uint8_t(bytes[2])) << 8)
            | std::uint32_t(std::uint8_t(bytes[3]));
        ASSERT_EQ(length, bytes.size() - 4);
        auto const png = decode_png(std::string_view(bytes).substr(4));
        ASSERT_TRUE(png.has_value());
        EXPECT_EQ(png->width, c.width);
        EXPECT_EQ(png->height, c.height);
        EXPECT_EQ(png->rgb[0], 1);
    }
}

TEST_F(CaptureSession, InputDuringACaptureEndsTheSession)
{
    struct Case {
        char const* chunk;
        Outcome expected;
    };
    // While a capture is pending, any input, even part of a line, fails the session. An empty
    // chunk still ends it with status 0.
    Case const cases[] = { { "capture\n", Outcome::fail() }, { "c", Outcome::fail() }, { "", Outcome::end(0) } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.chunk);
        selected(true);
        ASSERT_EQ(line("capture"), Outcome::go_on());
        EXPECT_EQ(session->on_chunk(c.chunk), c.expected);
        EXPECT_EQ(written(), "");
    }
}

TEST_F(CaptureSession, TheSessionEndsThreeHundredSecondsAfterTheSelection)
{
    selected(false);
    // At 299.9 s after the selection a capture still succeeds. At exactly 300 s the next request
    // fails and nothing is written.
    clock.now += 299.9;
    EXPECT_EQ(capture(), Outcome::go_on());
    clock.now += 0.1;
    // Drains the frame from the capture at 299.9 s.
    EXPECT_EQ(written().empty(), false);
    EXPECT_EQ(capture(), Outcome::fail());
    EXPECT_EQ(written(), "");

    // A capture that finishes after the limit is not delivered.
    selected(false);
    clock.now += 299;
    // The grab itself moves the clock from 299 to 301 s, so the frame finishes past the limit and
    // is dropped.
    screen.during_grab = [this] { clock.now += 2; };
    EXPECT_EQ(capture(), Outcome::fail());
    EXPECT_EQ(written(), "");
}

TEST_F(CaptureSession, ACaptureChecksTheControlledDisplayBeforeAndAfter)
{
    struct Case {
        char const* name;
        bool control;
        std::function<void(FakeScreen&)> before;
        std::function<void(FakeScreen&)> during;
        Outcome expected;
    };
    auto remove = [](FakeScreen& s) { s.monitors.clear(); };
    auto move = [](FakeScreen& s) { s.monitors[right_id].bounds.x = 0; };
    auto mirror = [](FakeScreen& s) { s.monitors[right_id].mirrored = true; };
    auto nothing = [](FakeScreen&) {};
    // A view-only capture only needs the display to exist. A control capture also fails when the
    // display moved, is mirrored, no longer allows events, or moves during the grab. A failed grab
    // fails either kind. A failed capture writes nothing.
    Case const cases[] = {
        { "removed, view only", false, remove, nothing, Outcome::fail() },
        { "moved, view only", false, move, nothing, Outcome::go_on() },
        { "removed, with control", true, remove, nothing, Outcome::fail() },
        { "moved, with control", true, move, nothing, Outcome::fail() },
        { "mirrored, with control", true, mirror, nothing, Outcome::fail() },
        { "events no longer allowed", true, [](FakeScreen& s) { s.events_allowed = false; }, nothing, Outcome::fail() },
        { "moved during the screenshot", true, nothing, move, Outcome::fail() },
        { "screenshot failed", false, [](FakeScreen& s) { s.grab_fails = true; }, nothing, Outcome::fail() },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        screen.reset();
        screen.monitors[right_id] = { right_id, right_bounds, false };
        selected(c.control);
        c.before(screen);
        // during_grab runs inside the fake grab, so this change lands between the checks before
        // and after it.
        screen.during_grab = [&] { c.during(screen); };
        EXPECT_EQ(capture(), c.expected);
        EXPECT_EQ(written().empty(), c.expected.is_end());
    }
}

TEST_F(CaptureSession, EachFrameAuthorisesOneControlRequest)
{
    using Step = std::function<Outcome(CaptureSession&)>;
    // Each step performs one action on the fixture and returns its Outcome; wait only advances the
    // clock.
    auto request = [](std::string text) { return Step([text](CaptureSession& t) { return t.line(text); }); };
    auto capture_step = Step([](CaptureSession& t) { return t.capture(); });
    auto wait = [](double seconds) {
        return Step([seconds](CaptureSession& t) {
            t.clock.now += seconds;
            return Outcome::go_on();
        });
    };
    struct Case {
        char const* name;
        bool control;
        std::vector<Step> steps;
        Outcome last;
        std::string answer; // status bytes of the control requests, in order
    };
    // A control or input request needs a frame taken since the last such request and less than 3 s
    // old: 2.999 s passes and 3 s fails. A frame at 298.5 s gives no token at 300 s. Control is
    // granted once, and input is accepted only after control. An unknown or malformed request, or
    // a click out of range, ends the session.
    Case const cases[] = {
        { "view only refuses control", false, { capture_step, request("control") }, Outcome::fail(), "" },
        { "control before any frame", true, { request("control") }, Outcome::fail(), "" },
        { "control after a frame", true, { capture_step, request("control") }, Outcome::go_on(), "\x06" },
        { "click with a fresh frame", true, { capture_step, request("control"), capture_step, request(click_line) },
            Outcome::go_on(), "\x06\x02" },
        { "the token is used up", true, { capture_step, request("control"), request(click_line) }, Outcome::fail(),
            "\x06" },
        { "a second control", true, { capture_step, request("control"), capture_step, request("control") },
            Outcome::fail(), "\x06" },
        { "input before control", true, { capture_step, request(click_line) }, Outcome::fail(), "" },
        { "token just before 3 s", true, { capture_step, wait(2.999), request("control") }, Outcome::go_on(), "\x06" },
        { "token after 3 s", true, { capture_step, wait(3), request("control") }, Outcome::fail(), "" },
        { "token never outlives the session", true, { wait(298.5), capture_step, wait(1.5), request("control") },
            Outcome::fail(), "" },
        { "unknown request", true, { capture_step, request("control"), capture_step, request("scroll 1 2") },
            Outcome::fail(), "\x06" },
        { "input without a space", true, { capture_step, request("control"), capture_step, request("input{}") },
            Outcome::fail(), "\x06" },
        { "malformed input", true,
            { capture_step, request("control"), capture_step, request("input {\"kind\":\"click\"") }, Outcome::fail(),
            "\x06" },
        { "click out of range", true,
            { capture_step, request("control"), capture_step, request(R"(input {"kind":"click","x":10000,"y":0})") },
            Outcome::fail(), "\x06" },
        { "a click then a second click on the same frame", true,
            { capture_step, request("control"), capture_step, request(click_line), request(click_line) },
            Outcome::fail(), "\x06\x02" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        selected(c.control);
        Outcome outcome = Outcome::go_on();
        std::string answers;
        for (auto const& step : c.steps) {
            outcome = step(*this);
            auto const bytes = written();
            // Frames are longer than one byte, so only the one-byte status answers are collected.
            if (bytes.size() == 1)
                answers += bytes;
            if (outcome.is_end())
                break;
        }
        EXPECT_EQ(outcome, c.last);
        EXPECT_EQ(answers, c.answer);
    }
}

TEST_F(CaptureSession, ClicksLandOnTheMappedPixelUnlessRefused)
{
    struct Case {
        char const* name;
        std::string request;
        std::function<void(CaptureSession&)> setup;
        char answer;
        std::optional<std::pair<int, int>> click;
    };
    auto none = [](CaptureSession&) {};
    Case const cases[] = {
        { "centre", click_line, none, status_byte::input_done, std::pair { 1920, 540 } },
        { "top-left corner", R"(input {"kind":"click","x":0,"y":0})", none, status_byte::input_done,
            std::pair { 1280, 0 } },
        { "last position stays inside", R"(input {"kind":"click","x":9999,"y":9999})", none, status_byte::input_done,
            std::pair { 2559, 1079 } },
        { "secure input", click_line, [](CaptureSession& t) { t.secure_input.enabled = true; },
            status_byte::input_refused, std::nullopt },
        { "events could not be made", click_line, [](CaptureSession& t) { t.screen.click_works = false; },
            status_byte::input_refused, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        screen.clicks.clear();
        // The fixture lives for the whole loop, so fake state changed by earlier cases is put back
        // here.
        screen.click_works = true;
        secure_input.enabled = false;
        selected(true);
        controlling();
        c.setup(*this);
        EXPECT_EQ(line(c.request), Outcome::go_on());
        EXPECT_EQ(written(), std::string(1, c.answer));
        // Mapped points are cut to whole pixels: 9999 gives 1280 + 1279.872, so pixel 2559. A
        // refused request must not click at all.
        if (c.click)
            EXPECT_EQ(screen.clicks, (std::vector { *c.click }));
        else
            EXPECT_TRUE(screen.clicks.empty());
    }
}

TEST_F(CaptureSession, TextGoesOnlyToTheFieldFocusedAtTheFrame)
{
    struct Case {
        char const* name;
        std::function<void(CaptureSession&)> before_frame; // runs before the last capture
        std::function<void(CaptureSession&)> after_frame; // runs between the frame and the request
        char answer;
    };
    auto focused = [](CaptureSession& t) { t.focus_field(); };
    auto none = [](CaptureSession&) {};
    // Text is typed only if several conditions hold. The field focused at the frame must still be
    // focused at the request, be neither secure nor unsettable, and lie with its window inside the
    // display. For example, element x 100 is left of 1280, and a window 2000 wide from 1300 ends
    // past 2560. Secure input must be off at both the frame and the request, the write must work,
    // and the token must last through the checks.
    Case const cases[] = {
        { "same field", focused, none, status_byte::input_done },
        { "no field at the frame", [](CaptureSession& t) { t.focus.focused.reset(); }, focused,
            status_byte::input_refused },
        { "focus moved after the frame", focused, [](CaptureSession& t) { t.focus_field("field-2"); },
            status_byte::input_refused },
        { "focus lost after the frame", focused, [](CaptureSession& t) { t.focus.focused.reset(); },
            status_byte::input_refused },
        { "password field", [](CaptureSession& t) { t.focus_field("field-1", true); }, none,
            status_byte::input_refused },
        { "field not settable", [](CaptureSession& t) { t.focus_field(), t.focus.focused->settable = false; }, none,
            status_byte::input_refused },
        { "field outside the display", [](CaptureSession& t) { t.focus_field(), t.focus.focused->element.x = 100; },
            none, status_byte::input_refused },
        { "window reaches outside the display",
            [](CaptureSession& t) { t.focus_field(), t.focus.focused->window.width = 2000; }, none,
            status_byte::input_refused },
        { "secure input at the request", focused, [](CaptureSession& t) { t.secure_input.enabled = true; },
            status_byte::input_refused },
        { "secure input at the frame", [](CaptureSession& t) { t.focus_field(), t.secure_input.enabled = true; },
            [](CaptureSession& t) { t.secure_input.enabled = false; }, status_byte::input_refused },
        { "writing fails", focused, [](CaptureSession& t) { t.focus.set_works = false; }, status_byte::input_refused },
        { "token runs out during the checks", focused,
            [](CaptureSession& t) { t.focus.during_query = [&t] { t.clock.now += 3; }; }, status_byte::input_refused },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Focus and secure input are reset so each case starts from the same state.
        focus.reset();
        secure_input.enabled = false;
        selected(true);
        ASSERT_EQ(capture(), Outcome::go_on());
        ASSERT_EQ(line("control"), Outcome::go_on());
        // before_frame runs after control is granted, so the state it sets is what the second
        // frame records.
        c.before_frame(*this);
        ASSERT_EQ(capture(), Outcome::go_on());
        written();
        c.after_frame(*this);
        EXPECT_EQ(line(text_line), Outcome::go_on());
        EXPECT_EQ(written(), std::string(1, c.answer));
        // Accepted text is typed once into field-1. Any refusal leaves nothing typed.
        if (c.answer == status_byte::input_done)
            EXPECT_EQ(focus.typed, (std::vector<std::pair<std::string, std::string>> { { "field-1", "你好" } }));
        else
            EXPECT_TRUE(focus.typed.empty());
    }
}

TEST_F(CaptureSession, AFailedWriteEndsTheSession)
{
    start(false);
    // A broken output fails the selection, whose status byte cannot be written. After a good
    // selection it also fails the capture, whose frame cannot be written.
    output.broken = true;
    EXPECT_EQ(session->on_selection(screen.monitors[right_id]), Outcome::fail());

    output.broken = false;
    selected(false);
    output.broken = true;
    EXPECT_EQ(capture(), Outcome::fail());
}
