#include "commands/window_guards.h"

#include "commands/texts.h"
#include "platform/app_url.h"
#include "test_windows.h"

#include <gtest/gtest.h>

using namespace commands;
using commands::testing::is_test_app_local_url;
using commands::testing::window;

namespace {

// Collapses a guard's result into one comparable string: "ok" on success, otherwise the refusal
// text shown to the user. This lets each table list both outcomes in one column.
std::string outcome(Result<void> const& result)
{
    return result.is_error() ? result.error().user_text : std::string("ok");
}

}

TEST(WindowGuards, HostGuardAdmitsOnlyShellWindowsOnTheShellPage)
{
    struct Case {
        std::string_view name;
        CallingWindow window;
        std::string_view expected;
    };
    // Both are std::string locals that live through the loop, so the string_view field `expected`
    // in each row can point at them safely for the whole test.
    std::string const ok = "ok";
    std::string const refused(texts::not_host_window);
    // The host guard decides on label and page together. Only welcome and prefs on the shell's
    // index page pass, with a query and fragment allowed. A different label case, another page of
    // the app, or an origin that is not app-local all refuse. The last row shows that an empty
    // address answers window_unreadable even for a label the guard would refuse anyway.
    Case const cases[] = {
        { "welcome", window("welcome", "app://localhost/shell/index.html"), ok },
        { "prefs with query and fragment", window("prefs", "app://localhost/shell/index.html?window=prefs#/servers"),
            ok },
        { "main", window("main", "app://localhost/shell/index.html"), refused },
        { "computers", window("computers", "app://localhost/shell/index.html"), refused },
        { "live", window("live", "app://localhost/shell/index.html"), refused },
        { "label case matters", window("Prefs", "app://localhost/shell/index.html"), refused },
        { "prefs on another own page", window("prefs", "app://localhost/shell/cover.html"), refused },
        { "welcome on an https page", window("welcome", "https://example.com/shell/index.html"), refused },
        { "welcome on a loopback page", window("welcome", "http://127.0.0.1:8080/shell/index.html"), refused },
        { "welcome on about:blank", window("welcome", "about:blank"), refused },
        { "unreadable address", CallingWindow { "main", "" }, texts::window_unreadable },
    };
    for (auto const& c : cases) {
        // SCOPED_TRACE adds the row's name to any failure, since every row shares the one EXPECT
        // below.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(guard_host_window(c.window, is_test_app_local_url)), c.expected);
    }
}

TEST(WindowGuards, PageGuardsAdmitOnlyTheirOwnWindow)
{
    struct Case {
        std::string_view name;
        std::function<Result<void>(CallingWindow const&)> guard;
        CallingWindow window;
        std::string_view expected;
    };
    // Each lambda binds one guard to the test predicate, so the rows can hold guards of a single
    // signature in a std::function.
    auto computers = [](CallingWindow const& w) { return guard_computers_window(w, is_test_app_local_url); };
    auto prefs_only = [](CallingWindow const& w) { return guard_prefs_window(w, is_test_app_local_url); };
    auto models = [](CallingWindow const& w) { return guard_model_settings_window(w, is_test_app_local_url); };
    auto versions = [](CallingWindow const& w) {
        return guard_page_window(w, "versions", "versions.html", is_test_app_local_url);
    };
    // The platform's own test of the application's pages, which allows any port.
    auto own_versions = [](CallingWindow const& w) {
        // The rows using this predicate build addresses from platform::app_scheme, so they follow
        // whatever scheme the platform uses. Even with this predicate, a port on the application's
        // host is refused with not_page_window.
        return guard_page_window(w, "versions", "versions.html", platform::is_app_local_url);
    };
    auto own_enrollment = [](CallingWindow const& w) {
        return guard_page_window(w, "gray-enrollment", "gray-enrollment.html", platform::is_app_local_url);
    };
    // Page guards want the exact address. A query, a fragment or a user part refuses, and so does
    // the right page under another label or another page under the right label. The computers and
    // model-settings guards have their own unreadable texts, while guard_page_window answers
    // not_page_window for an empty address too. The prefs-only guard admits prefs on the shell
    // page and answers only_prefs_opens_computers to welcome.
    Case const cases[] = {
        { "computers page", computers, window("computers", "app://localhost/computers.html"), "ok" },
        { "computers page with query", computers, window("computers", "app://localhost/computers.html?x=1"),
            texts::not_computers_window },
        { "computers page with fragment", computers, window("computers", "app://localhost/computers.html#a"),
            texts::not_computers_window },
        { "prefs asking computers", computers, window("prefs", "app://localhost/shell/index.html"),
            texts::not_computers_window },
        { "computers unreadable", computers, CallingWindow { "computers", "" }, texts::computers_window_unreadable },
        { "computers_open from prefs", prefs_only, window("prefs", "app://localhost/shell/index.html"), "ok" },
        { "computers_open from welcome", prefs_only, window("welcome", "app://localhost/shell/index.html"),
            texts::only_prefs_opens_computers },
        { "model settings", models, window("model-settings", "app://localhost/model-settings.html"), "ok" },
        { "model settings from prefs", models, window("prefs", "app://localhost/model-settings.html"),
            texts::not_model_window },
        { "model settings unreadable", models, CallingWindow { "model-settings", "" }, texts::model_window_unreadable },
        { "versions", versions, window("versions", "app://localhost/versions.html"), "ok" },
        { "versions with user", versions, window("versions", "app://me@localhost/versions.html"),
            texts::not_page_window },
        { "versions on the application's origin", own_versions,
            window("versions", platform::app_page_url("versions.html")), "ok" },
        { "versions on the application's host with a port", own_versions,
            window("versions", std::string(platform::app_scheme) + "://localhost:8080/versions.html"),
            texts::not_page_window },
        { "enrollment on the application's host with a port", own_enrollment,
            window("gray-enrollment", std::string(platform::app_scheme) + "://localhost:1/gray-enrollment.html"),
            texts::not_page_window },
        { "enrollment page in versions", versions, window("versions", "app://localhost/gray-enrollment.html"),
            texts::not_page_window },
        { "versions unreadable", versions, CallingWindow { "versions", "" }, texts::not_page_window },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(c.guard(c.window)), c.expected);
    }
}
