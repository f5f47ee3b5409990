/*
 * Tests the stable update check from the gate to the dialogs. The gate admits one version
 * operation at a time and frees itself when its holder is destroyed. run_check_phase tries the
 * configured endpoints in order until one answers, and turns the manifest into a Release, NoUpdate
 * or CheckFailed. run_task shows a dialog only for a check the user asked for, and https_get
 * refuses oversize bodies, plain http and servers it does not trust. Each test reads the fixture
 * server's request log to see which paths were asked and in what order, and the headless
 * platform's dialog log to see what the user saw.
 */
#include "stable_update/texts.h"
#include "stable_update/update_fixture.h"
#include "stable_update/update_http.h"

#include <gmock/gmock.h>

using namespace stable_update;
using namespace update_fixtures;
using ::testing::ElementsAre;

namespace {

// Copies of the shared texts as std::string, so table cases and EXPECT_EQ can compare against them
// directly.
std::string const up_to_date(texts::up_to_date);
std::string const check_failed(texts::check_failed);

}

TEST_F(UpdateFixture, GateAdmitsOneOperationAtATime)
{
    // The holder from a successful acquire keeps the gate's busy flag set for as long as it lives,
    // so the second attempt must fail.
    auto first = try_acquire_update_gate(gate);
    ASSERT_FALSE(first.is_error());
    auto second = try_acquire_update_gate(gate);
    ASSERT_TRUE(second.is_error());
    EXPECT_EQ(second.error().user_text, "另一个版本操作正在进行，请稍后重试。");

    // A check asked for while the gate is held does nothing at all: no request, no dialog.
    server.set("/latest.json", { .status = 204 });
    // With the gate held, spawn_update_check must return without running anything, so the 204
    // reply set above is never fetched even after pump gives queued work a chance to run.
    spawn_update_check(gate, services(), true);
    platform.pump();
    EXPECT_TRUE(gate.busy->load());
    EXPECT_EQ(server.requests().size(), 0u);
    EXPECT_TRUE(platform.dialogs().empty());

    {
        // Moving the holder out into a scope that ends releases the gate, which shows that the
        // holder's destruction is what clears busy.
        auto holder = first.release_value();
    }
    EXPECT_FALSE(gate.busy->load());
    {
        // Unwinding lets go as well.
        auto again = try_acquire_update_gate(gate);
        ASSERT_FALSE(again.is_error());
        EXPECT_TRUE(gate.busy->load());
    }
    EXPECT_FALSE(gate.busy->load());
}

TEST_F(UpdateFixture, StableCheckTable)
{
    // Every case ends before the download, so the signature only needs to be valid base64 text and
    // is not checked here.
    auto signature = base64("not needed before the download");
    struct Case {
        char const* name;
        std::vector<std::pair<std::string, test_https::Reply>> replies;
        std::vector<std::string> endpoints;
        std::string outcome; // "release <version>", "none", or a failure text
        std::vector<std::string> asked; // paths that reached the server, in order
    };
    // Builds a 200 reply whose manifest names version; per_platform false puts url and signature
    // at the top level instead of under platforms.
    auto release_of = [&](std::string version, bool per_platform = true) {
        return test_https::Reply { .status = 200,
            .body = manifest(version, server.url("/pkg.tar.gz"), signature, per_platform) };
    };
    // The running version is 0.3.20, so only 0.3.21 and 1.0.0 count as newer, while equal, older
    // and a pre-release of 0.3.20 all give none. A 204 ends the search at once, so /b.json is
    // never asked, whereas a 500 or 503 moves on to the next endpoint. The templated case expects
    // current_version, target, arch and bundle_type to be filled in, with bundle_type becoming
    // tar.gz.
    Case const cases[] = {
        { "first endpoint failing, the second used",
            { { "/a.json", { .status = 500 } }, { "/b.json", release_of("0.3.21") } }, { "/a.json", "/b.json" },
            "release 0.3.21", { "/a.json", "/b.json" } },
        { "204 means no update", { { "/a.json", { .status = 204 } }, { "/b.json", release_of("0.3.21") } },
            { "/a.json", "/b.json" }, "none", { "/a.json" } },
        { "both failing", { { "/a.json", { .status = 503 } } }, { "/a.json", "/missing.json" }, check_failed,
            { "/a.json", "/missing.json" } },
        { "same version", { { "/a.json", release_of("0.3.20") } }, { "/a.json" }, "none", { "/a.json" } },
        { "older version", { { "/a.json", release_of("0.2.99") } }, { "/a.json" }, "none", { "/a.json" } },
        { "pre-release of the running version", { { "/a.json", release_of("0.3.20-rc.1") } }, { "/a.json" }, "none",
            { "/a.json" } },
        { "top-level url and signature", { { "/a.json", release_of("1.0.0", false) } }, { "/a.json" }, "release 1.0.0",
            { "/a.json" } },
        { "http package URL",
            { { "/a.json",
                { .status = 200, .body = manifest("0.3.21", "http://127.0.0.1:1/pkg.tar.gz", signature) } } },
            { "/a.json" }, std::string(texts::package_url_invalid), { "/a.json" } },
        { "HTTPS in capitals",
            { { "/a.json",
                { .status = 200, .body = manifest("0.3.21", "HTTPS://127.0.0.1:1/pkg.tar.gz", signature) } } },
            { "/a.json" }, std::string(texts::package_url_invalid), { "/a.json" } },
        { "manifest not JSON", { { "/a.json", { .status = 200, .body = "{" } } }, { "/a.json" }, check_failed,
            { "/a.json" } },
        { "no entry for this platform",
            { { "/a.json",
                { .status = 200,
                    .body
                    = R"({"version":"0.3.21","platforms":{"darwin-aarch64":{"url":"https://x/y","signature":"s"}}})" } } },
            { "/a.json" }, check_failed, { "/a.json" } },
        { "templated endpoint",
            { { "/0.3.20/" + build_target() + "/" + std::string(build_arch()) + "/tar.gz.json", { .status = 204 } } },
            { "/{{current_version}}/{{target}}/{{arch}}/{{bundle_type}}.json" }, "none",
            { "/0.3.20/" + build_target() + "/" + std::string(build_arch()) + "/tar.gz.json" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto const& [path, reply] : c.replies)
            server.set(path, reply);
        // Only the requests made during this case are compared, counted from the log's size before
        // the case runs.
        auto before = server.requests().size();
        auto outcome = run_check_phase(services(c.endpoints), true);
        std::string seen;
        // The outcome variant is flattened to one string so each case's expectation fits the
        // single outcome column.
        if (auto* release = std::get_if<Release>(&outcome))
            seen = "release " + release->version;
        else if (std::holds_alternative<NoUpdate>(outcome))
            seen = "none";
        else
            seen = std::get<CheckFailed>(outcome).text;
        EXPECT_EQ(seen, c.outcome);
        std::vector<std::string> asked;
        auto requests = server.requests();
        for (auto i = before; i < requests.size(); ++i)
            asked.push_back(requests[i].path);
        EXPECT_EQ(asked, c.asked);
        // Resetting every path this case served to 404 means a later case that lists the same path
        // cannot receive this case's reply.
        for (auto const& [path, reply] : c.replies)
            server.set(path, { .status = 404 });
    }
}

// What the user sees of each ending, and that the gate is free after each.
TEST_F(UpdateFixture, TaskShowsOnlyWhatTheUserAskedFor)
{
    struct Case {
        char const* name;
        test_https::Reply reply;
        bool user_initiated;
        std::vector<std::string> dialogs;
    };
    // Its package URL is plain http, which the check rejects with package_url_invalid before any
    // download.
    std::string const http_manifest = manifest("0.3.21", "http://127.0.0.1:1/pkg.tar.gz", "c2ln");
    // Dialogs appear only for checks the user asked for; start-up checks that find nothing or fail
    // stay silent.
    Case const cases[] = {
        { "no update, asked", { .status = 204 }, true, { up_to_date } },
        { "no update, at start-up", { .status = 204 }, false, {} },
        { "failure, asked", { .status = 500 }, true, { check_failed } },
        { "failure, at start-up", { .status = 500 }, false, {} },
        { "http package URL, asked", { .status = 200, .body = http_manifest }, true,
            { std::string(texts::package_url_invalid) } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        server.set("/latest.json", c.reply);
        // The dialog log's length before the run, so that only this case's new dialogs are
        // compared.
        auto before = platform.dialogs().size();
        run_task(services(), c.user_initiated);
        // Whatever the ending, the gate must be free once run_task returns.
        EXPECT_FALSE(gate.busy->load());
        auto texts = dialog_texts();
        EXPECT_EQ(
            std::vector<std::string>(texts.begin() + static_cast<std::ptrdiff_t>(before), texts.end()), c.dialogs);
    }
    // No case reaches the download: the http manifest is refused before the package is fetched.
    EXPECT_EQ(server.count("/pkg.tar.gz"), 0u);
    // Each dialog from these endings must be an info message with the update title; a confirm
    // dialog here would make std::get throw.
    for (auto const& record : platform.dialogs()) {
        auto const& message = std::get<platform::MessageDialog>(record.dialog);
        EXPECT_EQ(message.title, "Parvel 更新");
        EXPECT_EQ(message.kind, platform::MessageKind::Info);
    }
}

TEST_F(UpdateFixture, ClientRefusesOversizeBodiesAndPlainHttp)
{
    // With body_limit 1000, the three bodies are one byte over, exactly at the limit, and one byte
    // over without an announced length.
    HttpSettings settings { .ca_file = server.ca_file(), .body_limit = 1000 };
    server.set("/announced", { .status = 200, .body = std::string(1001, 'x') });
    server.set("/exact", { .status = 200, .body = std::string(1000, 'x') });
    server.set("/unannounced", { .status = 200, .body = std::string(1001, 'x'), .announce_length = false });
    std::uint64_t reported = 0;
    auto announced = https_get({ .url = server.url("/announced") }, settings,
        { .on_response = {}, .on_chunk = [&](std::uint64_t n) { reported = n; } });
    ASSERT_TRUE(announced.is_error());
    EXPECT_EQ(announced.error().code, ErrorCode::Refused);
    EXPECT_EQ(reported, 0u) << "refused on the announced length, before any byte";
    EXPECT_EQ(https_get({ .url = server.url("/exact") }, settings).value().body.size(), 1000u);
    auto unannounced = https_get({ .url = server.url("/unannounced") }, settings);
    ASSERT_TRUE(unannounced.is_error());
    EXPECT_EQ(unannounced.error().code, ErrorCode::Refused);
    // Same server and path over plain http, refused by its scheme, so no request reaches the
    // server.
    auto plain = https_get({ .url = "http://127.0.0.1:" + std::to_string(server.port()) + "/exact" }, settings);
    ASSERT_TRUE(plain.is_error());
    EXPECT_EQ(plain.error().code, ErrorCode::Refused);
    // Without the test's authority the server is not trusted.
    EXPECT_TRUE(https_get({ .url = server.url("/exact") }, HttpSettings {}).is_error());
    // One hit only: the successful /exact request. The plain http attempt and the one without the
    // test authority never reached the server.
    EXPECT_EQ(server.count("/exact"), 1u);
}
