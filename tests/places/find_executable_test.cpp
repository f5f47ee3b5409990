/*
 * Tests find_executable's search order using PATH entries and a home folder built inside a scratch
 * directory. ScopedPath replaces the process PATH and restores it on destruction, so it must
 * outlive every find_executable call in a test. The cases show the order: PATH entries first, then
 * fixed system folders such as /usr/bin, then folders under an optional home. Directories never
 * match, and neither do empty PATH entries.
 */
#include "places/find_executable.h"

#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using places::find_executable;
namespace fs = std::filesystem;

namespace {

// Sets PATH for one test and puts the old value back.
class ScopedPath {
public:
    explicit ScopedPath(std::optional<std::string> const& value)
    {
        // The old value is copied before setenv changes the environment. A PATH that was unset
        // stays nullopt, so the destructor unsets it again rather than setting it empty.
        if (char const* old = std::getenv("PATH"))
            m_old = old;
        if (value)
            ::setenv("PATH", value->c_str(), 1);
        else
            ::unsetenv("PATH");
    }
    ~ScopedPath()
    {
        if (m_old)
            ::setenv("PATH", m_old->c_str(), 1);
        else
            ::unsetenv("PATH");
    }

private:
    std::optional<std::string> m_old;
};

void make_file(fs::path const& path)
{
    fs::create_directories(path.parent_path());
    // The file gets no execute permission, yet the cases still expect it to be found.
    std::ofstream(path) << "#!/bin/sh\n";
}

}

TEST(FindExecutable, SearchesPathThenFixedFoldersThenHome)
{
    ScratchDir scratch;
    auto first = scratch / "first";
    auto second = scratch / "second";
    auto home = scratch / "home";
    make_file(second / "parvel-tool");
    make_file(home / ".npm-global/bin/parvel-tool");
    make_file(home / ".opencode/bin/parvel-home-tool");
    make_file(home / ".claude/local/parvel-home-tool");
    fs::create_directories(first / "parvel-dir-tool");
    make_file(second / "env");

    // The empty segment between the two colons is an empty PATH entry, which the search must step
    // over.
    ScopedPath path((first.string() + "::" + second.string()));

    struct Case {
        std::string_view name, tool;
        std::optional<fs::path> home;
        std::optional<fs::path> expected;
    };
    // Both home copies of the home tool exist, and the case expects the .claude/local one, so the
    // home folders are tried in a fixed order. The env case holds because env also exists in
    // /usr/bin, yet the PATH copy wins.
    Case const cases[] = {
        { "PATH entry before the home folders", "parvel-tool", home, second / "parvel-tool" },
        { "PATH entry before /usr/bin", "env", std::nullopt, second / "env" },
        { "home folders in their order", "parvel-home-tool", home, home / ".claude/local/parvel-home-tool" },
        { "home folders only when a home is given", "parvel-home-tool", std::nullopt, std::nullopt },
        { "a directory does not count", "parvel-dir-tool", home, std::nullopt },
        { "nowhere", "parvel-missing-tool", home, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(find_executable(c.tool, c.home), c.expected);
    }
}

TEST(FindExecutable, FindsSystemToolsWithoutPath)
{
    ASSERT_TRUE(fs::is_regular_file("/usr/bin/env"));
    // Both an empty PATH and an unset one must still fall back to the fixed system folders.
    for (std::optional<std::string> value : { std::optional<std::string>(""), std::optional<std::string>() }) {
        SCOPED_TRACE(value ? "empty PATH" : "no PATH");
        ScopedPath path(value);
        EXPECT_EQ(find_executable("env"), fs::path("/usr/bin/env"));
    }
}

TEST(FindExecutable, EmptyPathEntryIsNotTheWorkingFolder)
{
    ScratchDir scratch;
    make_file(scratch / "parvel-here-tool");
    auto previous = fs::current_path();
    fs::current_path(scratch.path());
    ScopedPath path(std::string(":"));
    auto found = find_executable("parvel-here-tool");
    // The working folder is put back before the result is checked, so later tests do not run
    // inside the scratch directory.
    fs::current_path(previous);
    EXPECT_EQ(found, std::nullopt);
}
