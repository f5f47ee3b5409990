#include "shell/shell_windows.h"

#include "platform/app_url.h"
#include "platform/platform.h"
#include "shell/opened_link.h"
#include "shell/texts.h"
#include "support/log.h"

namespace shell {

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

platform::Capability starting_page_capability()
{
    return platform::Capability {
        .identifier = "dev-starting-page",
        .windows = { "main", "live" },
        .app_pages = true,
        .remote_urls = {},
        .permissions = { "core:event:allow-listen", "core:event:allow-unlisten" },
    };
}

Result<void> show_shell_window(ShellServices& services, std::string_view label)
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

void hide_shell_window(ShellServices& services, std::string_view label)
{
    if (!look_of(label))
        return;
    std::string const name(label);
    if (services.platform.has_window(name))
        (void)services.platform.hide_window(name);
}

Result<void> welcome_add(ShellServices& services)
{
    services.state.set_welcome_mode("add");
    return show_shell_window(services, "welcome");
}

void handle_opened_link(ShellServices& services, std::string_view text)
{
    if (auto pair = parse_pair_link(text)) {
        services.state.store_pair_link(std::move(*pair));
        if (auto opened = services.hooks.open_computers_window(); opened.is_error())
            support::log_failure(texts::computers_window_unopened_line, opened.error());
        return;
    }
    if (auto link = parse_connect_link(text)) {
        services.state.store_pending_link(std::move(*link));
        if (auto shown = show_shell_window(services, "welcome"); shown.is_error())
            support::log_failure(texts::welcome_window_unopened_line, shown.error());
        services.platform.emit("link://pending", nullptr);
    }
}

}
