/*
 * Runs the standalone install acceptance check against a scripted copy of the runtime. The tests
 * check what the check starts, with which arguments and environment, and which user text each
 * failure gives. They also check that its temporary folder is removed and its server stopped, how
 * a log is digested into one diagnostics line, and what run_check_standalone prints and returns.
 * RuntimeCopy records the runtime's launches as events and takes a JSON control that scripts its
 * replies; server_route builds that control for a single server route.
 */
#include "backend/acceptance_check.h"

#include "backend/runtime_copy.h"
#include "backend/texts.h"

#include <gtest/gtest.h>

using namespace backend;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

json server_route(std::string const& route, json reply)
{
    // The control has the shape {"server": {"routes": {route: reply}}}.
    return { { "server", { { "routes", { { route, std::move(reply) } } } } } };
}

CheckOptions options_in(ScratchDir const& dirs, std::vector<std::string>* reports = nullptr)
{
    CheckOptions options;
    // Each test gets its own temp root inside its scratch folder. It is created here, so
    // is_empty_folder can tell a leftover check folder apart from a missing root.
    options.temp_root = dirs / "tmp";
    std::filesystem::create_directories(options.temp_root);
    // A short poll interval keeps the cases quick.
    options.start.poll_interval = 20ms;
    // No case waits for this limit: it only has to outlast a sanitized runtime's start on a busy machine.
    options.start.readiness = 20s;
    // Lines are collected only when a vector is given; otherwise they are dropped.
    options.report = [reports](std::string_view line) {
        if (reports)
            reports->emplace_back(line);
    };
    return options;
}

bool is_empty_folder(std::filesystem::path const& folder)
{
    // A missing folder does not count as empty, so a check that deleted the temp root itself also
    // fails.
    return std::filesystem::is_directory(folder) && std::filesystem::is_empty(folder);
}

}

TEST(AcceptanceCheck, PassesWithAHealthyRuntimeAndLeavesNothing)
{
    ScratchDir dirs;
    RuntimeCopy runtime(dirs.path());
    ::setenv("PARVEL_TEST_LEAK", "1", 1);
    auto options = options_in(dirs);
    auto outcome = check_standalone_install(runtime.resources(), "0.3.20", options);
    ASSERT_FALSE(outcome.is_error()) << outcome.error().user_text << " " << outcome.error().detail;
    // The check folder it made is gone afterwards.
    EXPECT_TRUE(is_empty_folder(options.temp_root));

    auto probe = runtime.events("start", "model-capabilities");
    ASSERT_EQ(probe.size(), 1u);
    // The capability probe runs exactly once, with only its subcommand as argument.
    EXPECT_EQ(probe[0]["argv"], json({ runtime.program().string(), "model-capabilities" }));
    std::string const check_dir = probe[0].value("cwd", std::string());
    EXPECT_TRUE(check_dir.starts_with(
        (options.temp_root / ("parvel-installed-check-" + std::to_string(::getpid()) + "-")).string()));
    // The probe's environment holds exactly these two variables.
    EXPECT_EQ(probe[0]["env"], json({ { "HOME", check_dir }, { "PATH", "/usr/bin:/bin" } }));

    auto server = runtime.events("start");
    ASSERT_EQ(server.size(), 1u);
    auto const& env = server[0]["env"];
    // The server gets the check folder as HOME and a working directory below it, and
    // PARVEL_TEST_LEAK is absent.
    EXPECT_EQ(env.value("HOME", ""), check_dir);
    EXPECT_EQ(env.value("PARVEL_TURN_DIGEST", ""), "0");
    EXPECT_FALSE(env.contains("PARVEL_TEST_LEAK"));
    EXPECT_EQ(server[0].value("cwd", ""), check_dir + "/home");
    // Any recorded violation event fails the test, and the message dumps them.
    EXPECT_TRUE(runtime.events_now("violation").empty()) << json(runtime.events_now("violation")).dump();
}

TEST(AcceptanceCheck, AcceptsBothRedirectsForTheHandOver)
{
    // Both 302 and 303 from the hand-over route count as success.
    for (int status : { 302, 303 }) {
        SCOPED_TRACE(status);
        ScratchDir dirs;
        RuntimeCopy runtime(dirs.path());
        runtime.set_control(server_route("GET /api/auth/handover/*",
            { { "status", status }, { "headers", { { "Location", "/" } } }, { "text", "" } }));
        auto outcome = check_standalone_install(runtime.resources(), "0.3.20", options_in(dirs));
        EXPECT_FALSE(outcome.is_error()) << outcome.error().user_text;
    }
}

TEST(AcceptanceCheck, FailsWithTheFirstProblem)
{
    json const fixture_account = { { "desktopSetup", { { "step", "purpose" } } },
        { "user", { { "name", "Standalone installer fixture" }, { "email", "" } } } };
    struct Case {
        char const* name;
        json control;
        std::string expected;
        // The probe cases fail before any server starts, so they expect no start event.
        bool server_started = true;
    };
    // Each case scripts one fault and the user text it must give. In "instance not 200" the body
    // carries the right version, but the 500 status alone gives version_mismatch. In "hand-over
    // answered 200" a 200 from the hand-over route, in place of a redirect, gives handover_failed.
    Case const cases[] = {
        { "inference sent",
            { { "model-capabilities",
                { { "reply", { { "native_tools_client", true }, { "inference_sent", true } } } } } },
            std::string(texts::model_client_check_failed), false },
        { "capabilities missing", { { "model-capabilities", { { "reply", json::object() } } } },
            std::string(texts::model_client_check_failed), false },
        { "probe fails", { { "model-capabilities", { { "exit_code", 2 } } } },
            std::string(texts::model_client_not_started), false },
        { "probe not JSON", { { "model-capabilities", { { "raw", "nonsense\n" } } } },
            std::string(texts::model_client_unavailable), false },
        { "server exits", { { "server", { { "exit_code", 4 } } } }, texts::backend_exited("退出码 4") },
        { "other version", server_route("GET /api/instance", { { "merge", { { "version", "0.0.1" } } } }),
            std::string(texts::version_mismatch) },
        { "instance not 200",
            server_route("GET /api/instance", { { "status", 500 }, { "body", { { "version", "0.3.20" } } } }),
            std::string(texts::version_mismatch) },
        { "instance not JSON", server_route("GET /api/instance", { { "text", "<html>" } }),
            std::string(texts::instance_reply_invalid) },
        { "account not JSON", server_route("GET /api/app/me", { { "text", "nope" } }),
            std::string(texts::account_reply_invalid) },
        { "account open without key",
            server_route("GET /api/app/me", { { "status", 200 }, { "body", fixture_account } }),
            std::string(texts::acceptance_failed) },
        { "email missing", server_route("GET /api/app/me", { { "merge", { { "user", { { "email", nullptr } } } } } }),
            std::string(texts::acceptance_failed) },
        { "login page missing", server_route("GET /onboarding", { { "status", 404 }, { "text", "" } }),
            std::string(texts::acceptance_failed) },
        { "no hand-over code",
            server_route("POST /api/auth/handover", { { "status", 500 }, { "body", json::object() } }),
            std::string(texts::no_handover_code) },
        { "hand-over answered 200", server_route("GET /api/auth/handover/*", { { "status", 200 }, { "text", "" } }),
            std::string(texts::handover_failed) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dirs;
        RuntimeCopy runtime(dirs.path());
        runtime.set_control(c.control);
        auto options = options_in(dirs);
        auto outcome = check_standalone_install(runtime.resources(), "0.3.20", options);
        ASSERT_TRUE(outcome.is_error());
        EXPECT_EQ(outcome.error().user_text, c.expected);
        // Cleanup must hold on every failure path, not only on success.
        EXPECT_TRUE(is_empty_folder(options.temp_root)) << "the check folder is removed";
        auto servers = runtime.events_now("start");
        EXPECT_EQ(servers.size(), c.server_started ? 1u : 0u);
        for (auto const& server : servers)
            EXPECT_NE(::kill(server.value("pid", 0), 0), 0) << "the check's server is stopped";
    }
}

TEST(AcceptanceCheck, ReportsAMissingRuntimeOrInterface)
{
    {
        ScratchDir dirs;
        RuntimeCopy runtime(dirs.path());
        // With the runtime program deleted, the check fails as unrunnable and still leaves no
        // folder.
        std::filesystem::remove(runtime.program());
        auto options = options_in(dirs);
        auto outcome = check_standalone_install(runtime.resources(), "0.3.20", options);
        ASSERT_TRUE(outcome.is_error());
        EXPECT_EQ(outcome.error().user_text, texts::runtime_unrunnable);
        EXPECT_TRUE(is_empty_folder(options.temp_root));
    }
    {
        ScratchDir dirs;
        RuntimeCopy runtime(dirs.path());
        // Without web/index.html, the interface counts as missing.
        std::filesystem::remove(runtime.web() / "index.html");
        auto options = options_in(dirs);
        auto outcome = check_standalone_install(runtime.resources(), "0.3.20", options);
        ASSERT_TRUE(outcome.is_error());
        EXPECT_EQ(outcome.error().user_text, texts::ui_missing);
        EXPECT_TRUE(is_empty_folder(options.temp_root));
    }
}

TEST(AcceptanceCheck, DigestsTheLogWithoutCopyingIt)
{
    struct Case {
        char const* name;
        std::string log;
        std::optional<std::string> line;
    };
    std::string many;
    // Fourteen lines, E0Error to E13Error, so the limit of twelve keeps E2Error to E13Error.
    for (int i = 0; i < 14; ++i)
        many += "E" + std::to_string(i) + "Error: x\n";
    // The digest keeps file base names with line numbers and exception names, but never their
    // messages. A file that is not .py gives only the exception. A Windows path is cut at its last
    // backslash, and "+7" reads as 7. The ticket refusal line is kept whole. A line number of
    // 2^32, lines with no exception name (such as "My Error", whose name has a space) and
    // malformed bytes give no line at all.
    Case const cases[] = {
        { "traceback and exception",
            "Traceback (most recent call last):\n  File \"/opt/x/server.py\", line 42, in main\nValueError: secret "
            "value\n",
            "独立安装临时后端诊断：server.py:42 -> ValueError" },
        { "not a python file", "  File \"/opt/x/server.so\", line 42\nKeyError: k\n",
            "独立安装临时后端诊断：KeyError" },
        { "windows path and plus", "File \"C:\\a\\b-c.py\", line +7\r\n", "独立安装临时后端诊断：b-c.py:7" },
        { "line number too large", "File \"a.py\", line 4294967296\n", std::nullopt },
        { "ticket refusal", "本机启动票据不可用，服务未启动\n",
            "独立安装临时后端诊断：本机启动票据不可用，服务未启动" },
        { "messages are not copied", "listening on 127.0.0.1:80 with key abc\nhello\nMy Error: spaces\n",
            std::nullopt },
        { "last twelve", many,
            "独立安装临时后端诊断：E2Error -> E3Error -> E4Error -> E5Error -> E6Error -> E7Error -> E8Error -> "
            "E9Error -> "
            "E10Error -> E11Error -> E12Error -> E13Error" },
        { "broken bytes", "\xff\xfeOSError: x\n", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(diagnostics_line(c.log), c.line);
    }
}

TEST(AcceptanceCheck, PrintsTheOutcome)
{
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    // An error from looking up the resources is printed to stderr with a prefix and gives status
    // 1, with nothing on stdout.
    int status = run_check_standalone(Error::make(ErrorCode::NotFound, "找不到应用的资源文件夹"), "0.3.20");
    auto out = testing::internal::GetCapturedStdout();
    auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "安装验收失败：找不到应用的资源文件夹\n");

    ScratchDir dirs;
    RuntimeCopy runtime(dirs.path());
    testing::internal::CaptureStdout();
    // A passing check prints only check_success_line and returns 0.
    status = run_check_standalone(runtime.resources(), "0.3.20", options_in(dirs));
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, std::string(check_success_line) + "\n");
}
