#include "main/run_desktop.h"

#include "backend/acceptance_check.h"
#include "config/window_icon.h"
#include "main/app_handle.h"
#include "main/live_texts.h"
#include "main/local_home_wiring.h"
#include "main/managed_states.h"
#include "main/resources_dir.h"
#include "main/startup.h"
#include "main/update_wiring.h"
#include "main/window_helpers.h"
#include "platform/gtk/gtk_display.h"
#include "platform/gtk/gtk_platform.h"
#include "support/app_dirs.h"
#include "support/log.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace app {

namespace {

// The icon's drawings for the windows, which pick the size they show.
std::vector<std::vector<std::uint8_t>> icon_pngs()
{
    std::vector<std::vector<std::uint8_t>> pngs;
    for (auto const& picture : config::icon_pictures())
        pngs.emplace_back(picture.png.begin(), picture.png.end());
    return pngs;
}

}

int run_desktop(int argc, char** argv)
{
    // A peer that went away must not kill the application; children get SIGPIPE back.
    std::signal(SIGPIPE, SIG_IGN);

    auto built_context = build_context_on_large_stack();

    std::vector<std::string_view> arguments(argv, argv + argc);
    if (wants_check_standalone(arguments))
        return backend::run_check_standalone(resources_dir(), built_context.version_text());

    // Building the application needs the desktop's display.
    if (auto display = platform::open_gtk_display(); display.is_error()) {
        support::log_failure(texts::start_failed_line, display.error());
        return 1;
    }

    std::filesystem::path website_data;
    if (auto dirs = support::app_dirs(built_context.identifier()); !dirs.is_error())
        website_data = website_data_dir(dirs.value().data_dir, built_context);

    // The configuration, the platform and the states live until the process ends: a worker that
    // outlasts the exit's wait may reach them up to the last moment, so they are never destroyed.
    auto const& context = *new config::AppContext(std::move(built_context));
    auto* platform = new platform::GtkPlatform(platform::GtkPlatformOptions {
        .application_id = context.identifier(),
        .single_instance = true,
        .website_data_dir = website_data,
        .app_resources = serve_app_page,
        .exit_on_sigterm = true,
        .url_opener = {},
        .arguments = std::vector<std::string>(argv, argv + argc),
        .product_name = std::string(context.product_name()),
        .version_text = context.version_text(),
        .icon_pngs = icon_pngs(),
    });
    auto* states = new StateRegistry;
    register_managed_states(*states, context);
    if (context.is_production())
        remember_install_root();
    AppHandle handle(*platform, context, *states);
    register_local_home_services(handle);
    register_command_states(handle);
    install_handlers(handle);
    int const code = platform->run();
    // The exit has waited for the workers and the blocking pool. One still running past its wait
    // would meet the program's statics being destroyed under it: the process ends without that.
    if (platform->workers().running() > 0 || platform->blocking_pool().running() > 0) {
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}

}
