/*
 * Pins how parse_dotenv reads shell-style env files, resolving $NAME and ${NAME} through a lookup
 * function, and how read_dotenv_file handles missing files, folders and its size cap. Results are
 * ordered name and value pairs compared whole.
 */
#include "support/dotenv.h"

#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

using support::DotenvEntries;
using support::parse_dotenv;

namespace {

// Answers only HOME and X; every other name is unset, which the cases rely on for ${NOPE} and
// $LATER.
std::optional<std::string> fake_environment(std::string const& name)
{
    static std::map<std::string, std::string> const variables { { "HOME", "/home/u" }, { "X", "from-env" } };
    if (auto found = variables.find(name); found != variables.end())
        return found->second;
    return std::nullopt;
}

}

TEST(Dotenv, ReadsTheCommonSyntax)
{
    struct Case {
        std::string_view name;
        std::string text;
        DotenvEntries expected;
    };
    // Worked cases: Y=$X gives from-env although X=file came before, because the lookup is asked
    // first; Q=${P}2 gives 12 since only P=1 was known then, and P=3 later replaces P's value in
    // place; $P.txt ends the name at the dot; $LATER, defined afterwards, expands to nothing; a
    // duplicate keeps its first position with its last value.
    Case const cases[] = {
        { "plain and trimmed", "A=1\nB = two words  \nC=\nD=\"\"\n",
            { { "A", "1" }, { "B", "two words" }, { "C", "" }, { "D", "" } } },
        { "comments and blank lines", "# note\n\n  \nA=1 # note\nB=x#y\nC= #gone\n  # indented\n",
            { { "A", "1" }, { "B", "x#y" }, { "C", "" } } },
        { "export prefix", "export A=1\nexport=2\nexport  B='x'\n", { { "A", "1" }, { "export", "2" }, { "B", "x" } } },
        { "single quotes are literal", "A='$X \\n \"q\" # not a comment'\n",
            { { "A", "$X \\n \"q\" # not a comment" } } },
        { "double-quote escapes", "A=\"a\\tb\\\\c\\\"d\\ne\\'f\\$X\\q\" # note\n",
            { { "A", "a\tb\\c\"d\ne'f$X\\q" } } },
        { "backslashes in unquoted values stay", "A=a\\nb\\\\\n", { { "A", "a\\nb\\\\" } } },
        { "quoted values span lines", "A=\"one\ntwo\"\nB='three\nfour'\nC=5\n",
            { { "A", "one\ntwo" }, { "B", "three\nfour" }, { "C", "5" } } },
        { "environment before the file", "X=file\nY=$X\nZ=${HOME}/a\nW=\"$X|${NOPE}|\"\n",
            { { "X", "file" }, { "Y", "from-env" }, { "Z", "/home/u/a" }, { "W", "from-env||" } } },
        { "earlier entries, latest value", "P=1\nQ=${P}2\nP=3\nR=$P.txt\nS=$LATER\nLATER=x\n",
            { { "P", "3" }, { "Q", "12" }, { "R", "3.txt" }, { "S", "" }, { "LATER", "x" } } },
        { "dollars without a name", "A=cost $5, $ and ${open\nB=\"${}\"\n",
            { { "A", "cost $5, $ and ${open" }, { "B", "${}" } } },
        { "bad lines skipped", "JUST_A_NAME\n=value\n1A=x\nA=\"unclosed\nB=2\nC=\"x\" trailing\nD='ok' # c\nE='open\n",
            { { "B", "2" }, { "D", "ok" } } },
        { "later duplicate wins in first place", "A=1\nB=2\nA=3\n", { { "A", "3" }, { "B", "2" } } },
        { "CRLF line ends", "A=1\r\nB=\"x\"\r\nC='y' \r\n", { { "A", "1" }, { "B", "x" }, { "C", "y" } } },
        { "no final line feed", "A=\"x\"", { { "A", "x" } } },
        { "names with dots", "a.b_C9=1\n", { { "a.b_C9", "1" } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_dotenv(c.text, fake_environment), c.expected);
    }
}

TEST(Dotenv, ReadsBackEscapedWrittenValues)
{
    // Writers escape backslash, then double quote, then dollar, inside double quotes.
    auto entries = parse_dotenv("OPENAI_API_KEY=\"a\\\\b\\\"c\\$X\"\n", fake_environment);
    EXPECT_EQ(entries, (DotenvEntries { { "OPENAI_API_KEY", "a\\b\"c$X" } }));
}

TEST(Dotenv, ReadsFiles)
{
    ScratchDir dir;
    auto path = dir.path() / "model.env";
    std::ofstream(path) << "A=1\n";
    auto read = support::read_dotenv_file(path, fake_environment);
    ASSERT_FALSE(read.is_error());
    EXPECT_EQ(read.value(), (DotenvEntries { { "A", "1" } }));

    for (auto const& unreadable : { dir.path() / "missing", dir.path() }) {
        // No lookup is passed here; a missing file and a folder both fail as Io.
        auto failed = support::read_dotenv_file(unreadable);
        ASSERT_TRUE(failed.is_error());
        EXPECT_EQ(failed.error().code, ErrorCode::Io);
    }

    // A file is read up to its size cap and refused past it.
    std::string const at_limit = "A=" + std::string(support::dotenv_file_limit - 3, 'x') + "\n";
    std::ofstream(path, std::ios::trunc) << at_limit;
    auto whole = support::read_dotenv_file(path, fake_environment);
    ASSERT_FALSE(whole.is_error()) << whole.error().detail;
    EXPECT_EQ(whole.value().at(0).second.size(), support::dotenv_file_limit - 3);
    std::ofstream(path, std::ios::app) << "B";
    auto too_large = support::read_dotenv_file(path, fake_environment);
    ASSERT_TRUE(too_large.is_error());
    EXPECT_EQ(too_large.error().code, ErrorCode::InvalidData);
}
