/*
 * Opens, focuses and closes the application's windows. Every open runs as work posted to the main
 * thread while the caller waits, first looking the label up and only building a window when none
 * exists. New windows get the navigation filter that keeps them on app pages, and the close
 * handler keeps the welcome and live windows by hiding them.
 */
#include "main/window_helpers.h"

#include "main/live_texts.h"
#include "platform/app_url.h"

#include <algorithm>

namespace app {

std::filesystem::path website_data_dir(std::filesystem::path const& data_dir, config::AppContext const& context)
{
    auto store = data_dir / "webview";
    if (context.is_production())
        store /= std::string(production_data_store_id);
    return store;
}

platform::WindowOptions build_app_window(std::string label, std::string url)
{
    platform::WindowOptions options;
    options.label = std::move(label);
    options.url = std::move(url);
    return options;
}

platform::NavigationVerdict keep_to_app_pages(std::string const&, platform::NavigationRequest const& request)
{
    return platform::is_app_local_url(request.url) ? platform::NavigationVerdict::Allow
                                                   : platform::NavigationVerdict::Cancel;
}

namespace {

Result<void> open_or_focus(AppHandle const& app, std::string label, std::string page, std::string title, double width,
    double height, platform::WindowFrame frame, EscapeKey escape)
{
    auto& platform = app.platform();
    // The platform is captured by reference and the rest by value; the reference is only used
    // while the caller blocks in post_to_main_and_wait below.
    auto work = [&platform, label, page, title, width, height, frame, escape]() -> Result<void> {
        if (platform.has_window(label)) {
            TRY(platform.show_window(label));
            return platform.focus_window(label);
        }
        auto options = build_app_window(label, platform::app_page_url(page));
        options.title = title;
        options.size = { width, height };
        // The minimum never exceeds the starting size: 1440 x 960 gives 900 x 600, while 800 x 500
        // gives 800 x 500.
        options.min_size = platform::Size { std::min(width, 900.0), std::min(height, 600.0) };
        options.centered = true;
        options.navigation_filter = keep_to_app_pages;
        options.frame = frame;
        options.close_on_escape = escape == EscapeKey::Closes;
        return platform.create_window(std::move(options));
    };
    // Two layers of result: the outer error means the posting itself failed, the value is the
    // work's own Result<void>, passed on as is.
    auto outcome = platform.post_to_main_and_wait(std::move(work));
    if (outcome.is_error())
        return outcome.release_error();
    return outcome.release_value();
}

}

Result<void> open_or_focus_window(AppHandle const& app, std::string label, std::string page, std::string title,
    double width, double height, EscapeKey escape)
{
    return open_or_focus(
        app, std::move(label), std::move(page), std::move(title), width, height, platform::WindowFrame::System, escape);
}

Result<void> open_starting_window(AppHandle const& app)
{
    return open_or_focus(app, "main", "starting.html", std::string(app.context().product_name()), 1440, 960,
        platform::WindowFrame::PageTitleArea, EscapeKey::Ignored);
}

Result<void> open_versions_window(AppHandle const& app)
{
    auto& platform = app.platform();
    (void)platform.post_to_main_and_wait([&platform] {
        if (platform.has_window("versions"))
            (void)platform.unminimize_window("versions");
    });
    return open_or_focus_window(
        app, "versions", "versions.html", texts::versions_title(app.context().product_name()), 900, 660);
}

platform::CloseVerdict handle_close_request(platform::Platform& platform, std::string const& label)
{
    // Keep tells the platform not to close the window; a failing hide is ignored and the window is
    // still kept.
    if (label == "welcome" || label == "live") {
        (void)platform.hide_window(label);
        return platform::CloseVerdict::Keep;
    }
    return platform::CloseVerdict::Close;
}

}
