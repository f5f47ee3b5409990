/*
 * Checks the rules behind the session handoff that need no running home: which request paths
 * choose a desktop or a CLI launch and what part follows the prefix, the accepted forms of UUIDs
 * and native session ids, and how a query string is searched for one parameter. The last test
 * checks which folder counts as a session's chat folder inside the data folder. It builds a real
 * tree with links in a ScratchDir, because the accepted folder is compared in canonical form.
 */
#include "opencode_handoff/session_rules.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace opencode_handoff;
namespace fs = std::filesystem;

TEST(OpencodeRules, MatchesLaunchPathsAndIdentifiers)
{
    // The desktop path starts with the same text as the CLI prefix, yet it is matched as Desktop.
    // rest is whatever follows the prefix and its slash.
    auto desktop = match_opencode_path("/settings/native-open-opencode-desktop/a/b");
    ASSERT_TRUE(desktop);
    EXPECT_EQ(desktop->launch, Launch::Desktop);
    EXPECT_EQ(desktop->rest, "a/b");
    auto cli = match_opencode_path("/settings/native-open-opencode/a/b");
    ASSERT_TRUE(cli);
    EXPECT_EQ(cli->launch, Launch::Cli);
    EXPECT_EQ(cli->rest, "a/b");
    // A prefix with nothing after it, or another tool's prefix, gives no match.
    EXPECT_FALSE(match_opencode_path("/settings/native-open-opencode"));
    EXPECT_FALSE(match_opencode_path("/settings/native-open-codex/x"));

    struct Case {
        char const* name;
        std::string text;
        bool uuid;
        bool native;
    };
    // A UUID must be lower case with its dashes in the standard places. A native id is ses_
    // followed by at least one character and at most 128 in all, and a dash is refused.
    Case const cases[] = {
        { "lower uuid", "c0ffee00-1234-4abc-9def-0123456789ab", true, false },
        { "upper uuid", "C0FFEE00-1234-4abc-9def-0123456789ab", false, false },
        { "dash moved", "c0ffee001-234-4abc-9def-0123456789ab", false, false },
        { "native 128", "ses_" + std::string(124, 'a'), false, true },
        { "native 129", "ses_" + std::string(125, 'a'), false, false },
        { "native bare prefix", "ses_", false, false },
        { "native with dash", "ses_ab-c", false, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_uuid(c.text), c.uuid);
        EXPECT_EQ(is_native_session_id(c.text), c.native);
    }
}

TEST(OpencodeRules, QueryChecksSeeDecodedPairsAndRepeats)
{
    struct Case {
        char const* name;
        std::optional<std::string> query;
        bool single;
        bool matches_default_true;
    };
    // query_has_single needs exactly one backend pair whose value, after percent-decoding, is
    // opencode. query_param_matches with a default of true also accepts a missing parameter or no
    // query at all. Both reject a repeated parameter, even with the same value, and any other
    // value.
    Case const cases[] = {
        { "one pair", "backend=opencode&x=1", true, true },
        { "encoded", "backend=open%63ode", true, true },
        { "twice, same value", "backend=opencode&backend=opencode", false, false },
        { "other value", "backend=codex", false, false },
        { "absent", "x=1", false, true },
        { "no query", std::nullopt, false, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(query_has_single(c.query, "backend", "opencode"), c.single);
        EXPECT_EQ(query_param_matches(c.query, "backend", "opencode", true), c.matches_default_true);
    }
}

TEST(OpencodeRules, SessionFolderMustBeTheSessionsChatFolderInsideTheData)
{
    ScratchDir scratch;
    auto data = scratch / "data";
    std::string const session = "c0ffee00-1234-4abc-9def-0123456789ab";
    std::string const other = "c0ffee00-1234-4abc-9def-0123456789ac";
    // Sessions sit under a 32-character folder inside the data folder.
    auto base = data / "home/.parvel/personal-opencode" / std::string(32, 'a') / "sessions";
    fs::create_directories(base / session / "chat");
    // Next come a sibling folder, another session's chat, a chat folder outside the data folder
    // and a link named after the session plus x pointing outside; these set up the refusals below.
    fs::create_directories(base / session / "notes");
    fs::create_directories(base / other / "chat");
    fs::create_directories(scratch / "outside/chat");
    fs::create_directories(base / "linked");
    fs::create_symlink(scratch / "outside", base / (session + "x"));

    auto good = opencode_session_dir(data, session, base / session / "chat");
    ASSERT_TRUE(good);
    // The accepted folder is returned in canonical form.
    EXPECT_EQ(good->string(), fs::canonical(base / session / "chat").string());
    // The refusals are a folder other than chat, another session's chat, a path ending in .. even
    // though it resolves inside the data folder, and a chat folder that does not exist.
    EXPECT_FALSE(opencode_session_dir(data, session, base / session / "notes"));
    EXPECT_FALSE(opencode_session_dir(data, session, base / other / "chat"));
    EXPECT_FALSE(opencode_session_dir(data, session, base / session / "chat" / ".."));
    EXPECT_FALSE(opencode_session_dir(data, session, base / session / "missing"));

    // A session folder that is a link out of the data folder.
    fs::remove_all(base / session);
    // Now the session folder itself links outside the data folder, where a chat folder does exist.
    // So only resolving the link shows that the path leaves the data folder.
    fs::create_symlink(scratch / "outside", base / session);
    EXPECT_FALSE(opencode_session_dir(data, session, base / session / "chat"));
}
