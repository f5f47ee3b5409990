/*
 * Checks output_size, which shrinks a display size to fit within 1280 x 900 without enlarging it,
 * and refuses sizes that are zero, negative or not finite. expected_size restates the rule, so
 * each case must match both the formula and its hand-worked value.
 */
#include "capture/output_size.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

using capture::PixelSize;

namespace {

// The documented formula, written out independently: the smallest of 1, 1280 / w and 900 / h,
// each side truncated and at least 1.
PixelSize expected_size(double w, double h)
{
    // For 1280 x 1000 the scale is min(1, 1, 0.9) = 0.9, giving 1152 x 900. For 3000 x 100 it is
    // 1280 / 3000, and 100 times that is 42.67, truncated to 42.
    double const scale = std::min({ 1.0, 1280.0 / w, 900.0 / h });
    // The floor of 1 keeps a very thin side, as in 100000 x 1, where the scaled height 0.0128
    // would truncate to 0.
    return { std::max(1, static_cast<int>(w * scale)), std::max(1, static_cast<int>(h * scale)) };
}

}

TEST(CaptureOutputSize, ShrinksToFitWithoutEnlarging)
{
    struct Case {
        double w, h;
        PixelSize expected;
    };
    Case const cases[] = {
        { 2560, 1440, { 1280, 720 } }, { 1280, 1000, { 1152, 900 } }, { 3000, 100, { 1280, 42 } },
        { 1000, 800, { 1000, 800 } }, { 1920, 1080, { 1280, 720 } }, { 3840, 2160, { 1280, 720 } },
        { 1280, 900, { 1280, 900 } }, { 1, 1, { 1, 1 } }, { 100000, 1, { 1280, 1 } },
        { 1, 100000, { 1, 899 } }, // 900 / h * h is just below 900 in doubles
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
        auto const size = capture::output_size(c.w, c.h);
        ASSERT_TRUE(size.has_value());
        EXPECT_EQ(*size, expected_size(c.w, c.h));
        EXPECT_EQ(*size, c.expected);
    }
}

TEST(CaptureOutputSize, RefusesEmptyAndNonFiniteSizes)
{
    double const nan = std::numeric_limits<double>::quiet_NaN();
    double const inf = std::numeric_limits<double>::infinity();
    struct Case {
        double w, h;
    };
    // NaN fails every comparison, so each side is tried with NaN and with infinities, beside zero
    // and negative widths.
    Case const cases[]
        = { { 0, 1080 }, { 1920, 0 }, { -1920, 1080 }, { nan, 1080 }, { 1920, nan }, { inf, 1080 }, { 1920, -inf } };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
        EXPECT_FALSE(capture::output_size(c.w, c.h).has_value());
    }
}
