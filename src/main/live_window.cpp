/*
 * Builds and drives the live window, which shows the home's pages under a run-time grant for the
 * live origin. open_live_login and open_live_window hand the work to the main thread. There,
 * show_live_window checks the request against LiveAddress again and either navigates the existing
 * window or creates it with the descriptor script, navigation filter, download handler and
 * page-load hook. The download handler applies decide_live_download, and the page-load hook
 * injects the update-check script into finished pages of the running local home.
 * show_starting_page_unless_running puts up the starting page while that home is down, and
 * LiveAddress is the state all of these share.
 */
#include "main/live_window.h"

#include "backend/api_requests.h"
#include "backend/backend_state.h"
#include "local_home/state.h"
#include "main/consent_poller.h"
#include "main/live_settings.h"
#include "main/live_texts.h"
#include "main/navigation_hooks.h"
#include "main/window_helpers.h"
#include "opencode_handoff/launch.h"
#include "platform/app_url.h"
#include "support/home_origin.h"
#include "support/log.h"
#include "support/url_parts.h"

namespace app {

namespace {

std::string loopback_origin(std::uint16_t port)
{
    return "http://127.0.0.1:" + std::to_string(port);
}

bool is_lower_hex_id(std::string_view text)
{
    // Exactly 32 characters of 0-9 and a-f; uppercase hex is refused.
    if (text.size() != 32)
        return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

void show_live_window(platform::Platform& platform, AppHandle const& app, std::string const& url)
{
    // Runs on the main thread, after the post. open_live_login stores the address before posting,
    // so its own request passes.
    if (!app.state<LiveAddress>().matches_live_address(url))
        return; // a later caller changed the address; this request is stale
    std::string const label(live_label);
    if (platform.has_window(label)) {
        // An existing window is reused. A failed navigation is logged, yet the window is still
        // shown and focused.
        if (auto loaded = platform.navigate(label, url); loaded.is_error())
            support::log_failure(texts::live_window_reload_failed_line, loaded.error());
        (void)platform.show_window(label);
        (void)platform.focus_window(label);
        return;
    }
    auto options = build_app_window(label, url);
    options.title = std::string(app.context().product_name());
    options.document_start_scripts.push_back(
        desktop_metadata_script(descriptor_platform, opencode_handoff::opencode_desktop_supported()));
    options.size = { 1440, 960 };
    options.min_size = platform::Size { 900, 600 };
    options.centered = true;
    // Every navigation in the new window is judged by handle_live_navigation with the handle
    // captured here.
    options.navigation_filter = [app](std::string const&, platform::NavigationRequest const& request) {
        return handle_live_navigation(app, request);
    };
    // Resolved once, when the window is created, and captured by value, so the handler keeps the
    // folder found at that moment; with none, every download is refused.
    auto downloads = resolve_downloads_dir(app);
    options.download_handler = [app, downloads](std::string const&,
                                   platform::DownloadRequest const& request) -> std::optional<std::filesystem::path> {
        auto destination = decide_live_download(app.state<LiveAddress>(), downloads, request);
        if (!destination)
            return std::nullopt;
        // The default folder need not exist yet: make it, as xdg-user-dirs would have.
        std::error_code error;
        // The parent is the downloads folder itself, since the name holds no slash. If it cannot
        // be made, the download is refused.
        std::filesystem::create_directories(destination->parent_path(), error);
        if (error)
            return std::nullopt;
        return destination;
    };
    options.page_load_handler
        = [app](std::string const&, platform::PageLoad const& load) { live_page_load_hook(app, load); };
    // The home's page draws its own title area; the window buttons sit above it at 18/18.
    options.frame = platform::WindowFrame::PageTitleArea;
    if (auto created = platform.create_window(std::move(options)); created.is_error()) {
        support::log_failure(texts::live_window_unopened_line, created.error());
        return;
    }
    // The window labelled main is closed only after the live window exists, so a failed creation
    // leaves it open.
    if (platform.has_window("main"))
        (void)platform.close_window("main");
}

}

std::string desktop_metadata_script(std::string_view platform_name, bool desktop_opencode)
{
    std::string metadata
        = "// Appearance metadata for the native main window; no runner or account-management capabilities.\n"
          "window.__quellinDesktop = window.__parvelDesktop = Object.freeze({\n"
          "  platform,\n";
    // This build hands Codex and OpenCode sessions over on its own platform.
    std::string const on_this_platform = "platform === \"" + std::string(descriptor_platform) + "\"";
    // The hand-off flags compare the script's platform argument with descriptor_platform when the
    // page runs the script. With platform_name "linux" both are true; with any other name both are
    // false.
    metadata += "  personalCodexHandoff: " + on_this_platform + ",\n";
    metadata += "  renderer: \"gpu\",\n"
                "  desktopSetupModelSettings: true,\n"
                "  desktopHomeModelSettings: true,\n";
    metadata += "  personalOpenCodeHandoff: " + on_this_platform + ",\n";
    metadata += "  personalOpenCodeDesktopHandoff: desktopOpenCode,\n"
                "});\n";
    // Wraps the object in an arrow function called at once, with platform_name as a string literal
    // and the flag as true or false, which the body sees as platform and desktopOpenCode.
    return "((platform, desktopOpenCode) => {\n" + metadata + "\n})(\"" + std::string(platform_name) + "\", "
        + (desktop_opencode ? "true" : "false") + ");";
}

std::string native_update_check_script(std::string_view home_origin)
{
    // The spaces only indent the emitted lines. The origin test keeps the flag and event off pages
    // of any other origin.
    return "if (window.location.origin === \"" + std::string(home_origin) + "\") {\n" + std::string(16, ' ')
        + "window.__parvelNativeUpdateCheck = true;\n" + std::string(16, ' ')
        + "window.dispatchEvent(new Event('parvel:native-update-check-availability'));\n" + std::string(12, ' ') + "}";
}

bool is_local_home_url(std::string_view page_url, std::string_view live_address, std::string_view home_origin)
{
    if (home_origin.size() < 13)
        return false;
    if (!home_origin.starts_with("http://127.0.0.1:") && !home_origin.starts_with("http://localhost:")
        && !home_origin.starts_with("http://[::1]:"))
        return false;
    // The live address must be the running home's origin itself, so a live window showing another
    // home gets no script.
    if (live_address != home_origin)
        return false;
    auto page_origin = support::normalize_origin(page_url);
    // A page URL without an origin is refused.
    return page_origin && *page_origin == home_origin;
}

std::optional<std::filesystem::path> decide_live_download(LiveAddress const& live,
    std::optional<std::filesystem::path> const& downloads_dir, platform::DownloadRequest const& request)
{
    // Checked in order: the live address, then the path's shape, the folder, the name and the
    // destination. Each failure returns none, so the platform gets no path.
    if (!live.matches_live_address(request.url))
        return std::nullopt;
    auto url = support::parse_url(request.url);
    if (!url || url->query || url->fragment)
        return std::nullopt;
    std::string_view path = url->path;
    constexpr std::string_view prefix = "/api/computers/downloads/";
    // 57 is the 25-character prefix plus the 32-digit id. With the size fixed, the prefix and id
    // checks leave no room for further segments.
    if (path.size() != 57 || !path.starts_with(prefix) || !is_lower_hex_id(path.substr(prefix.size())))
        return std::nullopt;
    // An empty folder path would make the destination relative.
    if (!downloads_dir || downloads_dir->empty())
        return std::nullopt;
    // The platform hands over a plain base name; anything else would not land in Downloads itself.
    auto const& name = request.base_name;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return std::nullopt;
    auto destination = *downloads_dir / name;
    std::error_code error;
    // symlink_status does not follow links, so even a dangling link counts as taken. Only
    // not_found lets the download through, and a status error refuses it.
    if (std::filesystem::symlink_status(destination, error).type() != std::filesystem::file_type::not_found)
        return std::nullopt;
    return destination;
}

platform::Capability live_origin_capability(std::string_view origin, std::string identifier)
{
    return platform::Capability {
        .identifier = std::move(identifier),
        .windows = { std::string(live_label) },
        .app_pages = false,
        .remote_urls = { std::string(origin) + "/*" },
        .permissions = { "core:window:allow-start-dragging", "core:window:allow-internal-toggle-maximize" },
    };
}

Result<void> open_live_window(AppHandle const& app, std::string url)
{
    auto& platform = app.platform();
    // The platform is captured by reference and the URL is moved into the task. Success is
    // returned once the task is posted, before the window has changed.
    platform.post_to_main([&platform, app, url = std::move(url)] { show_live_window(platform, app, url); });
    return {};
}

Result<void> open_live_login(AppHandle const& app, std::uint16_t port, std::string const& owner_key)
{
    // Blocks on the home's reply within the loopback limits. A failed request returns its error
    // before anything is granted or stored.
    auto handover = TRY(backend::request_handover_url(port, owner_key, live_settings(app).loopback));
    if (!support::parse_url(handover))
        return Error::make(ErrorCode::InvalidData, std::string(texts::login_address_invalid), handover);
    auto const origin = loopback_origin(port);
    // The grant comes before the window opens, so the first page can already drag and maximise.
    // Its identifier names the port: dev-live-window-4100 for port 4100.
    TRY(app.platform().add_capability(live_origin_capability(origin, "dev-live-window-" + std::to_string(port))));
    // Stored before opening, because show_live_window drops any URL that does not match the live
    // address.
    app.state<LiveAddress>().set_live_address(origin, port);
    start_consent_poller(app, owner_key, port);
    return open_live_window(app, std::move(handover));
}

std::string starting_page_url()
{
    return platform::app_page_url("starting.html");
}

void show_starting_page_unless_running(AppHandle const& app, std::string_view phase)
{
    // A running home needs no starting page.
    if (phase == "running")
        return;
    auto& platform = app.platform();
    platform.post_to_main([&platform, app] {
        std::string const label(live_label);
        // Checked again here: the home may be running again, or the window may show another home.
        if (app.state<local_home::State>().phase() == "running" || !platform.has_window(label)
            || app.state<LiveAddress>().live_port() == 0)
            return;
        auto const page = starting_page_url();
        auto shown = platform.window_url(label);
        // The starting page is already shown: no new load, and no expected load left pending for
        // the navigation filter.
        if (!shown.is_error() && shown.value() == page)
            return;
        // Armed before navigating, so the navigation filter can take this one load. A failed
        // navigation is not reported.
        app.state<LiveAddress>().expect_starting_page();
        (void)platform.navigate(label, page);
    });
}

void live_page_load_hook(AppHandle const& app, platform::PageLoad const& load)
{
    // Only finished loads count, and only under the production identifier.
    if (load.stage != platform::PageLoadStage::Finished || !app.context().is_production())
        return;
    // Without a running local home there is no origin to compare, and no script.
    auto port = app.state<backend::Backend>().running_home_port();
    if (!port)
        return;
    auto const origin = loopback_origin(*port);
    // The script is evaluated in the live window by its label, using the origin of the home that
    // is running now.
    if (is_local_home_url(load.url, app.state<LiveAddress>().get_live_address(), origin))
        (void)app.platform().evaluate_script(std::string(live_label), native_update_check_script(origin));
}

}
