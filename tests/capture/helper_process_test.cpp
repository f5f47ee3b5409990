// The helper as the connector runs it: a real process with pipes, no display needed.
#include "capture/child_process.h"
#include "capture/png_decode.h"

#include <gtest/gtest.h>

#include <fcntl.h>

using namespace capture::test_support;

namespace {

// Runs the built helper binary as a child process with pipes and checks what it writes and how it
// exits, with no display server involved. start_helper puts the staged binary's path in front of
// the arguments as argv[0] and passes DISPLAY and WAYLAND_DISPLAY as nullopt, so the helper starts
// without a display to use. Each test closes or leaves stdin, drains stdout and stderr, and then
// waits for the exit status.
std::string const helper_path = PARVEL_STAGE_DIR "/bin/parvel-desktop-capture";

std::optional<ChildProcess> start_helper(std::vector<std::string> args)
{
    args.insert(args.begin(), helper_path);
    return ChildProcess::spawn(
        { .argv = args, .environment = { { "DISPLAY", std::nullopt }, { "WAYLAND_DISPLAY", std::nullopt } } });
}

}

TEST(CaptureHelperProcess, SelfTestWritesExactlyOneFrameOfTheColour)
{
    auto helper = start_helper({ "--self-test" });
    ASSERT_TRUE(helper.has_value());
    // Nothing is sent on stdin; closing it gives the helper end of input before its output is
    // read.
    helper->close_stdin();
    auto const output = helper->read_stdout_to_end();
    auto const errors = helper->read_stderr_to_end();
    EXPECT_EQ(helper->wait(), 0);
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(errors, "");

    ASSERT_GT(output->size(), 4u);
    // The frame starts with a 4-byte big-endian length. For example, bytes 00 00 01 2C give 300,
    // and then exactly 300 PNG bytes must follow with nothing after them.
    std::size_t const length = (std::size_t(std::uint8_t((*output)[0])) << 24)
        | (std::size_t(std::uint8_t((*output)[1])) << 16) | (std::size_t(std::uint8_t((*output)[2])) << 8)
        | std::size_t(std::uint8_t((*output)[3]));
    ASSERT_EQ(length, output->size() - 4) << "one frame and nothing else";
    auto const png = decode_png(std::string_view(*output).substr(4));
    ASSERT_TRUE(png.has_value());
    EXPECT_TRUE(png->rgb_8bit);
    EXPECT_EQ(png->width, 32);
    EXPECT_EQ(png->height, 24);
    // Every one of the 32 x 24 pixels is checked, so a single stray pixel fails the test.
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 32; ++x) {
            auto const* pixel = png->pixel(x, y);
            ASSERT_EQ((std::vector<int> { pixel[0], pixel[1], pixel[2] }), (std::vector<int> { 51, 102, 179 }));
        }
}

TEST(CaptureHelperProcess, ItsOutputPipeHoldsTheLargestFrame)
{
    // A frame that fits at once is written in one go, without waiting for the peer's reads.
    auto helper = start_helper({ "--self-test" });
    ASSERT_TRUE(helper.has_value());
    helper->close_stdin();
    // Waiting for the 4 length bytes means the helper has run far enough to set up its pipe before
    // the pipe's capacity is queried.
    ASSERT_TRUE(helper->read_stdout(4).has_value()) << "the frame's length comes after the pipe is set up";
    // F_GETPIPE_SZ is the Linux fcntl that reports a pipe's capacity. Here it must hold the 4-byte
    // prefix plus 786'432 bytes at once.
    EXPECT_GE(::fcntl(helper->stdout_fd(), F_GETPIPE_SZ), 4 + 786'432);
    EXPECT_TRUE(helper->read_stdout_to_end().has_value());
    EXPECT_EQ(helper->wait(), 0);
}

TEST(CaptureHelperProcess, WrongCommandLinesEndSilentlyWithStatusOne)
{
    std::vector<std::vector<std::string>> const cases = {
        {},
        { "--share", "--share-control" },
        { "--SHARE" },
        { "--self-test", "--share" },
        { "capture" },
        // Without a display to show the picker on, a share cannot start either.
        { "--share" },
        { "--share-control" },
    };
    // Each case must write nothing on stdout or stderr and exit with status 1. SCOPED_TRACE names
    // the argument list of a failing case.
    for (auto const& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        auto helper = start_helper(args);
        ASSERT_TRUE(helper.has_value());
        EXPECT_EQ(helper->read_stdout_to_end(), "");
        EXPECT_EQ(helper->read_stderr_to_end(), "");
        EXPECT_EQ(helper->wait(), 1);
    }
}
