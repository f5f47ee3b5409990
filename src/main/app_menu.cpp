/*
 * Builds the application's own submenu from one table filtered by build kind, and turns a clicked
 * item's id into the window, worker or browser action it names. The table's ids are the strings
 * handle_menu_event compares against, so an id added to one must be added to the other. Ids shown
 * only in one build kind are checked against the build kind again at dispatch, so such an id
 * arriving in the other kind matches no branch and does nothing. Failures are written to standard
 * error, because a menu event has no caller to hand them back to.
 */
#include "main/app_menu.h"

#include "local_home/texts.h"
#include "main/connector_wiring.h"
#include "main/gray_wiring.h"
#include "main/live_texts.h"
#include "main/model_settings_window.h"
#include "main/move_workers.h"
#include "main/shell_bridge.h"
#include "main/update_wiring.h"
#include "main/window_helpers.h"
#include "shell/texts.h"
#include "support/log.h"

namespace app {

namespace {

// Opens the window or focuses it if it already exists; a failure is only logged, under the
// application-window line.
void open_app_window(
    AppHandle const& app, std::string label, std::string page, std::string title, double width, double height)
{
    if (auto opened = open_or_focus_window(app, label, std::move(page), std::move(title), width, height);
        opened.is_error())
        support::log_failure(texts::app_window_unopened_line, opened.error());
}

}

platform::Submenu build_app_submenu(bool production)
{
    // Always entries appear in every build; the other two appear only in the build kind they name.
    enum class Shown { Always, Development, Production };
    struct Entry {
        std::string_view id; // empty for a separator
        std::string_view label;
        Shown shown;
    };
    // Table order is menu order. "stable" appears twice, with different labels: one row is
    // Production and the other Development, so exactly one of them survives the filter in either
    // build.
    static constexpr Entry entries[] = {
        { "connect", texts::menu_connect, Shown::Always },
        { "models", texts::menu_models, Shown::Always },
        { "computers", texts::menu_computers, Shown::Always },
        { "", "", Shown::Always },
        { "desktop", texts::menu_desktop_preview, Shown::Development },
        { "characters", texts::menu_characters, Shown::Development },
        { "settings", texts::menu_settings, Shown::Always },
        { "welcome", texts::menu_welcome, Shown::Always },
        { "move-out", texts::menu_move_out, Shown::Always },
        { "move-in", texts::menu_move_in, Shown::Always },
        { "preferences", texts::menu_preferences_preview, Shown::Development },
        { "", "", Shown::Always },
        { "versions", texts::menu_versions, Shown::Always },
        { "check-update", texts::menu_check_update, Shown::Production },
        { "stable", texts::menu_latest_download, Shown::Production },
        { "stable", texts::menu_stable_download, Shown::Development },
        { "releases", texts::menu_releases, Shown::Development },
    };
    platform::Submenu menu;
    menu.title = std::string(local_home::texts::app_menu_title(production));
    for (auto const& entry : entries) {
        // Drops the other build kind's rows: with production true, "desktop" (Development) is
        // skipped and "check-update" (Production) is kept; with production false it is the
        // reverse. Always rows are never skipped.
        if (entry.shown == (production ? Shown::Development : Shown::Production))
            continue;
        // An empty id marks a separator; both separator rows are Always, so they appear in every
        // build.
        if (entry.id.empty())
            menu.entries.emplace_back(std::in_place_type<platform::MenuSeparator>);
        else // braces: clang 14 cannot make an aggregate from parentheses
            menu.entries.emplace_back(platform::MenuItem { std::string(entry.id), std::string(entry.label) });
    }
    return menu;
}

void handle_menu_event(AppHandle const& app, std::string const& id)
{
    bool const production = app.context().is_production();
    // The connectors' pass is allowed to ask again before the worker starts, so the start that
    // follows this request may prompt for the keyring again.
    if (id == "connect") {
        // The person asks for the connect, and so for the connectors' pass that follows the start.
        let_connector_pass_ask_again(app);
        spawn_connect_worker(app);
    } else if (id == "models") {
        if (auto opened = open_model_settings_window(app); opened.is_error())
            support::log_failure(texts::app_window_unopened_line, opened.error());
    } else if (id == "computers") {
        if (auto opened = open_computers_window(app); opened.is_error())
            support::log_failure(texts::computers_window_unopened_line, opened.error());
    } else if (id == "desktop" && !production) {
        open_app_window(app, "main", std::string(texts::preview_page), std::string(texts::preview_title), 1440, 960);
    } else if (id == "characters" && !production) {
        open_app_window(app, "characters", "character-lab.html", std::string(texts::characters_title), 1280, 960);
    } else if (id == "settings" || id == "welcome") {
        // "settings" shows the shell's "prefs" window and "welcome" the shell's "welcome" window.
        if (auto shown = show_shell_window(app, id == "settings" ? "prefs" : "welcome"); shown.is_error())
            support::log_failure(texts::window_unopened_line, shown.error());
    } else if (id == "move-out") {
        spawn_move_out_worker(app);
    } else if (id == "move-in") {
        spawn_move_in_worker(app);
    } else if (id == "preferences" && !production) {
        open_app_window(app, "preferences", "windows/index.html?window=prefs&scenario=selfhost&lang=zh-Hans&bare=1",
            std::string(texts::preferences_preview_title), 1100, 800);
    } else if (id == "versions") {
        if (auto opened = open_version_manager(app); opened.is_error())
            support::log_failure(texts::app_window_unopened_line, opened.error());
    } else if (id == "check-update" && production) {
        // True marks the check as asked for by the user.
        spawn_update_check(app, true);
    } else if (id == "stable" || (id == "releases" && !production)) {
        // "stable" opens the release pages with "/latest" appended; "releases" opens the release
        // pages themselves.
        auto url = std::string(releases_page) + (id == "stable" ? "/latest" : "");
        if (auto opened = app.platform().open_url(url); opened.is_error())
            support::log_failure(texts::release_page_unopened_line, opened.error());
    }
}

}
