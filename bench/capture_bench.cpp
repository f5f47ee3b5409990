// The capture helper beside ffmpeg's x11grab doing the same work: a 1920 x 1080 Xvfb screen with
// a busy desktop, scaled to 1280 x 720 with an area filter and encoded as 8-bit RGB PNG frames
// written to a pipe, every row with the Sub filter at the fastest compression level, as the helper
// encodes (by default ffmpeg filters nothing and compresses at zlib's default level, which is
// slower and would flatter the helper). Interleaved rounds measure
//  - per frame in a long session: the helper's `capture` request to the last byte of its frame
//    in one share, against the time between frames of a running ffmpeg past its first frames;
//  - the first frame: a fresh helper's first request after the selection, against a one-shot
//    ffmpeg's time to its frame less the same ffmpeg's time to a tiny PNG from a generator,
//    without the screen (its process start);
//  - the processor time per frame of both in their long sessions, all threads counted (ffmpeg
//    encodes several frames at once on its own threads; the helper answers one request at a
//    time, so on a busy machine the wall-clock ratio is worse than this one).
// and print the medians and the ratios helper / ffmpeg (at most 1: the helper is not slower).
//   capture_bench [rounds]        (default 10; ffmpeg is looked up on PATH)
#include "capture/helper_driver.h"
#include "capture/png_decode.h"

#include <X11/Xutil.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <unistd.h>

using namespace capture::test_support;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int screen_width = 1920;
constexpr int screen_height = 1080;
constexpr char frame_size[] = "1280x720";
constexpr int helper_frames_per_round = 20;
constexpr int ffmpeg_frames_per_round = 25;
constexpr int ffmpeg_warmup_frames = 5; // its first frames carry its set-up

double milliseconds(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    auto const middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Processor time a process has used so far, all its threads together, in milliseconds.
double cpu_milliseconds(int pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto const after_name = stat.rfind(')');
    if (after_name == std::string::npos)
        return 0;
    std::istringstream fields(stat.substr(after_name + 2));
    std::string field;
    double user = 0, system = 0;
    // Fields 3 to 13 come before utime (14) and stime (15).
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14)
            user = std::stod(field);
        if (number == 15)
            system = std::stod(field);
    }
    return (user + system) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::optional<std::string> find_on_path(std::string const& program)
{
    char const* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
        auto const colon = rest.find(':');
        std::string const candidate = std::string(rest.substr(0, colon)) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    return std::nullopt;
}

// A desktop as people have one: a smooth wallpaper, windows full of text lines, toolbars and
// icons. It is the root window's background, so it comes back wherever the picker was.
void paint_desktop(VirtualScreen& screen)
{
    Display* display = screen.display();
    int const number = DefaultScreen(display);
    Pixmap desktop = XCreatePixmap(
        display, screen.root(), screen_width, screen_height, static_cast<unsigned>(DefaultDepth(display, number)));
    GC gc = XCreateGC(display, desktop, 0, nullptr);

    XImage* wallpaper = XCreateImage(display, DefaultVisual(display, number),
        static_cast<unsigned>(DefaultDepth(display, number)), ZPixmap, 0, nullptr, screen_width, screen_height, 32, 0);
    wallpaper->data
        = static_cast<char*>(std::malloc(static_cast<std::size_t>(wallpaper->bytes_per_line) * screen_height));
    for (int y = 0; y < screen_height; ++y)
        for (int x = 0; x < screen_width; ++x) {
            double const wave = 0.5 + 0.5 * std::sin(x / 180.0 + y / 260.0) * std::cos(y / 140.0 - x / 420.0);
            auto const red = static_cast<unsigned long>(30 + 60 * wave + 40.0 * y / screen_height);
            auto const green = static_cast<unsigned long>(60 + 80 * wave);
            auto const blue = static_cast<unsigned long>(110 + 100 * (1 - wave) + 40.0 * x / screen_width);
            XPutPixel(wallpaper, x, y, (red << 16) | (green << 8) | blue);
        }
    XPutImage(display, desktop, gc, wallpaper, 0, 0, 0, 0, screen_width, screen_height);
    XDestroyImage(wallpaper);

    std::mt19937 random(42);
    auto colour = [&](unsigned long rgb) { XSetForeground(display, gc, rgb); };
    auto box = [&](int x, int y, int width, int height) {
        XFillRectangle(display, desktop, gc, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
    };
    static char const* const words[] = { "capture", "frame", "display", "session", "the", "of", "window", "request",
        "pixels", "encode", "scale", "monitor", "peer", "control", "text", "field", "picker", "status" };
    struct Area {
        int x, y, width, height;
    };
    for (Area const window :
        { Area { 60, 40, 1100, 760 }, Area { 700, 220, 1120, 800 }, Area { 1300, 60, 560, 420 } }) {
        colour(0x000000);
        box(window.x + 4, window.y + 4, window.width, window.height); // shadow
        colour(0xF4F4F2);
        box(window.x, window.y, window.width, window.height);
        colour(0x3B4252);
        box(window.x, window.y, window.width, 30); // title bar
        colour(0xE0E0E0);
        box(window.x, window.y + 30, window.width, 34); // toolbar
        for (int i = 0; i < window.width / 40; ++i) {
            colour(random() & 0xFFFFFF);
            box(window.x + 8 + i * 36, window.y + 36, 24, 24); // icons
        }
        colour(0xFFFFFF);
        XDrawString(display, desktop, gc, window.x + 10, window.y + 20, "Parvel - capture bench", 22);
        for (int line = window.y + 84; line < window.y + window.height - 8; line += 15) {
            colour(random() % 7 == 0 ? 0x1A5FB4 : 0x202020);
            std::string text;
            int const length = 20 + static_cast<int>(random() % static_cast<unsigned>(window.width / 7 - 20));
            while (static_cast<int>(text.size()) < length)
                text += std::string(words[random() % std::size(words)]) + " ";
            text.resize(static_cast<std::size_t>(std::min(length, window.width / 6 - 4)));
            XDrawString(display, desktop, gc, window.x + 12, line, text.data(), static_cast<int>(text.size()));
        }
    }
    colour(0x2E3440);
    box(0, screen_height - 40, screen_width, 40); // panel
    for (int i = 0; i < 14; ++i) {
        colour(random() & 0xFFFFFF);
        box(10 + i * 44, screen_height - 36, 32, 32);
    }
    XFreeGC(display, gc);
    XSetWindowBackgroundPixmap(display, screen.root(), desktop);
    XClearWindow(display, screen.root());
    XFreePixmap(display, desktop);
    XSync(display, False);
}

// Splits a stream of PNG files at the end of each one's IEND chunk.
class PngStream {
public:
    // Appends bytes; the PNG files completed by them.
    std::vector<std::string> feed(std::string_view bytes)
    {
        m_buffer.append(bytes);
        std::vector<std::string> files;
        while (true) {
            if (m_next == 0) {
                if (m_buffer.size() < 8)
                    break;
                m_next = 8;
            }
            if (m_buffer.size() < m_next + 8)
                break;
            auto const* header = reinterpret_cast<unsigned char const*>(m_buffer.data() + m_next);
            std::size_t const length
                = (std::size_t(header[0]) << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
            if (m_buffer.size() < m_next + 12 + length)
                break;
            bool const last = std::memcmp(header + 4, "IEND", 4) == 0;
            m_next += 12 + length;
            if (last) {
                files.push_back(m_buffer.substr(0, m_next));
                m_buffer.erase(0, m_next);
                m_next = 0;
            }
        }
        return files;
    }

private:
    std::string m_buffer;
    std::size_t m_next = 0; // where the next chunk starts in the current file; 0 before its signature
};

struct Frames {
    std::vector<double> milliseconds;
    std::size_t png_bytes = 0;
    double cpu_milliseconds = 0; // processor time of the counted frames
    int cpu_frames = 0;
};

bool is_frame(std::string const& png)
{
    auto const decoded = decode_png(png);
    return decoded && decoded->rgb_8bit && decoded->width == 1280 && decoded->height == 720;
}

class Bench {
public:
    Bench(VirtualScreen& screen, std::string ffmpeg)
        : m_screen(screen)
        , m_ffmpeg(std::move(ffmpeg))
    {
    }

    std::unique_ptr<HelperDriver> start_share()
    {
        auto helper = HelperDriver::start(m_screen, "--share");
        if (!helper || !helper->pick("BENCH") || helper->read_status() != 'R')
            return nullptr;
        return helper;
    }

    // One capture request, timed from the request to the frame's last byte.
    std::optional<double> helper_frame(HelperDriver& helper, Frames& frames)
    {
        auto const start = Clock::now();
        if (!helper.send("capture"))
            return std::nullopt;
        auto const frame = helper.read_frame();
        auto const took = milliseconds(Clock::now() - start);
        if (!frame || !is_frame(*frame))
            return std::nullopt;
        frames.png_bytes = frame->size();
        return took;
    }

    std::vector<std::string> grab_arguments(int frames) const
    {
        return { m_ffmpeg, "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0",
            "-framerate", "1000", "-video_size", std::to_string(screen_width) + "x" + std::to_string(screen_height),
            "-i", m_screen.name() + "+0,0", "-vf", std::string("scale=") + frame_size + ":flags=area", "-pix_fmt",
            "rgb24", "-fps_mode", "passthrough", "-c:v", "png", "-pred", "sub", "-compression_level", "1", "-frames:v",
            std::to_string(frames), "-f", "image2pipe", "pipe:1" };
    }

    // Runs ffmpeg to its end; the time each PNG arrived, counted from the start.
    std::optional<std::vector<double>> run_ffmpeg(
        std::vector<std::string> argv, Frames& frames, bool check_frames, bool count_cpu = false)
    {
        auto const start = Clock::now();
        auto child = ChildProcess::spawn(
            { .argv = std::move(argv), .environment = {}, .pipe_stdin = false, .pipe_stderr = false });
        if (!child)
            return std::nullopt;
        PngStream stream;
        std::vector<double> arrivals;
        std::vector<std::string> pngs;
        double cpu_at_warmup = 0;
        while (auto const bytes = child->read_stdout_some(60s)) {
            auto const now = milliseconds(Clock::now() - start);
            for (auto& png : stream.feed(*bytes)) {
                pngs.push_back(std::move(png));
                arrivals.push_back(now);
                // Processor time of the frames after the warm-up, read while ffmpeg still runs.
                if (count_cpu && arrivals.size() == ffmpeg_warmup_frames)
                    cpu_at_warmup = cpu_milliseconds(child->pid());
                if (count_cpu && arrivals.size() == ffmpeg_frames_per_round) {
                    frames.cpu_milliseconds += cpu_milliseconds(child->pid()) - cpu_at_warmup;
                    frames.cpu_frames += ffmpeg_frames_per_round - ffmpeg_warmup_frames;
                }
            }
        }
        if (child->wait(60s) != 0)
            return std::nullopt;
        // Checked only now: reading must keep up with ffmpeg, or it would be slowed down.
        for (auto const& png : pngs) {
            if (check_frames && !is_frame(png))
                return std::nullopt;
            frames.png_bytes = png.size();
        }
        return arrivals;
    }

    // The time between frames once ffmpeg runs.
    bool ffmpeg_steady(Frames& frames)
    {
        auto const arrivals = run_ffmpeg(grab_arguments(ffmpeg_frames_per_round), frames, true, true);
        if (!arrivals || arrivals->size() != ffmpeg_frames_per_round)
            return false;
        for (std::size_t i = ffmpeg_warmup_frames + 1; i < arrivals->size(); ++i)
            frames.milliseconds.push_back((*arrivals)[i] - (*arrivals)[i - 1]);
        return true;
    }

    // A one-shot grab of one frame, from the start to the frame.
    std::optional<double> ffmpeg_one_shot(Frames& frames)
    {
        auto const arrivals = run_ffmpeg(grab_arguments(1), frames, true);
        if (!arrivals || arrivals->size() != 1)
            return std::nullopt;
        return arrivals->front();
    }

    // The same ffmpeg starting and making one 16 x 16 PNG without the screen, from the start to
    // the PNG.
    std::optional<double> ffmpeg_start()
    {
        Frames ignored;
        auto const arrivals = run_ffmpeg(
            { m_ffmpeg, "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=black:s=16x16",
                "-pix_fmt", "rgb24", "-c:v", "png", "-frames:v", "1", "-f", "image2pipe", "pipe:1" },
            ignored, false);
        if (!arrivals || arrivals->size() != 1)
            return std::nullopt;
        return arrivals->front();
    }

private:
    VirtualScreen& m_screen;
    std::string m_ffmpeg;
};

int fail(char const* what)
{
    std::fprintf(stderr, "capture_bench: %s\n", what);
    return 1;
}

}

int main(int argc, char** argv)
{
    int const rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    auto const ffmpeg = find_on_path("ffmpeg");
    if (!ffmpeg) {
        std::printf(
            "capture_bench: skipped: ffmpeg is not installed (Debian package ffmpeg), so there is nothing to compare "
            "against.\n");
        return 0;
    }
    auto screen = VirtualScreen::start(screen_width, screen_height);
    if (!screen || !screen->add_monitor({ "BENCH", 0, 0, screen_width, screen_height }))
        return fail("Xvfb did not start");
    paint_desktop(*screen);

    Bench bench(*screen, *ffmpeg);
    auto session = bench.start_share();
    if (!session)
        return fail("the helper did not start sharing");

    Frames helper_steady, ffmpeg_steady, helper_first, ffmpeg_first;
    std::vector<double> ffmpeg_one_shots, ffmpeg_starts;
    for (int round = 0; round < rounds; ++round) {
        // Alternate who goes first, so neither always runs on a machine the other has just warmed.
        bool const helper_first_in_round = round % 2 == 0;
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == helper_first_in_round) {
                double const cpu_before = cpu_milliseconds(session->process().pid());
                for (int i = 0; i < helper_frames_per_round; ++i) {
                    auto const took = bench.helper_frame(*session, helper_steady);
                    if (!took)
                        return fail("the helper's long session lost its frames");
                    helper_steady.milliseconds.push_back(*took);
                }
                helper_steady.cpu_milliseconds += cpu_milliseconds(session->process().pid()) - cpu_before;
                helper_steady.cpu_frames += helper_frames_per_round;
                auto fresh = bench.start_share();
                auto const first = fresh ? bench.helper_frame(*fresh, helper_first) : std::nullopt;
                if (!first)
                    return fail("a fresh helper gave no first frame");
                helper_first.milliseconds.push_back(*first);
                fresh->process().close_stdin();
                fresh->process().wait();
            } else {
                if (!bench.ffmpeg_steady(ffmpeg_steady))
                    return fail("ffmpeg's long run failed");
                auto const one_shot = bench.ffmpeg_one_shot(ffmpeg_first);
                auto const start = bench.ffmpeg_start();
                if (!one_shot || !start)
                    return fail("ffmpeg's one-shot run failed");
                ffmpeg_one_shots.push_back(*one_shot);
                ffmpeg_starts.push_back(*start);
            }
        }
    }

    double const helper_per_frame = median(helper_steady.milliseconds);
    double const ffmpeg_per_frame = median(ffmpeg_steady.milliseconds);
    double const helper_first_frame = median(helper_first.milliseconds);
    double const ffmpeg_one_shot = median(ffmpeg_one_shots);
    double const ffmpeg_start = median(ffmpeg_starts);
    double const ffmpeg_first_frame = ffmpeg_one_shot - ffmpeg_start;

    std::printf("Capture helper against ffmpeg x11grab: %dx%d screen, %s RGB PNG frames (area scaling, Sub filter, "
                "fastest level), "
                "%d interleaved rounds\n",
        screen_width, screen_height, frame_size, rounds);
    std::printf("  per frame, long session   helper %7.2f ms   ffmpeg %7.2f ms (time between frames)   ratio %.2f\n",
        helper_per_frame, ffmpeg_per_frame, helper_per_frame / ffmpeg_per_frame);
    std::printf("  first frame               helper %7.2f ms   ffmpeg %7.2f ms (one-shot %.2f less start %.2f)   ratio "
                "%.2f\n",
        helper_first_frame, ffmpeg_first_frame, ffmpeg_one_shot, ffmpeg_start, helper_first_frame / ffmpeg_first_frame);
    std::printf("  first frame against ffmpeg per frame                                            ratio %.2f\n",
        helper_first_frame / ffmpeg_per_frame);
    double const helper_cpu = helper_steady.cpu_milliseconds / std::max(1, helper_steady.cpu_frames);
    double const ffmpeg_cpu = ffmpeg_steady.cpu_milliseconds / std::max(1, ffmpeg_steady.cpu_frames);
    std::printf(
        "  processor time per frame  helper %7.2f ms   ffmpeg %7.2f ms (all threads, long session)   ratio %.2f\n",
        helper_cpu, ffmpeg_cpu, helper_cpu / ffmpeg_cpu);
    std::printf(
        "  PNG bytes per frame       helper %zu   ffmpeg %zu\n", helper_steady.png_bytes, ffmpeg_steady.png_bytes);
    session->process().close_stdin();
    session->process().wait();
    return 0;
}
