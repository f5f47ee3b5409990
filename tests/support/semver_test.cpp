/*
 * Tests the strict version parser, the printer and the ordering. Each valid case must print back
 * exactly its own text, so parse keeps the pre-release and build parts as written. Ordering cases
 * are checked in both directions, and the chain of pre-releases is checked pair by pair.
 */
#include "support/semver.h"

#include <gtest/gtest.h>

namespace semver = support::semver;

TEST(Semver, ParsesOnlyStrictVersions)
{
    struct Case {
        std::string_view text;
        bool valid;
    };
    // 18446744073709551615 is the largest 64-bit unsigned value and parses, while one more
    // overflows and is refused. Leading zeros are refused in the core numbers and in numeric
    // pre-release parts, yet "+001" is a valid build part.
    Case const cases[] = {
        { "0.0.0", true },
        { "1.2.3", true },
        { "10.20.30", true },
        { "1.0.0-alpha", true },
        { "1.0.0-alpha.1", true },
        { "1.0.0-0.3.7", true },
        { "1.0.0-x-y-z.--", true },
        { "1.0.0-rc.1+build.1", true },
        { "1.0.0+20130313144700", true },
        { "1.0.0+001", true },
        { "1.0.0-alpha+beta-exp.sha.5114f85", true },
        { "18446744073709551615.0.0", true },
        { "18446744073709551616.0.0", false },
        { "v1.2.3", false },
        { "1.2", false },
        { "1.2.3.4", false },
        { "01.2.3", false },
        { "1.02.3", false },
        { "1.2.03", false },
        { "1.0.0-01", false },
        { "1.0.0-", false },
        { "1.0.0+", false },
        { "1.0.0-alpha..1", false },
        { "1.0.0-alpha_beta", false },
        { "1.0.0+build+again", false },
        { " 1.0.0", false },
        { "1.0.0 ", false },
        { "-1.0.0", false },
        { "+1.0.0", false },
        { "", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = semver::parse(c.text);
        EXPECT_EQ(!parsed.is_error(), c.valid);
        if (!parsed.is_error()) {
            EXPECT_EQ(semver::to_string(parsed.value()), c.text);
        }
    }
}

TEST(Semver, OrdersVersions)
{
    struct Case {
        std::string_view name, a, b;
        std::weak_ordering expected;
    };
    // Build metadata takes no part in ordering, so two versions can be equivalent without being
    // equal; hence weak_ordering.
    Case const cases[] = {
        { "numbers, not text", "1.2.3", "1.10.0", std::weak_ordering::less },
        { "major first", "2.0.0", "1.99.99", std::weak_ordering::greater },
        { "pre-release first", "1.0.0-rc.1", "1.0.0", std::weak_ordering::less },
        { "build ignored", "1.0.0+7", "1.0.0+8", std::weak_ordering::equivalent },
        { "pre-release numbers by value", "1.0.0-2", "1.0.0-10", std::weak_ordering::less },
        { "long pre-release numbers", "1.0.0-99999999999999999999", "1.0.0-100000000000000000000",
            std::weak_ordering::less },
        { "numeric before alphanumeric", "1.0.0-1", "1.0.0-a", std::weak_ordering::less },
        { "alphanumeric by bytes", "1.0.0-Beta", "1.0.0-alpha", std::weak_ordering::less },
        { "shorter list first", "1.0.0-alpha", "1.0.0-alpha.1", std::weak_ordering::less },
        { "equal", "1.0.0-rc.1", "1.0.0-rc.1", std::weak_ordering::equivalent },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = semver::parse(c.a).value();
        auto b = semver::parse(c.b).value();
        EXPECT_EQ(semver::compare(a, b), c.expected);
        // 0 <=> expected turns less into greater and greater into less, and leaves equivalent as
        // it is.
        EXPECT_EQ(semver::compare(b, a), 0 <=> c.expected);
    }

    // The chain from the standard's own example.
    std::string_view const chain[] = { "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
        "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0" };
    // Only neighbours are compared, and the condition stops at the last pair, whose second element
    // is the final version.
    for (size_t i = 0; i + 1 < std::size(chain); ++i) {
        SCOPED_TRACE(chain[i]);
        EXPECT_EQ(semver::compare(semver::parse(chain[i]).value(), semver::parse(chain[i + 1]).value()),
            std::weak_ordering::less);
    }
}
