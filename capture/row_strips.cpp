#include "capture/row_strips.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace capture {

namespace {

constexpr int max_threads = 4;
// More strips than threads, so that threads that the system starts late find the work already
// shared out among those that run, instead of holding up the frame with a whole share of it.
constexpr int strips_per_thread = 3;

int thread_count()
{
    return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, static_cast<unsigned>(max_threads)));
}

}

int row_strip_count(int rows, int min_rows)
{
    return std::clamp(rows / std::max(1, min_rows), 1, thread_count() * strips_per_thread);
}

void for_each_row_strip(int rows, int min_rows, std::function<void(int strip, int begin, int end)> const& work)
{
    int const strips = row_strip_count(rows, min_rows);
    auto begin_of = [&](int strip) { return static_cast<int>(static_cast<long long>(rows) * strip / strips); };
    std::atomic<int> next = 0;
    auto run = [&] {
        for (int strip = next++; strip < strips; strip = next++)
            work(strip, begin_of(strip), begin_of(strip + 1));
    };
    std::vector<std::jthread> helpers;
    int const threads = std::min(thread_count(), strips);
    helpers.reserve(static_cast<std::size_t>(threads - 1));
    for (int helper = 1; helper < threads; ++helper) {
        try {
            helpers.emplace_back(run);
        } catch (std::system_error const&) {
            // No thread to be had: the others do its strips.
            break;
        }
    }
    run();
}

}
