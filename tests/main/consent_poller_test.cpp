/*
 * Drives the consent poller of a live app against a StandInHome whose control document scripts the
 * authorize-requests route. After connect_local_home, the poller runs as a platform timer that
 * asks the running home's port. Each test pumps the main queue until the window, timer count or
 * request count it waits on changes. The navigation test calls handle_consent_navigation directly,
 * with a fixed port and a consent window made by hand.
 */
#include "backend/loopback_client.h"
#include "backend/runtime_command.h"
#include "local_home/home_lifecycle.h"
#include "main/consent_poller.h"
#include "main/live_fixture.h"
#include "main/live_window.h"
#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace app;

namespace {

std::string const id_a = "req_aaaaaaaaaaaaaaaaaaaa";
std::string const id_b = "req-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// Control document for the home: its GET /api/app/authorize-requests answers 200 with `requests`
// as the pending list, so writing a new one changes what the next poll sees.
nlohmann::json pending(std::vector<nlohmann::json> requests)
{
    return { { "server",
        { { "routes",
            { { "GET /api/app/authorize-requests",
                { { "status", 200 }, { "body", { { "requests", requests } } } } } } } } } };
}

// How many authorize-request polls the home has heard so far; a test notes this count and waits
// for it to grow, to know that poller passes went by.
int authorize_polls(StandInHome const& home)
{
    auto requests = home.requests();
    return static_cast<int>(std::count(requests.begin(), requests.end(), "GET /api/app/authorize-requests"));
}

}

TEST(ConsentPoller, OpensEachPendingRequestOnce)
{
    LiveApp live;
    // Of the four entries only id_a is expected to reach the window; the short id, the number and
    // the id with dots sit beside it, so the window's address shows which one was taken.
    live.home.write_control(pending(
        { { { "id", id_a } }, { { "id", "short" } }, { { "id", 42 } }, { { "id", "bad.id.aaaaaaaaaaaaaaaaaaa" } } }));
    ASSERT_FALSE(
        live.off_main([&] { return local_home::connect_local_home(live.services(), local_home::OpenWindow::Yes); })
            .is_error());
    auto port = *live.states.get<backend::Backend>().running_home_port();
    auto origin = "http://127.0.0.1:" + std::to_string(port);

    ASSERT_TRUE(live.pump_until([&] { return live.platform.has_window("consent"); }));
    auto const* consent = live.platform.window("consent");
    EXPECT_EQ(consent->url, origin + "/autorizar?req=" + id_a);
    EXPECT_EQ(consent->title, "连接 AI 应用");
    EXPECT_EQ(consent->size, (platform::Size { 560, 760 }));

    // Still pending in later passes, but shown once: a closed window stays closed.
    ASSERT_FALSE(live.platform.destroy_window("consent").is_error());
    // Three more polls after the window is closed: passes in which id_a is still pending, enough
    // to show it is not opened a second time.
    int const polls = authorize_polls(live.home);
    ASSERT_TRUE(live.pump_until([&] { return authorize_polls(live.home) >= polls + 3; }));
    EXPECT_FALSE(live.platform.has_window("consent"));

    // A new request opens the window again.
    live.home.write_control(pending({ { { "id", id_a } }, { { "id", id_b } } }));
    ASSERT_TRUE(live.pump_until([&] { return live.platform.has_window("consent"); }));
    EXPECT_EQ(live.platform.window("consent")->url, origin + "/autorizar?req=" + id_b);
}

TEST(ConsentPoller, AskOnlyTheOwnHomeAndOnlyOnePoller)
{
    LiveApp live;
    live.home.write_control(pending({}));
    ASSERT_FALSE(
        live.off_main([&] { return local_home::connect_local_home(live.services(), local_home::OpenWindow::Yes); })
            .is_error());
    auto port = *live.states.get<backend::Backend>().running_home_port();
    // Each poller is a platform timer, so the timer count is the poller count.
    auto const pollers = [&] { return live.platform.timers(); };
    EXPECT_EQ(pollers(), 1u);

    // A second login on the same port leaves one poller.
    auto key = backend::ensure_owner_key(live.home.data_dir() / "owner-key").release_value();
    // A login on the port already polled must not add a second timer.
    ASSERT_FALSE(live.off_main([&] { return open_live_login(live.app, port, key); }).is_error());
    EXPECT_TRUE(live.pump_until([&] { return pollers() == 1u; }));

    // The home stops; whatever listens on its port next hears nothing from the poller.
    live.states.get<backend::Backend>().stop_home();
    // Nonblocking, so the accept below returns at once when no connection is queued, instead of
    // waiting for one.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // bind is retried while pumping until the stopped home's port is free again; SO_REUSEADDR lets
    // it bind past a socket the home left in TIME_WAIT.
    bool bound
        = live.pump_until([&] { return ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0; });
    ASSERT_TRUE(bound);
    ASSERT_EQ(::listen(listener, 8), 0);
    // The poller is the only timer: a few of its passes go by, each free to ask.
    auto const ticks = live.platform.timer_ticks();
    // Four timer ticks with the listener up: had the poller dialed the old port in any of them,
    // accept would find a queued connection.
    ASSERT_TRUE(live.pump_until([&] { return live.platform.timer_ticks() >= ticks + 4; }));
    EXPECT_LT(::accept(listener, nullptr, nullptr), 0);
    ::close(listener);
    EXPECT_EQ(pollers(), 1u);

    // Another address ends it.
    live.states.get<LiveAddress>().set_live_address("https://home.example", 0);
    EXPECT_TRUE(live.pump_until([&] { return pollers() == 0u; }));
}

TEST(ConsentWindow, KeepsToTheHomeAndSendsLinksOut)
{
    LiveApp live;
    // Its port, 8123, matches the port handed to handle_consent_navigation below, so those
    // addresses count as the same home.
    ASSERT_FALSE(
        live.platform.create_window({ .label = "consent", .url = "http://127.0.0.1:8123/autorizar?req=x", .title = "" })
            .is_error());
    struct Case {
        char const* name;
        char const* url;
        platform::NavigationVerdict expected;
        bool closes;
    };
    // Only a link with the same scheme, host and port and no user name stays in the window. Other
    // web links and cursor links go to the browser and close it. A file link is refused and leaves
    // the window open.
    Case const cases[] = {
        { "same home", "http://127.0.0.1:8123/autorizar/ok", platform::NavigationVerdict::Allow, false },
        { "other port", "http://127.0.0.1:8124/x", platform::NavigationVerdict::OpenInBrowser, true },
        { "localhost", "http://localhost:8123/x", platform::NavigationVerdict::OpenInBrowser, true },
        { "user name", "http://u@127.0.0.1:8123/x", platform::NavigationVerdict::OpenInBrowser, true },
        { "web page", "https://example.com/", platform::NavigationVerdict::OpenInBrowser, true },
        { "cursor link", "cursor://open?x=1", platform::NavigationVerdict::OpenInBrowser, true },
        { "other scheme", "file:///etc/passwd", platform::NavigationVerdict::Cancel, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A case that closed the window leaves none for the next case, so it is made again.
        if (!live.platform.has_window("consent"))
            live.platform.create_window({ .label = "consent", .url = "http://127.0.0.1:8123/", .title = "" })
                .release_value();
        EXPECT_EQ(handle_consent_navigation(live.app, 8123, { c.url, platform::FrameKind::Main }), c.expected);
        live.platform.pump();
        EXPECT_EQ(live.platform.has_window("consent"), !c.closes);
    }
    // A subframe heading outside the home is cancelled rather than sent to the browser, and the
    // window stays.
    EXPECT_EQ(handle_consent_navigation(live.app, 8123, { "https://example.com/", platform::FrameKind::Sub }),
        platform::NavigationVerdict::Cancel);
    live.platform.pump();
    EXPECT_TRUE(live.platform.has_window("consent"));
}
