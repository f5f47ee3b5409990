#pragma once

#include <functional>

namespace capture {

// Splits rows [0, rows) into `row_strip_count` consecutive strips and runs `work(strip, begin,
// end)` for each, the first on the calling thread and the others on threads of their own, which
// have all ended when this returns. A frame is scaled and encoded strip by strip, so it is ready
// in a fraction of the time.
void for_each_row_strip(int rows, int min_rows, std::function<void(int strip, int begin, int end)> const& work);

// How many strips `for_each_row_strip` makes of `rows`: strips of at least `min_rows` rows, at
// most one per processor core and at most 4.
int row_strip_count(int rows, int min_rows);

}
