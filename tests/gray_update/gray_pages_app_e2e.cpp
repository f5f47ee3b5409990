// The application under the production identifier on the real GTK platform, on the test
// command's virtual screen: the enrollment window enrolls this computer with a code from the
// stand-in rollout service and opens the version manager, whose page checks, leaves the canary
// channel and then shows the machine code.
#include "backend/scripted_server.h"
#include "connector/memory_secret_store.h"
#include "gray_update/rollout_fixture.h"
#include "main/gray_wiring.h"
#include "main/gtk_app.h"
#include "support/test_files.h"
#include "support/url_decode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

namespace {

using namespace test_gtk;

// The user at the enrollment window: name and code typed, the form sent, then the version
// manager asked for.
std::string const enroll_script = R"JS((async () => {
  if (window.__driven) return;
  window.__driven = true;
  const $ = (id) => document.getElementById(id);
  // The script may come while the document is still being read: an element not there yet
  // is a condition not met yet.
  const until = async (check) => {
    for (let i = 0; i < 400; i++) {
      try {
        if (check()) return;
      } catch {}
      await new Promise((done) => setTimeout(done, 50));
    }
    throw new Error("the page did not get there");
  };
  await until(() => !$("enrollment-form").hidden);
  $("device-name").value = " 书房的电脑 ";
  $("enrollment-code").value = "AbCdEfGhIj0123456789";
  $("enrollment-form").requestSubmit();
  await until(() => !$("open-versions").hidden);
  $("open-versions").click();
})();)JS";

// The user at the version manager: check, leave through the dialog, then copy the machine code;
// what the page showed is sent to `report`.
std::string versions_script(std::string const& report)
{
    // The report URL goes into the script as a JSON string literal, so quotes in it cannot break
    // the code. The test evaluates the script again on every round of its wait, and the __driven
    // flag makes only the first run in a document act. What the page showed leaves as a
    // percent-encoded query on a no-cors fetch whose reply is never read.
    return R"JS((async () => {
  if (window.__driven) return;
  window.__driven = true;
  const $ = (id) => document.getElementById(id);
  const seen = {};
  // The script may come while the document is still being read: an element not there yet
  // is a condition not met yet.
  const until = async (check) => {
    for (let i = 0; i < 400; i++) {
      try {
        if (check()) return;
      } catch {}
      await new Promise((done) => setTimeout(done, 50));
    }
    throw new Error("the page did not get there");
  };
  try {
    await until(() => $("gray-check"));
    await until(() => $("current-version").textContent !== "Parvel");
    seen.version = $("current-version").textContent;
    $("gray-check").click();
    await until(() => !$("gray-checked").hidden);
    seen.check = $("gray-status").textContent;
    $("gray-leave").click();
    await until(() => $("gray-leave-dialog").open);
    $("gray-leave-dialog").querySelector('button[value="leave"]').click();
    await until(() => !$("private-version-controls").firstChild && !$("machine-code-controls").hidden);
    $("copy-machine-code").click();
    await until(() => !$("machine-code-value").hidden);
    seen.code = $("machine-code-value").value;
    seen.codeStatus = $("machine-code-status").textContent;
  } catch (error) {
    seen.error = String(error);
  }
  fetch()JS"
        + Json(report).dump() + R"JS( + "?" + encodeURIComponent(JSON.stringify(seen)), { mode: "no-cors" });
})();)JS";
}

}

TEST(GrayPagesApp, EnrollCheckLeaveAndMachineCode)
{
    // The GTK platform opens real windows, so an X display is needed.
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "no display: run under xvfb-run";
    TempFolder folder;
    StandInRollout rollout(std::string(gray_update::rollout_host()), folder.path());
    std::string const token(40, 'E');
    // Enrollment needs no bearer, and every other path demands the token handed out there. /check
    // reports up_to_date, the status the page's check step is expected to show.
    rollout.set_script([token](StandInRollout::Request const& request) {
        using R = StandInRollout;
        if (request.path.ends_with("/enroll"))
            return R::Reply { R::http(201, {}, R"({"token":")" + token + R"("})") };
        if (request.header("authorization") != "Bearer " + token)
            return R::Reply { R::http(401) };
        if (request.path.ends_with("/check"))
            return R::Reply { R::http(204, { "x-parvel-rollout-status: up_to_date" }) };
        if (request.path.ends_with("/leave"))
            return R::Reply { R::http(204) };
        return R::Reply { R::http(404) };
    });
    // Receives the page's report fetch and answers 204.
    auto report = ScriptedServer::replying("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    auto const report_url = "http://127.0.0.1:" + std::to_string(report.port()) + "/report";

    GtkApp app({
        .application_id = "com.lumaq.parvel.graypagestest",
        .context = { .identifier = "com.lumaq.parvel" },
        .persistent_web_data = true,
        // The desktop's keychain stays out of it; the rollout service is the stand-in.
        .gray_hooks =
            [&rollout](gray_update::GrayCommandHooks& hooks) {
                hooks.environment.keychain = std::make_shared<MemorySecretStore>();
                hooks.environment.rollout.extra_ca_file = rollout.ca_file();
                hooks.environment.rollout.connect_to = rollout.connect_to();
            },
    });
    auto& home = app.home;

    // The marker's appearance shows that enrollment finished, and its removal shows that leaving
    // did.
    auto const enrollment = home.config_dir() / "desktop-rollout" / "enrollment";
    struct Outcome {
        bool enrollment_opened = false;
        bool enrolled = false;
        bool versions_opened = false;
        bool left = false;
    } outcome;
    auto has_window
        = [&](std::string const& label) { return app.on_main([&] { return app.platform->has_window(label); }); };

    EXPECT_EQ(app.run([&] {
        outcome.enrollment_opened = wait_until(
            [&] { return app.on_main([&] { return !app::open_gray_enrollment_window(*app.handle).is_error(); }); },
            30s);
        // Each round sends enroll_script again until the marker appears. Evaluation errors are
        // discarded, and the next round simply tries again.
        outcome.enrolled = wait_until([&] {
            app.on_main([&] { return app.platform->evaluate_script("gray-enrollment", enroll_script).is_error(); });
            return std::filesystem::exists(enrollment);
        });
        outcome.versions_opened = wait_until([&] { return has_window("versions"); }, 30s);
        outcome.left = wait_until([&] {
            app.on_main(
                [&] { return app.platform->evaluate_script("versions", versions_script(report_url)).is_error(); });
            // Leaving counts as done once the marker is gone and the service has seen at least
            // three requests: enroll, check and leave.
            return !std::filesystem::exists(enrollment) && rollout.request_count() >= 3;
        });
        (void)report.request();
    }),
        0);

    EXPECT_TRUE(outcome.enrollment_opened);
    EXPECT_TRUE(outcome.enrolled) << "the enrollment page did not enroll";
    EXPECT_TRUE(outcome.versions_opened) << "the enrollment page did not open the version manager";
    EXPECT_TRUE(outcome.left) << "the version manager did not leave";

    auto requests = rollout.requests();
    ASSERT_GE(requests.size(), 3u);
    // The requests come in the order enroll, check, leave.
    EXPECT_TRUE(requests[0].path.ends_with("/enroll"));
    auto sent = Json::parse(requests[0].body);
    EXPECT_EQ(sent["code"], "AbCdEfGhIj0123456789");
    // The name was typed with spaces around it and is sent trimmed.
    EXPECT_EQ(sent["name"], "书房的电脑");
    EXPECT_TRUE(requests[1].path.ends_with("/check"));
    EXPECT_TRUE(requests[2].path.ends_with("/leave"));

    auto raw = report.request();
    auto query = raw.find("/report?");
    ASSERT_NE(query, std::string::npos) << raw;
    // Skips the 8 characters of "/report?" and takes the query up to the space before the HTTP
    // version in the request line. Parsing without exceptions yields a discarded value on bad
    // input, which the is_object check catches.
    auto seen
        = Json::parse(support::percent_decode(raw.substr(query + 8, raw.find(' ', query) - query - 8)), nullptr, false);
    ASSERT_TRUE(seen.is_object()) << raw;
    EXPECT_FALSE(seen.contains("error")) << seen.dump();
    // The page shows the app's name followed by its version text.
    EXPECT_EQ(seen.value("version", ""), "Parvel " + app.context.version_text());
    // The status text the page shows for up_to_date.
    EXPECT_EQ(seen.value("check", ""), "此电脑已达到管理员分配的版本。");
    // After leaving, the page shows a machine code of "linux-" plus 64 lower-case hex digits.
    EXPECT_TRUE(std::regex_match(seen.value("code", ""), std::regex("^linux-[0-9a-f]{64}$"))) << seen.dump();
    EXPECT_TRUE(home.violations().empty());
}
