#pragma once

#include <functional>

namespace capture {

// Splits rows [0, rows) into `row_strip_count` consecutive strips and runs `work(strip, begin,
// end)` for each, on the calling thread and up to 3 more threads of its own, which take the strips
// in turn as they get to run and have all ended when this returns. A frame is scaled and encoded
// strip by strip, so it is ready in a fraction of the time.
void for_each_row_strip(int rows, int min_rows, std::function<void(int strip, int begin, int end)> const& work);

// How many strips `for_each_row_strip` makes of `rows`: strips of at least `min_rows` rows, at
// most three for each thread, which are at most one per processor core and at most 4.
int row_strip_count(int rows, int min_rows);

}
