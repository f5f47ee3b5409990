/*
 * Opens, reopens and hides the two shell windows, welcome and prefs, whose titles and sizes come
 * from look_of, and declares the capability that names them. show_shell_window brings back a
 * window that already exists and creates one otherwise; hide_shell_window ignores labels look_of
 * does not know.
 */
#include "local_home/client_windows.h"

#include "local_home/texts.h"
#include "platform/app_url.h"
#include "platform/platform.h"

#include <optional>
#include <string>

namespace local_home {

namespace {

struct ShellWindowLook {
    std::string_view title;
    platform::Size size;
};

std::optional<ShellWindowLook> look_of(std::string_view label)
{
    if (label == "prefs")
        return ShellWindowLook { texts::prefs_title, { 900, 680 } };
    if (label == "welcome")
        return ShellWindowLook { texts::welcome_title, { 980, 700 } };
    return std::nullopt;
}

// The shell pages stay on the application's own pages.
platform::NavigationVerdict keep_on_app_pages(std::string const&, platform::NavigationRequest const& request)
{
    // Any navigation to a URL that is not an application page is cancelled, so a shell window
    // never loads a remote page.
    return platform::is_app_local_url(request.url) ? platform::NavigationVerdict::Allow
                                                   : platform::NavigationVerdict::Cancel;
}

}

platform::Capability shell_windows_capability()
{
    return platform::Capability {
        .identifier = "dev-shell-windows",
        .windows = { "welcome", "prefs" },
        .app_pages = true,
        .remote_urls = {},
        .permissions = { "core:default" },
    };
}

Result<void> show_shell_window(Services& services, std::string_view label)
{
    auto look = look_of(label);
    if (!look)
        return Error::make(ErrorCode::NotFound, std::string(texts::no_such_window), std::string(label));
    auto& platform = services.platform;
    std::string const name(label);
    if (platform.has_window(name)) {
        (void)platform.show_window(name);
        (void)platform.focus_window(name);
        platform.emit("window://shown", nlohmann::json(name));
        return {};
    }
    return platform.create_window(platform::WindowOptions {
        .label = name,
        .url = platform::app_page_url("shell/index.html"),
        .title = std::string(look->title),
        .size = look->size,
        .min_size = platform::Size { 720, 540 },
        .centered = true,
        .navigation_filter = keep_on_app_pages,
        .title_from_page = true,
    });
}

void hide_shell_window(Services& services, std::string_view label)
{
    // Unknown labels are ignored here, where show_shell_window answers NotFound.
    if (!look_of(label))
        return;
    std::string const name(label);
    if (services.platform.has_window(name))
        (void)services.platform.hide_window(name);
}

}
