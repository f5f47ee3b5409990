/*
 * Runs run_share on a Session built from the fakes. Requests come through a real pipe, and the
 * picker is answered by FakePicker; each test then checks the exit status and the bytes written.
 * The fixture offers one 64 by 48 display with id 3. Table cases renew the input pipe and clear
 * the state they check, so one case does not leak into the next. Input written and closed before
 * run() is waiting when the share starts, while the output and grab hooks inject input at a chosen
 * moment.
 */
#include "capture/helper_loop.h"

#include "capture/fakes.h"
#include "capture/png_decode.h"
#include "support/result.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace capture;
using namespace capture::test_support;

namespace {

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() { renew(); }
    Pipe(Pipe const&) = delete;
    Pipe& operator=(Pipe const&) = delete;
    ~Pipe()
    {
        close_read();
        close_write();
    }
    void renew()
    {
        // Old ends are closed first, so renewing between cases leaks no descriptors.
        close_read();
        close_write();
        int fds[2];
        VERIFY(::pipe2(fds, O_CLOEXEC) == 0);
        read = fds[0];
        write = fds[1];
    }
    void put(std::string_view bytes)
    {
        VERIFY(::write(write, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    }
    void close_write()
    {
        if (write >= 0)
            ::close(std::exchange(write, -1));
    }
    void close_read()
    {
        if (read >= 0)
            ::close(std::exchange(read, -1));
    }
};

// Answers as soon as it is asked, or never when there is no answer.
class FakePicker final : public Picker {
public:
    std::optional<PickerAnswer> answer;
    std::vector<DisplayInfo> offered;
    bool dismissed = false;
    // Nothing is ever written to this pipe, so its read end never polls readable.
    Pipe events; // never readable: the answer is there at once or never

    bool present(std::vector<DisplayInfo> const& displays) override
    {
        offered = displays;
        return true;
    }
    int event_fd() override { return events.read; }
    std::optional<PickerAnswer> handle_events() override { return answer; }
    void dismiss() override { dismissed = true; }
};

class CaptureLoop : public ::testing::Test {
public:
    FakeScreen screen;
    FakeFocus focus;
    FakeSecureInput secure_input;
    FakeClock clock;
    MemoryOutput output;
    FakePicker picker;
    Pipe input;
    DisplayInfo const display { 3, { 0, 0, 64, 48 }, false };

    CaptureLoop()
    {
        screen.monitors[display.id] = display;
        screen.picture = RgbImage::filled(64, 48, 9, 8, 7);
    }
    int run(bool control = false)
    {
        // A fresh Session each run keeps state from crossing cases; `control` selects a session
        // with control.
        Session session(control, SessionServices { screen, focus, secure_input, clock, output });
        return run_share(session, screen, picker, input.read);
    }
    void choose() { picker.answer = PickerAnswer { PickerAnswer::Kind::Chosen, display }; }
};

}

TEST_F(CaptureLoop, PickerOutcomesAndInputBeforeAChoice)
{
    struct Case {
        char const* name;
        std::optional<PickerAnswer::Kind> answer;
        std::optional<std::string> input; // none: input stays open
        int status;
    };
    Case const cases[] = {
        { "cancelled", PickerAnswer::Kind::Cancelled, std::nullopt, 0 },
        { "picker failed", PickerAnswer::Kind::Failed, std::nullopt, 1 },
        { "end of input while picking", std::nullopt, "", 0 },
        { "a request while picking", std::nullopt, "capture\n", 1 },
    };
    // Cancelling and end of input end with 0; a picker failure and a request before any choice end
    // with 1. In every case nothing is written and the one display is offered.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        picker.answer.reset();
        picker.offered.clear();
        input.renew();
        if (c.answer)
            picker.answer = PickerAnswer { *c.answer, {} };
        if (c.input) {
            input.put(*c.input);
            input.close_write();
        }
        EXPECT_EQ(run(), c.status);
        EXPECT_EQ(output.bytes, "");
        EXPECT_EQ(picker.offered, (std::vector { display }));
    }
}

TEST_F(CaptureLoop, ServesAFrameAfterTheChoiceAndEndsWithTheInput)
{
    choose();
    input.put("capture\n");
    // The peer closes its end once it has the whole frame.
    output.after_write = [this] {
        if (output.bytes.size() > 1)
            input.close_write();
    };
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(picker.dismissed);
    ASSERT_GT(output.bytes.size(), 5u);
    EXPECT_EQ(output.bytes[0], 'R');
    // Skips the status byte and the 4-byte length that read_frame decodes on the helper side.
    auto const png = decode_png(std::string_view(output.bytes).substr(5));
    ASSERT_TRUE(png.has_value());
    EXPECT_EQ(png->width, 64);
    EXPECT_EQ(png->height, 48);
}

TEST_F(CaptureLoop, InputThatArrivesDuringTheScreenshotEndsTheShare)
{
    struct Case {
        char const* name;
        std::function<void(Pipe&)> during;
        int status;
    };
    Case const cases[] = {
        { "another request", [](Pipe& p) { p.put("capture\n"); }, 1 },
        { "a stray byte", [](Pipe& p) { p.put("x"); }, 1 },
        { "end of input", [](Pipe& p) { p.close_write(); }, 0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        output.bytes.clear();
        input.renew();
        choose();
        input.put("capture\n");
        // The hook captures `c` by reference and fires inside grab, after the request was read but
        // before any frame is written.
        screen.during_grab = [&] { c.during(input); };
        EXPECT_EQ(run(true), c.status);
        // Only the status byte 'C' of the control session may appear, never a frame.
        EXPECT_EQ(output.bytes, "C") << "no frame";
    }
}
