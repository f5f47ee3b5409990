/*
 * Builds the command table from one list of rows, each giving a command's name, argument specs in
 * reading order, window check, mode, busy flag and failure text. Subsystems hand in bodies,
 * prepares and record readers by command name; the builder moves each into its row and erases it
 * from its map, so finish() can check that nothing handed in was left over. The same row list runs
 * in two modes: building the application's table, where a row without its body prints the name and
 * stops, and listing, where those names are collected into BodyNames instead of rows.
 */
#include "commands/command_table.h"

#include "commands/texts.h"
#include "commands/window_guards.h"

#include <cstdio>
#include <set>

namespace commands {

namespace {

using Json = nlohmann::json;

// Body of the host stub rows: a null answer, whatever the call carried.
Result<Json> answer_null(CommandInput const&)
{
    return Json(nullptr);
}

// The text is copied into an owned string so the body no longer depends on the view it came from;
// the page gets it unchanged as an Unsupported error's user text.
SyncBody fixed_failure(std::string_view text)
{
    return [text = std::string(text)](
               CommandInput const&) -> Result<Json> { return Error::make(ErrorCode::Unsupported, text); };
}

// Shorthands for ArgSpec rows, one per argument kind; only record() takes a reader, which stays
// empty unless given here or attached later by command name.
ArgSpec text(std::string key)
{
    return { std::move(key), ArgKind::Text };
}
ArgSpec flag(std::string key)
{
    return { std::move(key), ArgKind::Flag };
}
ArgSpec optional_text(std::string key)
{
    return { std::move(key), ArgKind::OptionalText };
}
ArgSpec optional_flag(std::string key)
{
    return { std::move(key), ArgKind::OptionalFlag };
}
ArgSpec optional_count(std::string key)
{
    return { std::move(key), ArgKind::OptionalCount };
}
ArgSpec record(std::string key, RecordReader reader = {})
{
    return { std::move(key), ArgKind::Record, std::move(reader) };
}

// The host-check-only commands: after the window check they answer null (workspaces_get an
// empty list) and read no key, so whatever the page sends with them is ignored.
constexpr std::string_view host_stubs[] = {
    "notify",
    "notch_info",
    "network_ask",
    "autostart_get",
    "autostart_set",
    "setup_state_get",
    "setup_state_set",
    "privacy_open",
    "open_system_settings",
    "local_server_sync",
    "local_server_usage",
    "notify_site_set",
    "workspaces_get",
    "this_mac_listening",
    "this_mac_reply",
    "app_menu_set",
    "notch_set",
    "notch_place",
    "update_install",
    "update_cancel",
    "tray_visible",
    "set_tray_state",
    "runner_remove",
    "runner_send",
    "runners_list",
    "pair_ask",
    "disk_access",
    "screen_request",
    "screen_access",
    "pick_folder",
};

enum class MissingBody {
    Stops, // building the application's table: a row without its body is a wiring fault
    Listed, // listing the rows that take a body
};

// Consumes the handed-in bodies row by row while it builds the table; finish() and body_names()
// each move their result out, so a builder yields one of them once.
class TableBuilder {
public:
    TableBuilder(CommandBodies bodies, AppLocalUrlTest is_app_local_url, MissingBody missing = MissingBody::Stops)
        : m_bodies(std::move(bodies))
        , m_is_app_local_url(std::move(is_app_local_url))
        , m_missing(missing)
    {
    }

    // Each check captures its own copy of the app-local URL test, so the rows keep working after
    // the builder is gone.
    WindowCheck host() const
    {
        return [test = m_is_app_local_url](CallingWindow const& w) { return guard_host_window(w, test); };
    }
    // The few commands the starting page uses serve the shell windows too.
    WindowCheck host_or_starting() const
    {
        return [test = m_is_app_local_url](CallingWindow const& w) { return guard_host_or_starting_window(w, test); };
    }
    WindowCheck computers() const
    {
        return [test = m_is_app_local_url](CallingWindow const& w) { return guard_computers_window(w, test); };
    }
    WindowCheck prefs_only() const
    {
        return [test = m_is_app_local_url](CallingWindow const& w) { return guard_prefs_window(w, test); };
    }
    WindowCheck model_settings() const
    {
        return [test = m_is_app_local_url](CallingWindow const& w) { return guard_model_settings_window(w, test); };
    }
    WindowCheck page(std::string label, std::string page) const
    {
        return [test = m_is_app_local_url, label, page](
                   CallingWindow const& w) { return guard_page_window(w, label, page, test); };
    }
    // gray_update_status serves both version windows, each on its own page.
    WindowCheck version_windows() const
    {
        // A window labelled gray-enrollment is checked against the enrollment page; every other
        // label is checked as the versions window and is refused unless it is exactly that.
        return [test = m_is_app_local_url](CallingWindow const& w) {
            if (w.label == "gray-enrollment")
                return guard_page_window(w, "gray-enrollment", "gray-enrollment.html", test);
            return guard_page_window(w, "versions", "versions.html", test);
        };
    }
    // gray_update_enroll answers every failure as a short code, a refused window too.
    WindowCheck enrollment_as_code() const
    {
        return [test = m_is_app_local_url](CallingWindow const& w) -> Result<void> {
            // The guard's own refusal text and detail are dropped: the page sees only
            // enroll_unavailable, as a Refused error.
            if (guard_page_window(w, "gray-enrollment", "gray-enrollment.html", test).is_error())
                return Error::make(ErrorCode::Refused, std::string(texts::enroll_unavailable));
            return {};
        };
    }

    // A synchronous command whose body a subsystem supplies.
    void sync(std::string name, std::vector<ArgSpec> args, WindowCheck check)
    {
        // The record reader is attached before the body lookup, so it is consumed even when the
        // body turns out to be missing.
        attach_record_reader(name, args);
        SyncBody body;
        // Erasing the found body is what lets finish() tell used bodies from stray ones; a sync
        // body handed in under an asynchronous row's name stays in the sync map and is caught
        // there.
        if (auto it = m_bodies.sync.find(name); it != m_bodies.sync.end()) {
            body = std::move(it->second);
            m_bodies.sync.erase(it);
        } else {
            // In Stops mode missing() does not return; in Listed mode the name is recorded and no
            // row is added.
            missing(name);
            m_body_names.sync.push_back(name);
            return;
        }
        m_table.push_back({ .name = std::move(name),
            .args = std::move(args),
            .check = std::move(check),
            .sync_body = std::move(body) });
    }

    // A synchronous command whose answer the table fixes.
    void fixed(std::string name, WindowCheck check, SyncBody body)
    {
        // A fixed row takes no body from outside, so a body handed in under its name in either
        // mode stops the build here.
        VERIFY(!m_bodies.sync.contains(name) && !m_bodies.async.contains(name));
        m_table.push_back({ .name = std::move(name), .check = std::move(check), .sync_body = std::move(body) });
    }

    // failure_text arrives as a view of a texts constant and is copied into the row's own string;
    // nullopt leaves the dispatcher to answer texts::task_not_done.
    void async(std::string name, std::vector<ArgSpec> args, WindowCheck check,
        std::optional<std::string_view> failure_text, BusyFlag busy = BusyFlag::None)
    {
        attach_record_reader(name, args);
        AsyncPrepare prepare;
        if (auto it = m_bodies.async.find(name); it != m_bodies.async.end()) {
            prepare = std::move(it->second);
            m_bodies.async.erase(it);
        } else {
            missing(name);
            m_body_names.async.push_back(name);
            return;
        }
        m_table.push_back({ .name = std::move(name),
            .args = std::move(args),
            .check = std::move(check),
            .async_prepare = std::move(prepare),
            .busy = busy,
            .task_failure_text = failure_text ? std::optional<std::string>(*failure_text) : std::nullopt });
    }

    // The rows that wanted a body and found none: every row that takes one, when listing.
    BodyNames body_names() { return std::move(m_body_names); }

    // A leftover record reader, sync body or async prepare means a name the rows never asked for,
    // or asked for in the other mode.
    std::vector<CommandDefinition> finish()
    {
        VERIFY(m_bodies.record_readers.empty());
        // Every body handed in must have found its command, in its mode.
        VERIFY(m_bodies.sync.empty());
        VERIFY(m_bodies.async.empty());
        return std::move(m_table);
    }

private:
    // Listing mode skips quietly; otherwise the name goes to stderr first and the VERIFY, whose
    // condition is false here, then stops the program.
    void missing(std::string const& name) const
    {
        if (m_missing == MissingBody::Listed)
            return;
        std::fprintf(stderr, "the page command %s has no body\n", name.c_str());
        VERIFY(m_missing == MissingBody::Listed);
    }

    // The reader goes to every Record argument of the row; each row here has at most one. A reader
    // handed in under a row's name replaces one the row set itself, such as check_local_choice for
    // local_server_install.
    void attach_record_reader(std::string const& name, std::vector<ArgSpec>& args)
    {
        auto it = m_bodies.record_readers.find(name);
        if (it == m_bodies.record_readers.end())
            return;
        for (auto& arg : args) {
            if (arg.kind == ArgKind::Record)
                arg.record_reader = std::move(it->second);
        }
        m_bodies.record_readers.erase(it);
    }

    CommandBodies m_bodies;
    AppLocalUrlTest m_is_app_local_url;
    MissingBody m_missing;
    std::vector<CommandDefinition> m_table;
    BodyNames m_body_names;
};

}

// Absent keys pass; present ones must have the right type. For example {"reach": true, "name":
// null} passes, {"reach": "yes"} fails on reach, and {"email": 5} fails on email. Failures carry
// an empty user text and the reason as detail.
Result<void> check_local_choice(Json const& choice)
{
    if (auto it = choice.find("reach"); it != choice.end() && !it->is_boolean())
        return Error::make(ErrorCode::InvalidData, "", "`reach` must be a boolean");
    for (auto const* key : { "name", "email" }) {
        if (auto it = choice.find(key); it != choice.end() && !it->is_null() && !it->is_string())
            return Error::make(ErrorCode::InvalidData, "", "`" + std::string(key) + "` must be a string or null");
    }
    return {};
}

namespace {

// Every row of the table, in the order the dispatcher lists them.
void add_rows(TableBuilder& t)
{
    // The host check is built once and copied into every row that uses it.
    auto const host = t.host();

    // Synchronous commands, arguments in reading order.
    t.sync("app_info", {}, host);
    t.sync("quit_app", {}, host);
    t.sync("link_take", {}, host);
    t.sync("servers_get", {}, host);
    t.sync("keep_running", {}, host);
    // show_window, local_server_status and local_server_start also accept the main or live window
    // on the starting page.
    t.sync("show_window", { text("name") }, t.host_or_starting());
    t.sync("hide_window", { text("name") }, host);
    t.sync("welcome_add", {}, host);
    t.sync("welcome_mode_take", {}, host);
    t.sync("open_external", { text("url") }, host);
    t.sync("reveal_folder", { text("path") }, host);
    t.sync("server_choose", { text("server"), optional_text("page") }, host);
    t.sync("server_remove", { text("server") }, host);
    t.sync("server_sign_out", { text("server") }, host);
    t.sync("tailscale_open", { optional_text("page") }, host);
    // These three rows answer a fixed failure text from any host window and read no arguments.
    t.fixed("site_fetch", host, fixed_failure(texts::site_fetch_unavailable));
    t.fixed("runner_add", host, fixed_failure(texts::runner_add_unavailable));
    t.fixed("pair_link_info", host, fixed_failure(texts::pair_link_unreachable));
    t.sync("local_server_status", {}, t.host_or_starting());
    t.sync("local_server_start", {}, t.host_or_starting());
    // forget is a required flag; minutes may be absent.
    t.sync("local_server_stop", { flag("forget"), optional_count("minutes") }, host);
    t.sync("local_server_restart", {}, host);
    t.sync("local_server_cancel", {}, host);
    t.sync("local_server_reach_stop", {}, host);
    t.sync("local_server_backups_set", { flag("nightly"), optional_text("copyTo") }, host);
    t.sync("local_server_diagnostics", {}, host);
    // Only the prefs window may open the computers window; the commands after it are checked
    // against the computers and model-settings windows.
    t.sync("computers_open", {}, t.prefs_only());
    t.sync("pair_link_take", {}, t.computers());
    t.sync("task_browser_enabled", {}, t.computers());
    t.sync("model_settings_get", {}, t.model_settings());
    t.sync("model_settings_save", { record("input") }, t.model_settings());
    t.sync("gray_update_status", {}, t.version_windows());
    // Every stub is a fixed row, so a body handed in under a stub's name stops the build in
    // fixed().
    for (auto name : host_stubs) {
        if (name == "workspaces_get")
            t.fixed(std::string(name), host, [](CommandInput const&) -> Result<Json> { return Json::array(); });
        else
            t.fixed(std::string(name), host, answer_null);
    }

    // Asynchronous commands; the last text answers a blocking part that ended without a result
    // (none: the task runner's own description).
    t.async("discover", {}, host, std::nullopt);
    t.async("tailscale_status", {}, host, std::nullopt);
    // The install choice is read by check_local_choice; the Install busy flag makes a second
    // install while one runs answer texts::busy, and taking the flag clears install_cancel.
    t.async("local_server_install", { record("choice", check_local_choice) }, host, std::nullopt, BusyFlag::Install);
    t.async("local_server_reach", { flag("on") }, host, std::nullopt, BusyFlag::Reach);
    // Restore takes its own busy flag and answers restore_not_done when its blocking part ends
    // without a result.
    t.async("local_server_restore", { text("file") }, host, texts::restore_not_done, BusyFlag::Restore);
    t.async("local_server_backup", {}, host, texts::backup_not_done);
    t.async("local_server_erase", {}, host, texts::erase_not_done);
    t.async("computers_get", {}, t.computers(), texts::computers_unreadable);
    t.async("computer_remove", { text("registrationId") }, t.computers(), texts::computer_not_removed);
    t.async("computer_pair_preview", { text("origin") }, t.computers(), texts::home_identity_unchecked);
    t.async("computer_pair_confirm", { text("previewId"), text("code"), text("name") }, t.computers(),
        texts::pairing_not_done);
    t.async("computer_folder_settings",
        { text("registrationId"), text("operation"), optional_text("folderId"), optional_flag("read"),
            optional_flag("write") },
        t.computers(), texts::folder_settings_not_done);
    t.async("task_browser_set", { flag("enabled") }, t.computers(), texts::task_browser_unchanged);
    // Opening the versions window is allowed only from the enrollment page, with no port, query or
    // fragment in its address.
    t.async(
        "gray_update_open_versions", {}, t.page("gray-enrollment", "gray-enrollment.html"), texts::versions_unopened);
    t.async("computer_desktop_share", { text("registrationId"), flag("share"), optional_flag("allowControl") },
        t.computers(), texts::share_not_done);
    t.async("computer_browser_share",
        { text("registrationId"), flag("share"), optional_text("taskCode"), optional_flag("allowControl"),
            optional_flag("allowLogin") },
        t.computers(), texts::share_not_done);
    // These rows give no failure text, so a task that ends without a result answers
    // texts::task_not_done.
    t.async("model_settings_list_models", { record("input") }, t.model_settings(), std::nullopt);
    t.async("gray_update_check", {}, t.page("versions", "versions.html"), std::nullopt);
    t.async("gray_update_leave", {}, t.page("versions", "versions.html"), std::nullopt);
    t.async("gray_update_machine_code", {}, t.page("versions", "versions.html"), std::nullopt);
    // Enrollment reads its input record with the reader handed in under its name, and any window
    // refusal comes back as the short code.
    t.async("gray_update_enroll", { record("input") }, t.enrollment_as_code(), std::nullopt);
}

}

// Stops mode: any missing body, stray body or body in the wrong mode ends the program instead of
// returning a table.
std::vector<CommandDefinition> build_command_table(CommandBodies bodies, AppLocalUrlTest is_app_local_url)
{
    TableBuilder t(std::move(bodies), std::move(is_app_local_url));
    add_rows(t);
    return t.finish();
}

// With no bodies every sync() and async() row misses, so the result lists each body-taking row's
// name in add_rows order; fixed rows are absent, and finish() is never called, so the leftover
// checks do not run.
BodyNames command_body_names()
{
    // The URL test is never called here, because listing runs no window check.
    TableBuilder t(
        {}, [](std::string_view) { return false; }, MissingBody::Listed);
    add_rows(t);
    return t.body_names();
}

}
