#include "backend/acceptance_check.h"
#include "config/window_icon.h"
#include "main/app_handle.h"
#include "main/later_work.h"
#include "main/managed_states.h"
#include "main/resources_dir.h"
#include "main/startup.h"
#include "main/window_helpers.h"
#include "platform/gtk/gtk_platform.h"
#include "support/app_dirs.h"

#include <csignal>
#ifdef PARVEL_UPDATE_TEST_BUILD
#    include <signal.h>
#    include <unistd.h>

#    include <cstdlib>
#    include <fstream>
#    include <iterator>
#endif
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    // A peer that went away must not kill the application; children get SIGPIPE back.
    std::signal(SIGPIPE, SIG_IGN);

    auto context = app::build_context_on_large_stack();

    std::vector<std::string_view> arguments(argv, argv + argc);
    if (app::wants_check_standalone(arguments))
        return backend::run_check_standalone(app::resources_dir(), context.version_text());

    // The window icon drawn large enough for the About dialog; the desktop scales it down.
    constexpr int icon_pixels = 128;
    std::filesystem::path website_data;
    if (auto dirs = support::app_dirs(context.identifier()); !dirs.is_error())
        website_data = app::website_data_dir(dirs.value().data_dir, context);

    // The platform and the states live until the process ends: detached workers may reach them
    // up to the last moment, so they are never destroyed.
    auto* platform = new platform::GtkPlatform(platform::GtkPlatformOptions {
        .application_id = context.identifier(),
        .single_instance = true,
        .website_data_dir = website_data,
        .app_resources = app::serve_app_page,
        .exit_on_sigterm = true,
        .url_opener = {},
        .arguments = std::vector<std::string>(argv, argv + argc),
        .product_name = std::string(context.product_name()),
        .version_text = context.version_text(),
        .icon_rgba = config::draw_window_icon(icon_pixels),
        .icon_size = icon_pixels,
    });
    auto* states = new app::StateRegistry;
    app::register_managed_states(*states, context);
    if (context.is_production())
        app::remember_install_root();
#ifdef PARVEL_UPDATE_TEST_BUILD
    // The update test's own build of the program: the updater settings (loopback endpoints, the
    // test's key and certificate authority) come from the file the test names.
    if (char const* path = std::getenv("PARVEL_TEST_UPDATER_SETTINGS")) {
        std::ifstream file(path);
        app::override_updater_section(nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(file), {})));
    }
    // Fault injection: the rename fallback instead of the exchange, a kill at a step of the swap,
    // a shorter stall limit for the download.
    {
        stable_update::InstallOptions install;
        stable_update::TransferLimits transfer;
        auto const* swap = std::getenv("PARVEL_TEST_SWAP");
        install.allow_exchange = !swap || std::string_view(swap) != "fallback";
        if (char const* kill_at = std::getenv("PARVEL_TEST_KILL_AT")) {
            std::string_view const name = kill_at;
            auto const step = name == "staged" ? stable_update::SwapStep::Staged
                : name == "aside"              ? stable_update::SwapStep::OldRootAside
                                               : stable_update::SwapStep::NewRootIn;
            install.on_step = [step](stable_update::SwapStep reached) {
                if (reached == step)
                    ::kill(::getpid(), SIGKILL);
            };
        }
        if (char const* stall = std::getenv("PARVEL_TEST_DOWNLOAD_STALL_MS"))
            transfer.download_stall = std::chrono::milliseconds(std::atoi(stall));
        app::override_update_limits(std::move(install), transfer);
    }
#endif
    app::AppHandle handle(*platform, context, *states);
    app::install_handlers(handle);
    return platform->run();
}
