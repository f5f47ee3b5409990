#pragma once

// The application's own code on the real GTK platform under the test command's virtual screen,
// on a stand-in home of the test's own. The test drives it from a thread of its own while the
// loop runs on the test's main thread; pages are driven by script through the bridge, and a
// `test_report` command carries their answers back to the test.
#include "config/app_context.h"
#include "gray_update/gray_commands.h"
#include "main/app_handle.h"
#include "main/live_settings.h"
#include "main/stand_in_home.h"
#include "platform/gtk/gtk_platform.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

namespace test_gtk {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Polls `done` every 50 ms until it holds or `limit` passes.
bool wait_until(std::function<bool()> const& done, std::chrono::milliseconds limit = 60s);

// Presses the accepting button of the visible dialog titled `title`, as the user would; false
// when there is none. Main thread.
bool confirm_dialog(std::string const& title);

// How a shown window of this process looks to the window manager, from its X properties: its X
// window, the window it is transient for (0 for none) and the names of its _NET_WM_STATE atoms.
struct XWindowLook {
    unsigned long window = 0;
    unsigned long transient_for = 0;
    std::vector<std::string> states;
    bool has_state(std::string_view name) const;
};
// The look of the shown window titled `title` (the last one made, when several are), or none.
// Main thread.
std::optional<XWindowLook> x_window_look(std::string const& title);

// What the pages reported, by tag.
class Reports {
public:
    void add(std::string tag, Json report);
    std::optional<Json> wait(std::string const& tag, std::chrono::milliseconds limit);

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, Json> m_reports;
};

// The page expression that calls `command` through the bridge.
std::string invoke(std::string const& command, Json const& args = Json::object());

struct GtkAppOptions {
    // The test's own, so that no two tests on the screen share a bus name.
    std::string application_id;
    config::AppContextOptions context {};
    // A web data folder in the stand-in's root; otherwise web data lives only in memory.
    bool persistent_web_data = false;
    // Changes to the live settings; the folders are the stand-in's already.
    std::function<void(app::LiveSettings&)> settings {};
    // Changes the canary hooks before they are registered.
    std::function<void(gray_update::GrayCommandHooks&)> gray_hooks {};
};

class GtkApp {
public:
    explicit GtkApp(GtkAppOptions options);
    // Stops the connectors and the home the application started.
    ~GtkApp();
    GtkApp(GtkApp const&) = delete;
    GtkApp& operator=(GtkApp const&) = delete;

    // Runs the loop here while `drive` runs on a thread of its own. Once `drive` returns, what
    // borrows the states ends while the loop still runs (connect workers, then the pollers and
    // republishers the live address keeps), then the loop. A loop still running after `limit`
    // ends with 99. Answers the loop's exit code.
    int run(std::function<void()> drive, std::chrono::seconds limit = 150s);

    // Runs `fn` on the main thread and answers its value. The first calls wait for the loop to
    // start, which a slow, busy machine takes long to do; the limit only catches a loop that
    // never comes. Once the loop has ended (by `run`'s limit, say), nothing runs there and the
    // call answers at once, so the drive's other waits end the test rather than each waiting out
    // this limit.
    template<typename Fn> auto on_main(Fn fn, std::chrono::milliseconds limit = 120s)
    {
        using Value = std::invoke_result_t<Fn&>;
        if (m_loop_ended) {
            if constexpr (!std::is_void_v<Value>)
                return Value {};
            else
                return;
        }
        auto result = platform->post_to_main_and_wait(std::move(fn), limit);
        EXPECT_FALSE(result.is_error()) << "the main loop did not run it";
        if constexpr (!std::is_void_v<Value>)
            return result.is_error() ? Value {} : result.release_value();
    }

    // Evaluates `expression` (a value or a promise) in the page of `label` and reports its outcome,
    // {ok, value}, under the tag it answers; the page may not be there yet, then nothing comes.
    std::string send(std::string const& label, std::string const& expression);
    // send(), then waits for the outcome.
    std::optional<Json> eval(
        std::string const& label, std::string const& expression, std::chrono::milliseconds limit = 60s);
    // Evaluates `expression` again until `accept` takes its outcome, which it answers.
    std::optional<Json> eval_until(std::string const& label, std::string const& expression,
        std::function<bool(Json const&)> const& accept, std::chrono::milliseconds limit = 60s);
    // Calls `command` from the page of `label` and waits for its outcome.
    Json call(std::string const& label, std::string const& command, Json const& args = Json::object());
    // Waits until the page of `label` has loaded and can use the bridge.
    bool page_ready(std::string const& label);
    // Waits for the dialog titled `title` and accepts it.
    bool press_dialog(std::string const& title);

    std::string phase();
    std::optional<std::uint16_t> home_port();
    // The phase is `wanted` and no connect flow runs.
    bool settled_on(std::string const& wanted);
    // How often the stand-in was started as the home's server.
    std::size_t server_starts() const;
    // The address the live window shows, or empty.
    std::string live_url();

    StandInHome home;
    config::AppContext context;
    app::StateRegistry states;
    std::unique_ptr<platform::GtkPlatform> platform;
    std::optional<app::AppHandle> handle;
    Reports reports;

private:
    std::mutex m_tags_mutex;
    int m_tags = 0;
    std::atomic<bool> m_loop_ended { false };
};

}
