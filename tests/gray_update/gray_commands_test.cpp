/*
 * Drives the canary update commands end to end through the real command dispatcher, as a version
 * window or the enrollment page would call them. The fixture builds `GrayCommandHooks` from test
 * counters, a shared update gate and a headless platform, then registers the gray update bodies
 * into a command table. `call` invokes a command from a given window label and page, and pumps the
 * platform until the reply arrives. Background tasks run on `jthread`s that the destructor joins,
 * because they reach back into the fixture. The tests pin the order of checks: window guard, then
 * gate, then input, then service. They also pin what each outcome answers to the page, what is
 * reported to the rollout service, and what stays stored.
 */
#include "commands/dispatcher.h"
#include "commands/test_bodies.h"
#include "commands/test_calls.h"
#include "gray_update/gray_commands.h"
#include "gray_update/gray_fixture.h"
#include "gray_update/texts.h"
#include "platform/app_url.h"
#include "platform/headless/headless_platform.h"
#include "stable_update/update_fixtures.h"

#include <fstream>
#include <regex>
#include <thread>

using namespace gray_update;
using Json = nlohmann::json;

namespace {

// Filled from the reply callback, which may run on a worker thread; `done` records whether a reply
// came in time.
struct Answer {
    bool done = false;
    bool is_error = false;
    Json value;
};

}

// The canary commands behind the command table, as the version windows call them; the
// installation they may start runs on the headless platform with a real package and key.
class GrayCommands : public GrayFixture {
protected:
    // The install root holds version 0.3.20, and the manifest offers 0.3.21, so every check that
    // gets a release has a newer one to install.
    GrayCommands()
        : key(update_fixtures::make_key(make_folder("keys"), "release"))
        , root(folder.path() / "install" / "parvel-desktop")
    {
        update_fixtures::write_file(root / "bin" / "parvel-desktop-dev", "#!/bin/sh\necho 0.3.20\n", 0755);
        update_fixtures::write_file(root / "resources" / "version.txt", "0.3.20");
        updater_section = { { "endpoints", { "https://updates.example.net/latest.json" } },
            { "pubkey", key.public_base64 }, { "requireSignedVersion", true } };
        // Only confirmation dialogs are answered, and only with the current `confirm` flag; tests
        // set it to false to decline the release.
        platform.set_dialog_answerer(
            [this](auto const& record) -> std::optional<platform::HeadlessPlatform::DialogAnswer> {
                return platform::HeadlessPlatform::DialogAnswer { .confirmed
                    = std::holds_alternative<platform::ConfirmDialog>(record.dialog) && confirm };
            });
        manifest_document = { { "version", "0.3.21" },
            { "platforms",
                { { std::string(platform_name()), { { "url", release_url("0.3.21") }, { "signature", "c2ln" } } } } } };
    }

    // Workers capture `this`; joining them before the members go away keeps a late task from
    // touching a destroyed fixture.
    ~GrayCommands() override
    {
        for (auto& worker : workers)
            worker.join();
    }

    std::filesystem::path make_folder(std::string const& name)
    {
        std::filesystem::create_directories(folder.path() / name);
        return folder.path() / name;
    }

    // Rebuilds hooks and dispatcher; `production` selects the environment, and false gives the
    // unsupported path tested below.
    void build(bool production = true)
    {
        hooks = std::make_unique<GrayCommandHooks>(GrayCommandHooks {
            .environment = environment(production),
            .take_gate =
                [this] {
                    // Counts every attempt, successful or not, so tests can prove a command was
                    // refused before it reached the gate.
                    ++gate_takes;
                    return stable_update::try_acquire_update_gate(gate);
                },
            .open_versions_window = [this]() -> Result<void> {
                ++versions_opened;
                return {};
            },
            .update_services =
                [this] {
                    // Timings of one millisecond keep the install's waits short; a restart only
                    // counts, so the test process keeps running.
                    return stable_update::UpdateServices {
                        .platform = &platform,
                        .current_version_text = "0.3.20",
                        .current_version = support::semver::parse("0.3.20").value(),
                        .updater_section = updater_section,
                        .install_root = root,
                        .stop_children = [] {},
                        .restart = [this](std::filesystem::path const&) { ++restarts; },
                        .timings
                        = { std::chrono::milliseconds(1), std::chrono::milliseconds(1), std::chrono::milliseconds(1) },
                    };
                },
        });
        commands::CommandBodies bodies;
        add_gray_update_commands(bodies, *hooks);
        dispatcher = std::make_unique<commands::Dispatcher>(
            commands::build_command_table(
                commands::testing::with_every_body(std::move(bodies)), platform::is_app_local_url),
            busy, [this](std::string const&, std::function<void()> task) { workers.emplace_back(std::move(task)); });
    }

    // The page defaults from the label: "versions" gets versions.html, any other label gets
    // gray-enrollment.html. Tests pass a page only to try a mismatched one.
    Answer call(std::string const& name, Json args = Json::object(), std::string const& label = "versions",
        std::string page = {})
    {
        if (!dispatcher)
            build();
        if (page.empty())
            page = label == "versions" ? "versions.html" : "gray-enrollment.html";
        // Shared pointers keep the answer and the flag alive even if the reply comes after this
        // call has given up waiting.
        auto answer = std::make_shared<Answer>();
        auto done = std::make_shared<std::atomic<bool>>(false);
        auto command = commands::testing::call_answering_to(
            name, std::move(args), { label, platform::app_page_url(page) }, [answer, done](platform::Answer reply) {
                answer->is_error = !reply.ok;
                answer->value = std::move(reply.value);
                done->store(true);
            });
        EXPECT_TRUE(dispatcher->invoke(command));
        // Pumping, not sleeping, is needed because dialogs and replies are delivered through the
        // platform's loop; after 30 s the test fails and `done` stays false.
        EXPECT_TRUE(platform.pump_until([&] { return done->load(); }, std::chrono::seconds(30))) << name;
        answer->done = done->load();
        return *answer;
    }

    Json enroll_input(std::string code, std::string name = "书房的电脑")
    {
        return { { "input", { { "code", code }, { "name", name } } } };
    }

    // Assumes the fixture's keychain is a `MemorySecretStore`; the failure switches and the prompt
    // log used below exist only there.
    MemorySecretStore& memory() { return static_cast<MemorySecretStore&>(*keychain); }

    // Builds a real package and signs it with a text naming `signed_version`. Passing another
    // version yields a signature that must fail verification for 0.3.21.
    void serve_signed_package(std::string const& signed_version = "0.3.21")
    {
        package_bytes = update_fixtures::make_package(update_fixtures::good_tree("parvel-0.3.21", "0.3.21"));
        update_fixtures::write_file(folder.path() / "pkg.tar.gz", package_bytes);
        manifest_document["platforms"][std::string(platform_name())]["signature"] = update_fixtures::sign(
            key, folder.path() / "pkg.tar.gz", "timestamp:1700000000\tversion:" + signed_version);
    }

    update_fixtures::TestKey key;
    std::filesystem::path root;
    platform::HeadlessPlatform platform;
    stable_update::UpdateGate gate;
    commands::BusyFlags busy;
    std::unique_ptr<GrayCommandHooks> hooks;
    std::unique_ptr<commands::Dispatcher> dispatcher;
    std::vector<std::jthread> workers;
    std::atomic<int> gate_takes { 0 };
    std::atomic<int> versions_opened { 0 };
    std::atomic<int> restarts { 0 };
    bool confirm = true;
};

// The exact error texts expected from the window guard and from a busy gate.
std::string const refused_window = "此窗口无法执行该操作。";
std::string const gate_busy = "另一个版本操作正在进行，请稍后重试。";

TEST_F(GrayCommands, WindowGuardRefusesBeforeTheGate)
{
    struct Case {
        char const* command;
        std::string label;
        std::string page;
        Json expected;
    };
    // Each row comes from the wrong label, or from the right label on another page. A query or
    // fragment on the right page is refused as well. Enrollment answers the code "unavailable"
    // instead of the text.
    Case const cases[] = {
        { "gray_update_check", "versions", "versions.html?x=1", refused_window },
        { "gray_update_check", "gray-enrollment", "gray-enrollment.html", refused_window },
        { "gray_update_leave", "versions", "versions.html#top", refused_window },
        { "gray_update_machine_code", "versions", "gray-enrollment.html", refused_window },
        { "gray_update_enroll", "versions", "versions.html", "unavailable" },
        { "gray_update_open_versions", "versions", "versions.html", refused_window },
        { "gray_update_status", "versions", "gray-enrollment.html", refused_window },
        { "gray_update_status", "gray-enrollment", "versions.html", refused_window },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " from " + c.label + " " + c.page);
        auto args
            = std::string(c.command) == "gray_update_enroll" ? enroll_input("abcdefghij0123456789") : Json::object();
        auto answer = call(c.command, args, c.label, c.page);
        EXPECT_TRUE(answer.is_error);
        EXPECT_EQ(answer.value, c.expected);
    }
    // Zero gate attempts and zero requests show the guard decides before the gate and the service
    // are touched.
    EXPECT_EQ(gate_takes, 0);
    EXPECT_EQ(service.request_count(), 0u);
}

TEST_F(GrayCommands, BusyGateRefusesEveryVersionOperation)
{
    store(enrollment_secret, enrollment_token);
    valid_tokens[enrollment_token] = "up_to_date";
    // Holding the gate here makes every gated command see an operation already running.
    auto held = stable_update::try_acquire_update_gate(gate);
    ASSERT_FALSE(held.is_error());
    for (auto const* command : { "gray_update_check", "gray_update_leave", "gray_update_machine_code" }) {
        SCOPED_TRACE(command);
        auto answer = call(command);
        EXPECT_TRUE(answer.is_error);
        EXPECT_EQ(answer.value, gate_busy);
    }
    EXPECT_EQ(call("gray_update_enroll", enroll_input("abcdefghij0123456789"), "gray-enrollment").value, "busy");
    // The running operation keeps its gate; the status and the version manager never wait for it.
    EXPECT_TRUE(gate.busy->load());
    EXPECT_FALSE(call("gray_update_status").is_error);
    EXPECT_FALSE(call("gray_update_open_versions", Json::object(), "gray-enrollment").is_error);
    EXPECT_EQ(service.request_count(), 0u);
}

TEST_F(GrayCommands, OutsideTheProductionIdentifier)
{
    build(false);
    auto status = call("gray_update_status");
    // Outside production the status still answers, but without a platform field and with supported
    // false.
    EXPECT_EQ(status.value, (Json { { "supported", false }, { "enrolled", false }, { "version", "0.3.20" } }));
    EXPECT_EQ(call("gray_update_enroll", enroll_input("abcdefghij0123456789"), "gray-enrollment").value, "unavailable");
    for (auto const* command : { "gray_update_check", "gray_update_leave", "gray_update_machine_code" })
        EXPECT_EQ(call(command).value, std::string(texts::not_supported)) << command;
    EXPECT_EQ(
        call("gray_update_open_versions", Json::object(), "gray-enrollment").value, std::string(texts::not_enrolled));
    // None of these refusals take the gate.
    EXPECT_EQ(gate_takes, 0);
}

TEST_F(GrayCommands, CheckAnswersTheServiceStatus)
{
    // Without an enrollment nothing is asked.
    auto none = call("gray_update_check");
    // Without an enrollment the check answers a status value, not an error, and sends nothing.
    EXPECT_EQ(none.value, "enrollment_invalid");
    EXPECT_EQ(service.request_count(), 0u);

    store(enrollment_secret, enrollment_token);
    struct Case {
        std::string answer; // empty: 401
        bool error;
        Json expected;
    };
    // A 401 is a normal "enrollment_invalid" answer. An unknown service status is folded into
    // "no_update". Only a failed request, below, is an error.
    Case const cases[] = {
        { "up_to_date", false, "up_to_date" },
        { "awaiting_assignment", false, "awaiting_assignment" },
        { "no-such-status", false, "no_update" },
        { "", false, "enrollment_invalid" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.answer);
        valid_tokens.clear();
        if (!c.answer.empty())
            valid_tokens[enrollment_token] = c.answer;
        auto answer = call("gray_update_check");
        EXPECT_EQ(answer.is_error, c.error);
        EXPECT_EQ(answer.value, c.expected);
        // The gate is released after every outcome, so a later operation is never refused as busy.
        EXPECT_FALSE(gate.busy->load());
    }
    service.set_script(
        [](StandInRollout::Request const&) { return StandInRollout::Reply { StandInRollout::http(500) }; });
    auto failed = call("gray_update_check");
    EXPECT_TRUE(failed.is_error);
    EXPECT_EQ(failed.value, std::string(texts::eligibility_failed));
    EXPECT_FALSE(gate.busy->load());
}

TEST_F(GrayCommands, DecliningReportsOnce)
{
    store(enrollment_secret, enrollment_token);
    valid_tokens[enrollment_token] = "manifest";
    confirm = false;
    auto answer = call("gray_update_check");
    EXPECT_FALSE(answer.is_error);
    EXPECT_EQ(answer.value, "declined");
    EXPECT_EQ(reports(), std::vector<std::string> { "declined" });
    // Exactly one dialog, the confirmation; declining shows nothing more and reports once.
    EXPECT_EQ(platform.dialogs().size(), 1u);
    EXPECT_FALSE(gate.busy->load());
}

// Quitting while the release's confirmation is open: the exit ends the dialog, which is nobody's
// "later", so the rollout service hears nothing of it and the page is not told "declined".
TEST_F(GrayCommands, AnExitDuringTheConfirmationReportsNothing)
{
    store(enrollment_secret, enrollment_token);
    valid_tokens[enrollment_token] = "manifest";
    serve_signed_package();
    build();
    // The person does not answer; the application quits while the dialog is shown.
    platform.set_dialog_answerer([this](auto const&) -> std::optional<platform::HeadlessPlatform::DialogAnswer> {
        platform.exit(0);
        return std::nullopt;
    });
    auto answer = std::make_shared<Answer>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The command is started from the ready handler, so the dialog is shown inside the running
    // loop that the exit then ends.
    platform.set_ready_handler([&] {
        auto command = commands::testing::call_answering_to("gray_update_check", Json::object(),
            { "versions", platform::app_page_url("versions.html") }, [answer, done](platform::Answer reply) {
                answer->is_error = !reply.ok;
                answer->value = std::move(reply.value);
                done->store(true);
            });
        EXPECT_TRUE(dispatcher->invoke(command));
        return Result<void>();
    });
    EXPECT_EQ(platform.run(), 0);
    // After `run` returns, the check still has to deliver its reply; pumping again waits for it.
    ASSERT_TRUE(platform.pump_until([&] { return done->load(); }, std::chrono::seconds(30)))
        << "the check ends once the exit ended its dialog";
    EXPECT_EQ(platform.dialogs().size(), 1u);
    EXPECT_EQ(reports(), std::vector<std::string> {});
    EXPECT_TRUE(answer->is_error);
    EXPECT_EQ(answer->value, std::string(texts::quitting_before_an_answer)) << "not \"declined\"";
    EXPECT_EQ(restarts, 0);
    // The installed version is unchanged and no restart happened: the exit stopped the install
    // before it began.
    EXPECT_EQ(update_fixtures::read_file(root / "resources" / "version.txt"), "0.3.20");
    EXPECT_FALSE(gate.busy->load());
}

TEST_F(GrayCommands, CanaryPackageIsDownloadedVerifiedAndInstalled)
{
    store(enrollment_secret, enrollment_token);
    valid_tokens[enrollment_token] = "manifest";
    serve_signed_package();
    auto answer = call("gray_update_check");
    EXPECT_FALSE(answer.is_error) << answer.value;
    EXPECT_EQ(answer.value, "installing");
    EXPECT_EQ(reports(), std::vector<std::string> { "installing" });
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(update_fixtures::read_file(root / "resources" / "version.txt"), "0.3.21");
    auto requests = service.requests();
    // The only GET is the package download; the check and the report requests are other methods.
    auto download = std::find_if(requests.begin(), requests.end(), [](auto const& r) { return r.method == "GET"; });
    ASSERT_NE(download, requests.end());
    EXPECT_EQ(download->path, release_path("0.3.21"));
    // The package is fetched with the enrollment token as bearer, the same token that got the
    // release.
    EXPECT_EQ(download->header("authorization"), "Bearer " + enrollment_token);
}

TEST_F(GrayCommands, InstallationFailuresAreAnsweredToThePage)
{
    store(enrollment_secret, enrollment_token);
    valid_tokens[enrollment_token] = "manifest";
    serve_signed_package();
    struct Case {
        char const* name;
        std::function<void()> arrange;
        std::string expected;
        std::vector<std::string> reports;
    };
    Case const cases[] = {
        { "download refused", [this] { package_status = 500; }, std::string(texts::download_failed), { "failed" } },
        { "signed for another version", [this] { serve_signed_package("0.3.22"); }, "灰度更新验签失败，安装已停止。",
            { "failed" } },
        { "paused while verifying", [this] { report_status = 409; }, std::string(texts::release_paused),
            { "installing" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row starts from a correctly signed package and successful download and report
        // statuses, and `arrange` then breaks one thing.
        serve_signed_package();
        package_status = 200;
        report_status = 204;
        c.arrange();
        auto before = reports().size();
        auto dialogs_before = platform.dialogs().size();
        auto answer = call("gray_update_check");
        EXPECT_TRUE(answer.is_error);
        EXPECT_EQ(answer.value, c.expected);
        auto all = reports();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.reports);
        // Only the confirmation: the page shows the failure, not a native dialog.
        EXPECT_EQ(platform.dialogs().size(), dialogs_before + 1);
        EXPECT_FALSE(gate.busy->load());
    }
    EXPECT_EQ(restarts, 0);
    EXPECT_EQ(update_fixtures::read_file(root / "resources" / "version.txt"), "0.3.20");
}

TEST_F(GrayCommands, EnrollmentInputIsCheckedBeforeAnyRequest)
{
    struct Case {
        char const* name;
        std::string code;
        std::string device;
    };
    // The accepted form is a 20-character code without spaces, and a name of at most 64 characters
    // that is not blank and holds no tab or C1 control.
    Case const cases[] = {
        { "space inside the code", "abcdefghij 123456789", "pc" },
        { "19 characters", "abcdefghij012345678", "pc" },
        { "21 characters", "abcdefghij01234567890", "pc" },
        { "name of 65 characters", "abcdefghij0123456789", std::string(65, 'n') },
        { "empty name", "abcdefghij0123456789", "   " },
        { "tab in the name", "abcdefghij0123456789", "my\tpc" },
        { "C1 control in the name", "abcdefghij0123456789", "pc\xc2\x85x" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = call("gray_update_enroll", enroll_input(c.code, c.device), "gray-enrollment");
        EXPECT_TRUE(answer.is_error);
        EXPECT_EQ(answer.value, "invalid_input");
    }
    EXPECT_EQ(service.request_count(), 0u);
    // Arguments of the wrong type are an error too, but are refused before the gate: `gate_takes`
    // counts only the seven table cases.
    EXPECT_TRUE(call("gray_update_enroll", { { "input", { { "code", 1 } } } }, "gray-enrollment").is_error);
    EXPECT_EQ(gate_takes, static_cast<int>(std::size(cases)));
}

TEST_F(GrayCommands, EnrollStoresTheTokenOrWithdrawsIt)
{
    struct Case {
        int status;
        Json expected;
    };
    // How enrollment HTTP statuses map to answers: 401 code_rejected, 422 invalid_input, 429 busy,
    // 500 unavailable. 201 is success.
    for (auto const& c : { Case { 401, "code_rejected" }, Case { 422, "invalid_input" }, Case { 429, "busy" },
             Case { 500, "unavailable" } }) {
        SCOPED_TRACE(c.status);
        enroll_status = c.status;
        EXPECT_EQ(
            call("gray_update_enroll", enroll_input("abcdefghij0123456789"), "gray-enrollment").value, c.expected);
    }
    enroll_status = 201;

    // A keychain that refuses: the service is told to forget the enrollment.
    memory().fail_store = true;
    auto before = service.request_count();
    EXPECT_EQ(
        call("gray_update_enroll", enroll_input("abcdefghij0123456789"), "gray-enrollment").value, "local_credential");
    auto all = paths();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
        (std::vector<std::string> { "/enroll", "/leave" }));
    memory().fail_store = false;

    // Surrounding spaces are trimmed from both fields before sending, but the code's letter case
    // is kept as typed.
    auto enrolled
        = call("gray_update_enroll", enroll_input("  AbCdEfGhIj0123456789 ", " 书房的电脑 "), "gray-enrollment");
    ASSERT_FALSE(enrolled.is_error) << enrolled.value;
    EXPECT_EQ(enrolled.value["enrolled"], true);
    EXPECT_EQ(enrolled.value["platform"], std::string(platform_name()));
    EXPECT_EQ(stored(enrollment_secret), enrollment_token);
    auto sent = Json::parse(service.requests().back().body);
    EXPECT_EQ(sent["code"], "AbCdEfGhIj0123456789");
    EXPECT_EQ(sent["name"], "书房的电脑");

    before = service.request_count();
    // An already enrolled device answers before the input is checked; even an empty code sends no
    // request.
    EXPECT_EQ(call("gray_update_enroll", enroll_input(""), "gray-enrollment").value, "already_enrolled");
    EXPECT_EQ(service.request_count(), before);
    EXPECT_FALSE(gate.busy->load());
}

TEST_F(GrayCommands, LeaveOnlyWhenTheServiceConfirms)
{
    // Leaving while not enrolled answers the state and sends nothing.
    auto state = call("gray_update_leave");
    EXPECT_EQ(state.value["enrolled"], false);
    EXPECT_EQ(service.request_count(), 0u);

    store(enrollment_secret, enrollment_token);
    leave_status = 500;
    auto failed = call("gray_update_leave");
    EXPECT_TRUE(failed.is_error);
    EXPECT_EQ(failed.value, std::string(texts::leave_failed));
    // A failed leave keeps the token, so the device can try again.
    EXPECT_EQ(stored(enrollment_secret), enrollment_token);

    // Both 401 (the service no longer knows the token) and 204 count as having left, and the local
    // token is removed.
    for (int status : { 401, 204 }) {
        SCOPED_TRACE(status);
        store(enrollment_secret, enrollment_token);
        leave_status = status;
        auto left = call("gray_update_leave");
        ASSERT_FALSE(left.is_error) << left.value;
        EXPECT_EQ(left.value["enrolled"], false);
        EXPECT_EQ(left.value["supported"], true);
        EXPECT_FALSE(std::filesystem::exists(marker(enrollment_secret)));
        EXPECT_FALSE(memory().has(
            std::string(connector::credential_service), std::string(32, '0') + ":" + std::string(32, '0')));
    }
    EXPECT_EQ(service.requests().back().header("authorization"), "Bearer " + enrollment_token);
}

TEST_F(GrayCommands, ALeaveTheKeychainRefusesKeepsTheDeviceEnrolled)
{
    store(enrollment_secret, enrollment_token);
    // The service accepts the leave but the token cannot be removed locally; the device stays
    // enrolled and reports the credentials failure.
    memory().fail_remove = true;
    auto refused = call("gray_update_leave");
    EXPECT_TRUE(refused.is_error);
    EXPECT_EQ(refused.value, std::string(texts::credentials_unusable));
    EXPECT_TRUE(std::filesystem::exists(marker(enrollment_secret)));
    EXPECT_EQ(stored(enrollment_secret), enrollment_token);
    EXPECT_EQ(call("gray_update_status").value["enrolled"], true);

    // The service has let the token go already and answers the next leave as one.
    memory().fail_remove = false;
    leave_status = 401;
    auto left = call("gray_update_leave");
    ASSERT_FALSE(left.is_error) << left.value;
    EXPECT_EQ(left.value["enrolled"], false);
    EXPECT_FALSE(std::filesystem::exists(marker(enrollment_secret)));
}

// Each version operation runs because the person clicked in a version window, so the keychain may
// ask them to unlock the keyring for it.
TEST_F(GrayCommands, VersionOperationsMayAskToUnlockTheKeychain)
{
    valid_tokens[enrollment_token] = "up_to_date";
    ASSERT_FALSE(call("gray_update_machine_code").is_error);
    ASSERT_FALSE(call("gray_update_enroll", enroll_input("abcdefghij0123456789"), "gray-enrollment").is_error);
    EXPECT_EQ(call("gray_update_check").value, "up_to_date");
    ASSERT_FALSE(call("gray_update_leave").is_error);
    auto const prompts = memory().prompts();
    // At least five keychain operations ran on behalf of a click, and every one was allowed to
    // prompt.
    EXPECT_GE(prompts.size(), 5u) << "the seed stored, the enrollment stored, read twice and deleted";
    for (auto prompt : prompts)
        EXPECT_EQ(prompt, connector::KeychainPrompt::Allowed);
}

TEST_F(GrayCommands, MachineCodeOnlyWhileNotEnrolled)
{
    auto code = call("gray_update_machine_code");
    ASSERT_FALSE(code.is_error) << code.value;
    // The code is "linux-" followed by 64 lowercase hex digits. The second call returns the same
    // code, so it comes from stored state.
    EXPECT_TRUE(std::regex_match(code.value.get<std::string>(), std::regex("^linux-[0-9a-f]{64}$")));
    EXPECT_EQ(call("gray_update_machine_code").value, code.value);
    EXPECT_FALSE(gate.busy->load());

    store(enrollment_secret, enrollment_token);
    // An enrolled device is refused a machine code.
    EXPECT_EQ(call("gray_update_machine_code").value, std::string(texts::leave_before_machine_code));
}

TEST_F(GrayCommands, StatusAndOpeningTheVersionManager)
{
    auto status = call("gray_update_status", Json::object(), "gray-enrollment");
    EXPECT_EQ(status.value,
        (Json { { "supported", true }, { "enrolled", false }, { "version", "0.3.20" },
            { "platform", std::string(platform_name()) } }));
    EXPECT_EQ(
        call("gray_update_open_versions", Json::object(), "gray-enrollment").value, std::string(texts::not_enrolled));
    EXPECT_EQ(versions_opened, 0);

    store(enrollment_secret, enrollment_token);
    EXPECT_EQ(call("gray_update_status").value["enrolled"], true);
    auto opened = call("gray_update_open_versions", Json::object(), "gray-enrollment");
    EXPECT_FALSE(opened.is_error);
    // Opening the version manager answers null on success, and the hook is called once.
    EXPECT_EQ(opened.value, nullptr);
    EXPECT_EQ(versions_opened, 1);

    // Replacing the marker's folder with a file makes the stored records unreadable, and status
    // reports the credentials failure instead of guessing.
    std::filesystem::remove_all(marker(enrollment_secret).parent_path());
    std::ofstream(marker(enrollment_secret).parent_path()) << "not a folder";
    auto broken = call("gray_update_status");
    EXPECT_TRUE(broken.is_error);
    EXPECT_EQ(broken.value, std::string(texts::credentials_unusable));
}

using GrayCommandsDeathTest = GrayCommands;

// Every hook is part of the application's wiring: building the commands without one stops the
// program at start-up, naming it.
TEST_F(GrayCommandsDeathTest, StartUpStopsNamingTheHookThatIsNotSet)
{
    // The "threadsafe" style re-runs the test in a fresh process, needed because the fixture may
    // have started worker threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    build();
    struct Case {
        char const* name;
        void (*unset)(GrayCommandHooks&);
    };
    Case const cases[] = {
        { "environment.keychain", [](GrayCommandHooks& h) { h.environment.keychain = nullptr; } },
        { "take_gate", [](GrayCommandHooks& h) { h.take_gate = nullptr; } },
        { "open_versions_window", [](GrayCommandHooks& h) { h.open_versions_window = nullptr; } },
        { "update_services", [](GrayCommandHooks& h) { h.update_services = nullptr; } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case works on its own copy of the built hooks and clears exactly one of them.
        auto unset = *hooks;
        c.unset(unset);
        commands::CommandBodies bodies;
        EXPECT_DEATH(add_gray_update_commands(bodies, unset), std::string("the canary hook ") + c.name + " is not set");
    }
}
