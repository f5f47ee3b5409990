/*
 * Runs the installed desktop program in a scratch layout with "--check-standalone" and checks its
 * exit code, its two output streams and its temporary folder. InstalledCopy builds the layout in
 * its constructor: the program is copied into bin, beside an empty tmp folder and a RuntimeCopy
 * rooted at the same folder. check then starts the program headless, with TMPDIR pointing into
 * that tmp folder. The fault test loads one control document into the runtime before each run,
 * then expects exit code 1, nothing on standard output and a last error line that names the
 * expected text.
 */
#include "backend/runtime_copy.h"
#include "backend/texts.h"
#include "support/process.h"

#include <gtest/gtest.h>

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The application in an installed layout of its own: <root>/bin/parvel-desktop-dev beside a
// private copy of the stand-in runtime in <root>/resources.
struct InstalledCopy {
    ScratchDir root;
    // root is declared first, so it is built first; RuntimeCopy needs root.path() to exist before
    // it is constructed.
    RuntimeCopy runtime { root.path() };

    InstalledCopy()
    {
        std::filesystem::create_directories(root / "bin");
        std::filesystem::copy_file(
            std::filesystem::path(PARVEL_STAGE_DIR) / "bin/parvel-desktop-dev", root / "bin/parvel-desktop-dev");
        std::filesystem::create_directories(root / "tmp");
    }

    // Runs the check without a display, with the temporary folder inside the copy.
    support::RunOutput check(std::vector<std::string> extra_arguments = {})
    {
        support::SpawnOptions options;
        options.argv = { (root / "bin/parvel-desktop-dev").string() };
        for (auto& argument : extra_arguments)
            options.argv.push_back(std::move(argument));
        // Temporary files therefore land in root/tmp, which is the folder
        // temporary_folder_is_empty inspects after the run.
        options.environment.set("TMPDIR", (root / "tmp").string());
        // With both display variables gone, the check cannot reach a graphical session, so it must
        // succeed or fail without one.
        options.environment.remove("DISPLAY");
        options.environment.remove("WAYLAND_DISPLAY");
        // The child gets at most 60 seconds to finish before run_to_completion reports an error.
        auto ran = support::run_to_completion(std::move(options), std::nullopt, 60s);
        if (ran.is_error())
            ADD_FAILURE() << ran.error().detail;
        // When the spawn fails, the test is marked failed and an empty RunOutput is returned, so
        // the caller's expectations fail instead of reading a missing value.
        return ran.is_error() ? support::RunOutput {} : ran.release_value();
    }

    bool temporary_folder_is_empty() const { return std::filesystem::is_empty(root / "tmp"); }
};

}

TEST(CheckStandalone, PrintsTheSuccessLineWithoutADisplay)
{
    InstalledCopy installed;
    auto output = installed.check({ "--check-standalone" });
    EXPECT_EQ(output.status.code, 0) << output.err;
    EXPECT_EQ(
        output.out, "{\"standalone\":true,\"freshProfile\":true,\"login\":true,\"ui\":true,\"inferenceSent\":false}\n");
    EXPECT_EQ(output.err, "");
    EXPECT_TRUE(installed.temporary_folder_is_empty());
    // The runtime copy records exactly one "start" event for this run.
    EXPECT_EQ(installed.runtime.events_now("start").size(), 1u);

    // The argument counts anywhere in the list.
    auto later = installed.check({ "--verbose", "--check-standalone" });
    EXPECT_EQ(later.status.code, 0) << later.err;
}

TEST(CheckStandalone, FailsWithEachFaultOfTheRuntime)
{
    // Builds a control document that replaces the reply of one server route. For example,
    // route("GET /api/instance", r) gives {"server":{"routes":{"GET /api/instance":r}}}.
    auto route = [](std::string const& key, json reply) {
        return json { { "server", { { "routes", { { key, std::move(reply) } } } } } };
    };
    struct Case {
        char const* name;
        json control;
        std::string expected;
    };
    Case const cases[] = {
        { "inference sent",
            { { "model-capabilities",
                { { "reply", { { "native_tools_client", true }, { "inference_sent", true } } } } } },
            std::string(backend::texts::model_client_check_failed) },
        { "server exits", { { "server", { { "exit_code", 5 } } } }, backend::texts::backend_exited("退出码 5") },
        { "other version", route("GET /api/instance", { { "merge", { { "version", "9.9.9" } } } }),
            std::string(backend::texts::version_mismatch) },
        { "account open without key",
            route("GET /api/app/me",
                { { "status", 200 },
                    { "body",
                        { { "desktopSetup", { { "step", "purpose" } } },
                            { "user", { { "name", "Standalone installer fixture" }, { "email", "" } } } } } }),
            std::string(backend::texts::acceptance_failed) },
        { "hand-over not redirected", route("GET /api/auth/handover/*", { { "status", 200 }, { "text", "" } }),
            std::string(backend::texts::handover_failed) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh copy, so one case's control document and temporary files cannot
        // affect the next.
        InstalledCopy installed;
        installed.runtime.set_control(c.control);
        auto output = installed.check({ "--check-standalone" });
        EXPECT_EQ(output.status.code, 1);
        EXPECT_EQ(output.out, "");
        // A diagnostics line may come first; the verdict is the last line.
        EXPECT_TRUE(output.err.ends_with("安装验收失败：" + c.expected + "\n")) << output.err;
        EXPECT_TRUE(installed.temporary_folder_is_empty());
    }
}
