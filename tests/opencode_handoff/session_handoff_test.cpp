/*
 * Runs hand_off_session against a StandInHome server to check which combinations of page, request
 * and session lead to a launch. Through write_control, the home's answers to organisation requests
 * are made to carry a cwd pointing at a chat folder inside its data folder. Later those answers
 * are also made to report the session as running. Every rejected combination must come back as
 * Dropped rather than as an error, and must leave the recording tool unrun. The desktop request
 * passes the checks and then fails at launch. The plain CLI request opens the tool with the
 * canonical chat folder and the native session id.
 */
#include "main/stand_in_home.h"
#include "opencode_handoff/session_handoff.h"
#include "opencode_handoff/texts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

using namespace opencode_handoff;
namespace fs = std::filesystem;

namespace {

// These identifiers are shared by the page address and the request paths. session is in lower
// case, as the UUID check requires, and native_id carries the ses_ prefix.
std::string const organisation = "0b6a6f1e-3c2d-4e5f-8a9b-1c2d3e4f5a6b";
std::string const session = "c0ffee00-1234-4abc-9def-0123456789ab";
std::string const native_id = "ses_standinhome01";

}

TEST(OpencodeHandoff, ChecksPageRequestAndSessionAgainstTheHome)
{
    StandInHome home;
    // The chat folder is laid out as data/home/.parvel/personal-opencode/<32
    // characters>/sessions/<session>/chat, the layout the session-folder check accepts.
    auto chat
        = home.data_dir() / "home/.parvel/personal-opencode" / std::string(32, 'b') / "sessions" / session / "chat";
    fs::create_directories(chat);
    // GET requests for organisation records are answered with cwd merged in, which is how the
    // handoff learns the session's folder from the home.
    home.write_control({ { "server",
        { { "routes", { { "GET /api/app/organizations/*", { { "merge", { { "cwd", chat.string() } } } } } } } } } });
    auto key = test_owner_key();
    // The owner key written to the data folder is the same key the home is started with.
    std::ofstream(home.data_dir() / "owner-key") << key << "\n";
    auto started = home.start(key);
    ASSERT_FALSE(started.is_error()) << started.error().user_text;
    auto port = started.value().port;
    // The page, the live address and the requests all share this origin; several dropped cases
    // change it in one place.
    auto origin = "http://127.0.0.1:" + std::to_string(port);

    auto record = home.root() / "tool-args";
    auto tool = home.root() / "opencode";
    std::ofstream(tool) << "#!/bin/sh\necho \"$@\" > '" << record.string() << ".tmp'\nmv '" << record.string()
                        << ".tmp' '" << record.string() << "'\n";
    fs::permissions(tool, fs::perms::owner_all);

    // This baseline passes every check; each dropped case below changes exactly one part of it.
    HandoffContext base {
        .local_home_port = port,
        .page_url
        = origin + "/org/" + organisation + "/codex-sessions?backend=opencode&sessionId=" + session + "&agentId=x",
        .live_address = origin,
        .data_dir = home.data_dir(),
        .cli = CliLaunch { .tool_candidates = { tool }, .terminal_command = { "/bin/sh" } },
    };
    auto const cli_request = origin + "/settings/native-open-opencode/" + session + "/" + native_id;
    auto const desktop_request = origin + "/settings/native-open-opencode-desktop/" + session + "/" + native_id;

    struct Case {
        char const* name;
        HandoffContext context;
        std::string request;
    };
    // Copies base and applies one change, leaving base untouched for the other cases.
    auto with = [&](auto change) {
        auto context = base;
        change(context);
        return context;
    };
    // Each case breaks a single rule: no home port, a live address that is not local, the backend
    // parameter given twice, a page for another session, a page other than the sessions page, a
    // request carrying a query or fragment, a session id in upper case, a different or missing
    // native id, or a request to localhost instead of 127.0.0.1.
    Case const dropped[] = {
        { "no running home", with([](auto& c) { c.local_home_port.reset(); }), cli_request },
        { "remote live address", with([](auto& c) { c.live_address = "https://home.example"; }), cli_request },
        { "backend named twice", with([&](auto& c) { *c.page_url += "&backend=opencode"; }), cli_request },
        { "other session on the page", with([&](auto& c) {
             c.page_url = origin + "/org/" + organisation
                 + "/codex-sessions?backend=opencode&sessionId=" + std::string(36, '0');
         }),
            cli_request },
        { "page not the sessions page", with([&](auto& c) {
             c.page_url = origin + "/org/" + organisation + "/home?backend=opencode&sessionId=" + session;
         }),
            cli_request },
        { "request with a query", base, cli_request + "?x=1" },
        { "request with a fragment", base, cli_request + "#x" },
        { "upper-case session", base,
            origin + "/settings/native-open-opencode/C0FFEE00-1234-4abc-9def-0123456789ab/" + native_id },
        { "another native session", base, origin + "/settings/native-open-opencode/" + session + "/ses_other" },
        { "no native session", base, origin + "/settings/native-open-opencode/" + session },
        { "request on another origin", base,
            "http://localhost:" + std::to_string(port) + "/settings/native-open-opencode/" + session + "/"
                + native_id },
    };
    for (auto const& c : dropped) {
        SCOPED_TRACE(c.name);
        // Dropped is a successful outcome, so an error here fails the case.
        auto outcome = hand_off_session(c.context, c.request);
        ASSERT_FALSE(outcome.is_error()) << outcome.error().user_text;
        EXPECT_EQ(outcome.value(), HandoffOutcome::Dropped);
    }
    // None of the dropped requests ran the tool.
    EXPECT_FALSE(fs::exists(record));

    // The desktop application does not exist here: the checks pass, the launch fails.
    auto desktop = hand_off_session(base, desktop_request);
    ASSERT_TRUE(desktop.is_error());
    EXPECT_EQ(desktop.error().user_text, texts::desktop_unsupported);

    auto opened = hand_off_session(base, cli_request);
    ASSERT_FALSE(opened.is_error()) << opened.error().user_text;
    EXPECT_EQ(opened.value(), HandoffOutcome::Opened);
    // The tool runs on its own, so its record is polled for up to 10 seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(record);
    std::string line;
    std::getline(in, line);
    // The tool receives the canonical path of the chat folder, then --session and the native id.
    EXPECT_EQ(line, fs::canonical(chat).string() + " --session " + native_id);

    // A session the home reports as still running is not handed off.
    home.write_control({ { "server",
        { { "routes",
            { { "GET /api/app/organizations/*",
                { { "merge", { { "cwd", chat.string() }, { "running", true } } } } } } } } } });
    // With running set, the very request that opened the session above is now Dropped.
    auto running = hand_off_session(base, cli_request);
    ASSERT_FALSE(running.is_error());
    EXPECT_EQ(running.value(), HandoffOutcome::Dropped);
}
