/*
 * Starts a packaged runtime as this computer's home, records it as the running home, and then
 * chooses it from the preferences window by both of its loopback names. Each choice must open the
 * live window at a one-use hand-over URL on the home's own port, without spawning a connect
 * worker. The runtime's request log then has to show two POSTs to the hand-over endpoint. Fetching
 * each URL twice shows that the code logs in once and is gone the second time.
 */
#include "backend/backend_start.h"
#include "backend/loopback_client.h"
#include "backend/runtime_command.h"
#include "backend/runtime_copy.h"
#include "shell_fixture.h"

using namespace std::chrono_literals;

// This computer's home, running: choosing it (by any of its loopback names) opens the live window
// logged in through a fresh hand-over that the home itself hands out.
TEST_F(ShellFixture, ChoosingThisComputersRunningHomeLogsInThroughAFreshHandover)
{
    RuntimeCopy runtime(scratch / "app");
    auto key = backend::ensure_owner_key(data_dir() / "owner-key");
    ASSERT_FALSE(key.is_error());
    backend::StartLimits limits;
    limits.poll_interval = 20ms;
    auto started = backend::start_packaged_runtime(runtime.program(), std::nullopt,
        { { data_dir() / "home", runtime.web() }, data_dir() / "backend.log" }, key.value(), app.version_text(),
        limits);
    ASSERT_FALSE(started.is_error()) << started.error().user_text << " " << started.error().detail;
    auto const port = started.value().port;
    // Recording the child and its info, with the phase set to running, is what makes the shell
    // treat this port as the running local home rather than as a plain localhost address.
    ASSERT_FALSE(backend.record_started_home(std::move(started.value().child), started.value().info).is_error());
    state.set_phase("running");

    open_window("prefs");
    auto const home = "http://127.0.0.1:" + std::to_string(port);
    for (auto const& server : { "http://localhost:" + std::to_string(port), home }) {
        SCOPED_TRACE(server);
        // The page argument does not shape the URL here: the live window gets a hand-over address,
        // not /ignored.
        EXPECT_TRUE(ok("prefs", "server_choose", { { "server", server }, { "page", "/ignored" } }).is_null());
    }
    // No connect worker is spawned, because the home is already running. A stopped home gets one
    // instead.
    EXPECT_EQ(connect_workers, 0);
    ASSERT_EQ(live_urls.size(), 2u);
    EXPECT_NE(live_urls[0], live_urls[1]) << "each choice asks for its own hand-over";
    EXPECT_EQ(live_address, home);
    EXPECT_EQ(live_port, port);

    // The home asked with the owner key, and each code logs in once.
    auto handovers = runtime.events("request", "server", [](auto const& found) { return found.size() >= 2; });
    int asked = 0;
    for (auto const& event : handovers)
        asked += event.value("method", "") == "POST" && event.value("target", "") == "/api/auth/handover" ? 1 : 0;
    EXPECT_EQ(asked, 2);
    for (auto const& url : live_urls) {
        ASSERT_TRUE(url.starts_with(home + "/api/auth/handover/")) << url;
        auto path = url.substr(home.size());
        auto first = backend::local_http_request(port, "GET", path, std::nullopt);
        ASSERT_FALSE(first.is_error());
        // Any 3xx status counts as the login redirect, since status / 100 is 3 for 300 through
        // 399.
        EXPECT_EQ(first.value().status / 100, 3) << "the code logs in";
        auto again = backend::local_http_request(port, "GET", path, std::nullopt);
        ASSERT_FALSE(again.is_error());
        EXPECT_EQ(again.value().status, 404) << "but only once";
    }
    backend.stop_home();
}
