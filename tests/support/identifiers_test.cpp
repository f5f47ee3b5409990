/*
 * Checks the identifier helpers. is_hex_id accepts only 32 lower-case hex characters, and
 * new_connector_id must give distinct ids of that form with a version-4 layout. random_hex_key
 * must give 64 hex characters, and hex_lower must write two characters per byte.
 */
#include "support/identifiers.h"

#include <gtest/gtest.h>

#include <set>

using namespace support;

TEST(Identifiers, RecognisesOnlyLowerCaseHexOfLength32)
{
    struct Case {
        std::string_view name, text;
        bool expected;
    };
    Case const cases[] = {
        { "lower-case hex", "0123456789abcdef0123456789abcdef", true },
        { "upper-case digits", "0123456789ABCDEF0123456789abcdef", false },
        { "31 characters", "0123456789abcdef0123456789abcde", false },
        { "33 characters", "0123456789abcdef0123456789abcdef0", false },
        { "empty", "", false },
        { "a letter past f", "0123456789abcdef0123456789abcdeg", false },
        { "hyphenated uuid form", "01234567-89ab-4def-8123-456789ab", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_hex_id(c.text), c.expected);
    }
}

TEST(Identifiers, NewIdentifiersCarryVersionFourLayoutAndDiffer)
{
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto id = new_connector_id();
        ASSERT_FALSE(id.is_error());
        auto const& text = id.value();
        EXPECT_TRUE(is_hex_id(text)) << text;
        // In the 32-character form, index 12 holds the version nibble. Index 16 holds the variant
        // nibble, whose top bits 10 allow only 8, 9, a or b.
        EXPECT_EQ(text[12], '4') << text;
        EXPECT_NE(std::string_view("89ab").find(text[16]), std::string_view::npos) << text;
        seen.insert(text);
    }
    // Any repeat among the 200 ids would leave the set smaller than 200.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Identifiers, RandomHexKeyIs64LowerCaseHexCharacters)
{
    auto key = random_hex_key();
    ASSERT_FALSE(key.is_error());
    ASSERT_EQ(key.value().size(), 64u);
    // is_hex_id takes only length 32, so the 64-character key is checked as two halves.
    EXPECT_TRUE(is_hex_id(key.value().substr(0, 32)));
    EXPECT_TRUE(is_hex_id(key.value().substr(32)));
    EXPECT_NE(key.value(), random_hex_key().value());
}

TEST(Identifiers, HexRenderingKeepsLeadingZeros)
{
    std::uint8_t const bytes[] = { 0x00, 0x0f, 0xa0, 0xff };
    EXPECT_EQ(hex_lower(bytes), "000fa0ff");
}
