#include "connector/computer_commands.h"

#include "commands/dispatcher.h"
#include "commands/test_bodies.h"
#include "commands/test_calls.h"
#include "commands/texts.h"
#include "connector/computers_fixture.h"
#include "connector/texts.h"

#include <atomic>

using namespace connector;
using commands::testing::window;

namespace {

// The commands guarded by the computers window; computers_open has its own caller rule and is
// checked apart from these.
std::vector<std::string> const computer_commands = {
    "computers_get",
    "computer_remove",
    "computer_pair_preview",
    "computer_pair_confirm",
    "computer_folder_settings",
    "computer_desktop_share",
    "computer_browser_share",
    "pair_link_take",
    "task_browser_enabled",
    "task_browser_set",
};

// Arguments every computer command can read.
nlohmann::json const arguments = {
    { "registrationId", std::string(32, 'a') },
    { "origin", "https://home.example" },
    { "previewId", std::string(32, 'b') },
    { "code", "ABCDEFGH2345" },
    { "name", "书房" },
    { "operation", "list" },
    { "enabled", true },
    { "share", true },
};

// The command table with the computer bodies, dispatching as the application does; the blocking
// work runs inline. Every body that runs is noticed through the application's folders, its
// dialogs or the window opener.
class ComputerCommandGuards : public ComputersFixture {
protected:
    void SetUp() override
    {
        ComputersFixture::SetUp();
        // The original config_dir is copied before it is replaced so the wrapper can forward to
        // it; capturing m_app.config_dir itself would make the wrapper call itself.
        auto config = m_app.config_dir;
        m_app.config_dir = [this, config] {
            ++m_bodies_run;
            return config();
        };
        auto ui = m_dialogs.ui();
        auto ask = ui.ask_confirmation;
        // Counting each confirmation catches bodies that ask the person something before they
        // touch any folder.
        ui.ask_confirmation = [this, ask](std::string const& t, std::string const& m, std::string const& l) {
            ++m_bodies_run;
            return ask(t, m, l);
        };
        commands::CommandBodies all;
        // pair_link_take's body is the shell's; here it only counts.
        all.sync["pair_link_take"] = [this](commands::CommandInput const&) -> Result<nlohmann::json> {
            ++m_bodies_run;
            return nlohmann::json(nullptr);
        };
        // The bodies get the wrapped ui, so their confirmations pass through the counter above.
        add_computer_commands(all,
            std::make_shared<ComputerCommands const>(ComputerCommands {
                .app = m_app,
                .ui = ui,
                .open_computers_window = [this]() -> Result<void> {
                    ++m_opened;
                    return {};
                },
            }));
        // The table wants every body it has a name for; the others refuse here.
        m_dispatcher.emplace(commands::build_command_table(commands::testing::with_every_body(std::move(all)),
                                 commands::testing::is_test_app_local_url),
            m_busy, [](std::string const&, std::function<void()> task) { task(); });
    }

    platform::Answer invoke(std::string const& name, platform::CallingWindow from)
    {
        // Every call sends the same full argument set, so a refusal can only come from the calling
        // window and never from absent or malformed arguments.
        return commands::testing::answer_at_once(*m_dispatcher, name, arguments, std::move(from));
    }

    commands::BusyFlags m_busy;
    // Optional because the dispatcher can only be built in SetUp, once the bodies and the counting
    // hooks exist.
    std::optional<commands::Dispatcher> m_dispatcher;
    std::atomic<int> m_bodies_run = 0;
    int m_opened = 0;
};

TEST_F(ComputerCommandGuards, EveryComputerCommandRefusesEveryOtherWindowAndAddress)
{
    // Each entry differs from the accepted window in one way: the label, the label's case, a
    // query, an empty query, a fragment, a trailing slash, another page, another origin, or a
    // blank page.
    std::vector<platform::CallingWindow> const refused = {
        window("prefs", "app://localhost/shell/index.html"),
        window("welcome", "app://localhost/shell/index.html"),
        window("main", "app://localhost/computers.html"),
        window("model-settings", "app://localhost/computers.html"),
        window("live", "http://127.0.0.1:4312/computers.html"),
        window("Computers", "app://localhost/computers.html"),
        window("computers", "app://localhost/computers.html?x=1"),
        window("computers", "app://localhost/computers.html?"),
        window("computers", "app://localhost/computers.html#top"),
        window("computers", "app://localhost/model-settings.html"),
        window("computers", "app://localhost/computers.html/"),
        window("computers", "https://home.example/computers.html"),
        window("computers", "http://127.0.0.1:4312/computers.html"),
        window("computers", "about:blank"),
    };
    for (auto const& name : computer_commands) {
        for (auto const& from : refused) {
            SCOPED_TRACE(name + " from " + from.label + " " + from.url);
            auto answer = invoke(name, from);
            EXPECT_FALSE(answer.ok);
            EXPECT_EQ(answer.value, commands::texts::not_computers_window);
        }
        // An empty URL gets its own text rather than the other-window refusal, checked for each
        // command.
        auto unreadable = invoke(name, platform::CallingWindow { "computers", "" });
        EXPECT_EQ(unreadable.value, commands::texts::computers_window_unreadable) << name;
    }
    for (auto const& from : refused) {
        // The prefs entry is skipped because its URL is the shell index page, which computers_open
        // accepts.
        if (from.label == "prefs")
            continue;
        SCOPED_TRACE("computers_open from " + from.label + " " + from.url);
        EXPECT_EQ(invoke("computers_open", from).value, commands::texts::only_prefs_opens_computers);
    }
    // The prefs label alone is not enough; another shell page is still refused.
    EXPECT_EQ(invoke("computers_open", window("prefs", "app://localhost/shell/cover.html")).value,
        commands::texts::only_prefs_opens_computers);
    EXPECT_EQ(invoke("computers_open", platform::CallingWindow { "prefs", "" }).value,
        commands::texts::computers_window_unreadable);

    EXPECT_EQ(m_bodies_run, 0) << "no body ran";
    EXPECT_EQ(m_opened, 0);
    EXPECT_TRUE(m_dialogs.chooser_titles.empty());
    // The fixture directory never appearing shows that no body wrote any configuration.
    EXPECT_FALSE(std::filesystem::exists(dir()));
}

TEST_F(ComputerCommandGuards, TheirOwnWindowsReachTheBodies)
{
    auto const computers = window("computers", "app://localhost/computers.html");
    // The answers come from an empty fixture: no registrations, so the list is empty, removing an
    // unknown registration returns null and sharing reports the registration gone.
    EXPECT_EQ(invoke("task_browser_enabled", computers).value, false);
    EXPECT_EQ(invoke("computers_get", computers).value,
        (nlohmann::json { { "computers", nlohmann::json::array() }, { "autoPairing", nullptr } }));
    EXPECT_EQ(invoke("computer_remove", computers).value, nullptr) << "an unknown registration";
    auto share = invoke("computer_desktop_share", computers);
    EXPECT_EQ(share.value, texts::registration_gone);
    EXPECT_GT(m_bodies_run, 0);

    // Unlike the computers window, the prefs caller is accepted with a query and a fragment on its
    // URL.
    EXPECT_EQ(
        invoke("computers_open", window("prefs", "app://localhost/shell/index.html?window=prefs#/x")).value, nullptr)
        << "the query is not examined";
    EXPECT_EQ(m_opened, 1);
}

}

using ComputerCommandsDeathTest = ComputersFixture;

// The dialogs and the window opener are part of the application's wiring: building the commands
// without one stops the program at start-up, naming it.
TEST_F(ComputerCommandsDeathTest, StartUpStopsNamingTheHookThatIsNotSet)
{
    // The threadsafe style runs each dying statement in a freshly started copy of the test binary
    // instead of a bare fork of this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto all_set = ComputerCommands {
        .app = m_app,
        .ui = m_dialogs.ui(),
        .open_computers_window = []() -> Result<void> { return {}; },
    };
    struct Case {
        char const* name;
        void (*unset)(ComputerCommands&);
    };
    // Each case clears exactly one hook from a fully set copy, so the expected message must name
    // that hook and no other.
    Case const cases[] = {
        { "ui.ask_confirmation", [](ComputerCommands& c) { c.ui.ask_confirmation = nullptr; } },
        { "ui.choose_folder", [](ComputerCommands& c) { c.ui.choose_folder = nullptr; } },
        { "ui.current_window", [](ComputerCommands& c) { c.ui.current_window = nullptr; } },
        { "open_computers_window", [](ComputerCommands& c) { c.open_computers_window = nullptr; } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy per case keeps a hook cleared by an earlier case from leaking into the
        // next.
        auto unset = all_set;
        c.unset(unset);
        commands::CommandBodies bodies;
        EXPECT_DEATH(add_computer_commands(bodies, std::make_shared<ComputerCommands const>(std::move(unset))),
            std::string("the computers hook ") + c.name + " is not set");
    }
}
