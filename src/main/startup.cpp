#include "main/startup.h"

#include "backend/backend_state.h"
#include "config/embedded_assets.h"
#include "main/live_address.h"
#include "main/window_helpers.h"
#include "platform/app_url.h"
#include "shell/command_table.h"
#include "shell/dispatcher.h"
#include "shell/platform_bridge.h"
#include "shell/shell_commands.h"
#include "shell/shell_services.h"
#include "shell/shell_state.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace app {

config::AppContext build_context_on_large_stack()
{
    struct Job {
        std::optional<config::AppContext> context;
        bool failed = false;
    } job;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
    pthread_t thread;
    auto body = [](void* data) -> void* {
        auto* job = static_cast<Job*>(data);
        pthread_setname_np(pthread_self(), "parvel-config");
        try {
            job->context.emplace(config::build_app_context());
        } catch (std::exception const&) {
            job->failed = true;
        }
        return nullptr;
    };
    if (pthread_create(&thread, &attributes, body, &job) != 0) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        std::abort();
    }
    pthread_attr_destroy(&attributes);
    pthread_join(thread, nullptr);
    if (job.failed || !job.context) {
        std::fputs("the built-in configuration failed while it was being created\n", stderr);
        std::exit(101);
    }
    return std::move(*job.context);
}

bool wants_check_standalone(std::vector<std::string_view> const& arguments)
{
    for (auto argument : arguments) {
        if (argument == "--check-standalone")
            return true;
    }
    return false;
}

std::optional<platform::AppResource> serve_app_page(std::string_view path_with_query)
{
    auto answer = config::serve_embedded_asset(path_with_query);
    if (!answer)
        return std::nullopt;
    return platform::AppResource { .body = std::move(answer->body), .media_type = std::move(answer->media_type), .headers = std::move(answer->headers) };
}

namespace {

void install_command_handler(AppHandle const& app)
{
    auto& platform = app.platform();
    auto& live = app.state<LiveAddress>();
    // Lives as long as the process, like the states it reaches.
    // FIXME: the live window, the connect worker, the computers window and the status object
    // join the hooks as they land; until then the commands that need them say so.
    auto* services = new shell::ShellServices {
        .platform = platform,
        .state = app.state<shell::ShellState>(),
        .backend = app.state<backend::Backend>(),
        .app = app.context(),
        .app_dirs = [identifier = app.context().identifier()] { return support::app_dirs(identifier); },
        .hooks = {
            .live_address = [&live] { return live.get_live_address(); },
            .set_live_address = [&live](std::string address, std::uint16_t port) { live.set_live_address(std::move(address), port); },
        },
    };
    shell::CommandBodies bodies;
    shell::add_shell_commands(bodies, *services);
    auto* dispatcher = new shell::Dispatcher(shell::build_command_table(std::move(bodies), platform::is_app_local_url),
        services->state, shell::platform_blocking_runner(platform));
    platform.set_command_handler([dispatcher](platform::CommandCall& call) { return shell::dispatch_platform_call(*dispatcher, call); });
}

// FIXME: until the setup of the first window lands, start-up shows the starting page.
Result<void> setup_app(AppHandle const& app)
{
    return open_or_focus_window(app, "main", "starting.html", std::string(app.context().product_name()), 1440, 960);
}

}

void install_handlers(AppHandle const& app)
{
    auto& platform = app.platform();
    install_command_handler(app);
    platform.set_close_request_handler([&platform](std::string const& label) { return handle_close_request(platform, label); });
    platform.set_ready_handler([app] { return setup_app(app); });
    // FIXME: the application menu and its handler come with the menu work; no item exists yet.
    platform.set_menu_handler([](std::string const&) {});
    platform.set_run_event_handler([app](platform::RunEvent const& event) {
        // FIXME: opened links and re-activation come with the run-event work. At exit the local
        // home that this application started is stopped.
        if (event.kind == platform::RunEvent::Kind::Exit)
            app.state<backend::Backend>().stop_backend();
    });
}

}
