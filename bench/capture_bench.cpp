// One capture request against the real helper on a private Xvfb, from the request line to the
// last byte of the frame, for a 1920 x 1080 and a 3840 x 2160 monitor; beside it, ffmpeg's
// x11grab writing one PNG of the same monitor, when ffmpeg is installed.
#include <benchmark/benchmark.h>

#include "capture/helper_driver.h"

#include <X11/Xutil.h>

#include <filesystem>
#include <map>
#include <random>
#include <unistd.h>

using namespace capture::test_support;

namespace {

struct Size {
    int width;
    int height;
};

// The benchmark's argument is the monitor's height; monitors are 16:9.
Size size_of(benchmark::State const& state)
{
    int const height = static_cast<int>(state.range(0));
    return { height * 16 / 9, height };
}

// Paints the root window with something like a desktop: flat areas, bars and many small
// coloured boxes, so the PNG encoder has realistic work.
void paint_desktop(VirtualScreen& screen, Size size)
{
    Display* display = screen.display();
    GC gc = DefaultGC(display, DefaultScreen(display));
    std::mt19937 random(42);
    XSetForeground(display, gc, 0x2D4F6C);
    XFillRectangle(display, screen.root(), gc, 0, 0, static_cast<unsigned>(size.width), static_cast<unsigned>(size.height));
    for (int i = 0; i < 40; ++i) {
        XSetForeground(display, gc, random() & 0xFFFFFF);
        XFillRectangle(display, screen.root(), gc, static_cast<int>(random() % size.width), static_cast<int>(random() % size.height),
            static_cast<unsigned>(200 + random() % 800), static_cast<unsigned>(150 + random() % 600));
    }
    for (int i = 0; i < 20000; ++i) {
        XSetForeground(display, gc, random() & 0xFFFFFF);
        XFillRectangle(display, screen.root(), gc, static_cast<int>(random() % size.width), static_cast<int>(random() % size.height),
            static_cast<unsigned>(2 + random() % 8), static_cast<unsigned>(8 + random() % 4));
    }
    XSync(display, False);
}

// One Xvfb and one view-only share per size, kept for every run of the benchmark.
struct Rig {
    std::unique_ptr<VirtualScreen> screen;
    std::unique_ptr<HelperDriver> helper;
};

Rig* rig_for(Size size)
{
    static std::map<int, Rig> rigs;
    auto& rig = rigs[size.width];
    if (!rig.screen) {
        rig.screen = VirtualScreen::start(size.width, size.height);
        if (!rig.screen || !rig.screen->add_monitor({ "BENCH", 0, 0, size.width, size.height }))
            return nullptr;
        paint_desktop(*rig.screen, size);
    }
    return &rig;
}

void capture_request(benchmark::State& state)
{
    Size const size = size_of(state);
    Rig* rig = rig_for(size);
    if (!rig) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    if (!rig->helper) {
        rig->helper = HelperDriver::start(*rig->screen, "--share");
        if (!rig->helper || !rig->helper->pick("BENCH") || rig->helper->read_status() != 'R') {
            state.SkipWithError("the helper did not start sharing");
            return;
        }
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        if (!rig->helper->send("capture")) {
            state.SkipWithError("the helper went away");
            return;
        }
        auto const frame = rig->helper->read_frame();
        if (!frame) {
            state.SkipWithError("no frame");
            return;
        }
        bytes = frame->size();
    }
    state.counters["png_bytes"] = static_cast<double>(bytes);
}

std::optional<std::string> find_ffmpeg()
{
    char const* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
        auto const colon = rest.find(':');
        std::string const candidate = std::string(rest.substr(0, colon)) + "/ffmpeg";
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    return std::nullopt;
}

void ffmpeg_x11grab_one_png(benchmark::State& state)
{
    auto const ffmpeg = find_ffmpeg();
    if (!ffmpeg) {
        state.SkipWithError("ffmpeg is not installed");
        return;
    }
    Size const size = size_of(state);
    Rig* rig = rig_for(size);
    if (!rig) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    auto const output = std::filesystem::temp_directory_path() / ("capture-bench-" + std::to_string(::getpid()) + ".png");
    std::string const video_size = std::to_string(size.width) + "x" + std::to_string(size.height);
    for (auto _ : state) {
        auto child = ChildProcess::spawn({
            .argv = { *ffmpeg, "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0", "-video_size", video_size, "-i",
                rig->screen->name() + "+0,0", "-frames:v", "1", "-y", output.string() },
            .environment = {},
            .pipe_stdin = false,
        });
        if (!child || child->wait(60s) != 0) {
            state.SkipWithError("ffmpeg failed");
            break;
        }
    }
    std::error_code ignored;
    std::filesystem::remove(output, ignored);
}

}

BENCHMARK(capture_request)->Arg(1080)->Arg(2160)->ArgName("height")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ffmpeg_x11grab_one_png)->Arg(1080)->Arg(2160)->ArgName("height")->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
