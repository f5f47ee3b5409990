#include "capture/row_strips.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace capture {

namespace {

constexpr int max_strips = 4;

}

int row_strip_count(int rows, int min_rows)
{
    int const cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return std::clamp(rows / std::max(1, min_rows), 1, std::min(cores, max_strips));
}

void for_each_row_strip(int rows, int min_rows, std::function<void(int strip, int begin, int end)> const& work)
{
    int const strips = row_strip_count(rows, min_rows);
    auto begin_of = [&](int strip) { return static_cast<int>(static_cast<long long>(rows) * strip / strips); };
    std::vector<std::jthread> helpers;
    helpers.reserve(static_cast<std::size_t>(strips));
    for (int strip = 1; strip < strips; ++strip) {
        try {
            helpers.emplace_back(work, strip, begin_of(strip), begin_of(strip + 1));
        } catch (std::system_error const&) {
            // No thread to be had: this thread does the strip itself.
            work(strip, begin_of(strip), begin_of(strip + 1));
        }
    }
    work(0, 0, begin_of(1));
}

}
