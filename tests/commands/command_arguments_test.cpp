/*
 * Checks read_arguments, which takes a command name, a list of ArgSpec (a key, an ArgKind and, for
 * records, an optional reader) and a JSON arguments value, and returns either readable values or
 * an error whose user_text names both the key and the command. Each test pairs inputs with whether
 * they should be accepted. Together they show that optional kinds treat missing and null as none
 * while required kinds refuse both. Keys are read in spec order, and the first bad key decides the
 * error. A record reader's own refusal text is carried into that error.
 */
#include "commands/command_arguments.h"

#include <gtest/gtest.h>

using commands::ArgKind;
using commands::ArgSpec;
using commands::read_arguments;

namespace {

// nlohmann::json::parse throws on malformed text, so every case string must be valid JSON; a bare
// "raw" parses to a JSON string, not an object.
nlohmann::json parse(std::string_view text)
{
    return nlohmann::json::parse(text);
}

}

TEST(CommandArguments, OptionalCountAcceptsOnlyWholeNumbers)
{
    std::vector<ArgSpec> const specs { { "minutes", ArgKind::OptionalCount } };
    struct Case {
        std::string_view name;
        std::string_view args;
        bool ok;
        std::optional<std::uint64_t> expected;
    };
    // OptionalCount takes only JSON unsigned integers: 60.0 and 1e2 are refused although their
    // value is whole, because nlohmann stores them as floating point. 18446744073709551615 still
    // fits std::uint64_t, while one more cannot and is refused.
    Case const cases[] = {
        { "missing is none", R"({})", true, std::nullopt },
        { "null is none", R"({"minutes":null})", true, std::nullopt },
        { "zero", R"({"minutes":0})", true, 0 },
        { "sixty", R"({"minutes":60})", true, 60 },
        { "2^64-1", R"({"minutes":18446744073709551615})", true, UINT64_MAX },
        { "2^64 is out of range", R"({"minutes":18446744073709551616})", false, std::nullopt },
        { "fraction", R"({"minutes":1.5})", false, std::nullopt },
        { "whole number written with a fraction", R"({"minutes":60.0})", false, std::nullopt },
        { "exponent", R"({"minutes":1e2})", false, std::nullopt },
        { "negative", R"({"minutes":-5})", false, std::nullopt },
        { "string", R"({"minutes":"30"})", false, std::nullopt },
        { "boolean", R"({"minutes":true})", false, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_arguments("local_server_stop", specs, parse(c.args));
        // A refused case must come back as an error and an accepted one as a value, never the
        // other way round.
        ASSERT_EQ(read.is_error(), !c.ok);
        if (c.ok) {
            EXPECT_EQ(read.value().optional_count("minutes"), c.expected);
        } else {
            // The error must name both the key and the command so the user can tell which call and
            // which argument failed.
            auto const& text = read.error().user_text;
            EXPECT_NE(text.find("minutes"), std::string::npos) << text;
            EXPECT_NE(text.find("local_server_stop"), std::string::npos) << text;
        }
    }
}

TEST(CommandArguments, RequiredAndOptionalKindsTellMissingFromNull)
{
    struct Case {
        std::string_view name;
        ArgKind kind;
        std::string_view args;
        bool ok;
    };
    // Required kinds (Text, Flag, Record) refuse a missing key and null alike; optional kinds
    // accept both but still refuse a value of the wrong type. Key lookup is case sensitive, and a
    // non-object arguments value fails as soon as any key has to be read.
    Case const cases[] = {
        { "text present", ArgKind::Text, R"({"k":"a"})", true },
        { "text missing", ArgKind::Text, R"({})", false },
        { "text null", ArgKind::Text, R"({"k":null})", false },
        { "text number", ArgKind::Text, R"({"k":3})", false },
        { "flag true", ArgKind::Flag, R"({"k":true})", true },
        { "flag string", ArgKind::Flag, R"({"k":"yes"})", false },
        { "flag missing", ArgKind::Flag, R"({})", false },
        { "optional text missing", ArgKind::OptionalText, R"({})", true },
        { "optional text null", ArgKind::OptionalText, R"({"k":null})", true },
        { "optional text number", ArgKind::OptionalText, R"({"k":3})", false },
        { "optional flag null", ArgKind::OptionalFlag, R"({"k":null})", true },
        { "optional flag number", ArgKind::OptionalFlag, R"({"k":1})", false },
        { "record object", ArgKind::Record, R"({"k":{}})", true },
        { "record array", ArgKind::Record, R"({"k":[]})", false },
        { "record null", ArgKind::Record, R"({"k":null})", false },
        { "key case matters", ArgKind::Text, R"({"K":"a"})", false },
        { "raw bytes instead of an object", ArgKind::OptionalText, R"("raw")", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The specs are built inside the loop because each case uses a different kind for the same
        // key.
        std::vector<ArgSpec> const specs { { "k", c.kind } };
        EXPECT_EQ(read_arguments("cmd", specs, parse(c.args)).is_error(), !c.ok);
    }
}

TEST(CommandArguments, FirstUnreadableKeyAnswers)
{
    std::vector<ArgSpec> const specs { { "forget", ArgKind::Flag }, { "minutes", ArgKind::OptionalCount } };
    // Both keys are bad, but forget comes first in specs, so only its backtick-quoted name is
    // reported and minutes is never mentioned.
    auto read = read_arguments("local_server_stop", specs, parse(R"({"forget":"yes","minutes":1.5})"));
    ASSERT_TRUE(read.is_error());
    EXPECT_NE(read.error().user_text.find("`forget`"), std::string::npos);
    EXPECT_EQ(read.error().user_text.find("minutes"), std::string::npos);

    // A command that reads no key is not troubled by raw bytes.
    EXPECT_FALSE(read_arguments("quit_app", {}, parse(R"("raw")")).is_error());
}

TEST(CommandArguments, RecordReaderRefusalNamesTheKey)
{
    // A Record spec may carry a reader that checks the object once its type is accepted: an error
    // refuses the call, and an empty result accepts it. Here only a present, non-boolean reach is
    // refused, so an extra key such as usage passes.
    std::vector<ArgSpec> const specs { { "choice", ArgKind::Record, [](nlohmann::json const& value) -> Result<void> {
                                            if (value.contains("reach") && !value["reach"].is_boolean())
                                                return Error::make(
                                                    ErrorCode::InvalidData, "", "reach must be a boolean");
                                            return {};
                                        } } };
    auto bad = read_arguments("local_server_install", specs, parse(R"({"choice":{"reach":"on"}})"));
    ASSERT_TRUE(bad.is_error());
    // The error wraps the reader's message with the key's name, so both parts must appear in
    // user_text.
    EXPECT_NE(bad.error().user_text.find("`choice`"), std::string::npos);
    EXPECT_NE(bad.error().user_text.find("reach must be a boolean"), std::string::npos);

    auto good = read_arguments("local_server_install", specs, parse(R"({"choice":{"reach":true,"usage":1}})"));
    ASSERT_FALSE(good.is_error());
    // record() hands back the accepted object, so the value checked by the reader can be read
    // afterwards.
    EXPECT_EQ(good.value().record("choice")["reach"], true);
}
