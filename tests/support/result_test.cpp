/*
 * Checks that TRY unwraps a successful Result and returns the first error from the enclosing
 * function unchanged, code and user text alike.
 */
#include "support/result.h"

#include <gtest/gtest.h>

namespace {

Result<int> parse_digit(char c)
{
    if (c < '0' || c > '9')
        return Error::make(ErrorCode::InvalidData, "不是数字。", "not a digit");
    return c - '0';
}

Result<int> sum_digits(char a, char b)
{
    auto x = TRY(parse_digit(a));
    // For '3' and 'x' this TRY returns the error, so the sum is never computed.
    auto y = TRY(parse_digit(b));
    return x + y;
}

}

TEST(Result, TryPropagatesTheFirstError)
{
    EXPECT_EQ(sum_digits('3', '4').value(), 7);
    auto failed = sum_digits('3', 'x');
    ASSERT_TRUE(failed.is_error());
    EXPECT_EQ(failed.error().code, ErrorCode::InvalidData);
    EXPECT_EQ(failed.error().user_text, "不是数字。");
}
