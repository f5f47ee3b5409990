/*
 * Builds the pieces that start-up wires together. The configuration is built on a thread with a
 * larger stack, and embedded pages are served to the platform. The states the commands read are
 * registered, then the command dispatcher and platform handlers are built. register_command_states
 * has to come before install_handlers, since the dispatcher is built at once and its bodies fetch
 * the reach, model settings and update hooks from the registered states.
 */
#include "main/startup.h"

#include "backend/backend_state.h"
#include "commands/command_table.h"
#include "commands/dispatcher.h"
#include "commands/platform_bridge.h"
#include "config/embedded_assets.h"
#include "connector/computer_commands.h"
#include "local_home/services.h"
#include "local_home/state.h"
#include "main/app_menu.h"
#include "main/connector_wiring.h"
#include "main/gray_wiring.h"
#include "main/local_home_wiring.h"
#include "main/model_settings_window.h"
#include "main/reach_wiring.h"
#include "main/run_events.h"
#include "main/setup.h"
#include "main/window_helpers.h"
#include "model_settings/model_commands.h"
#include "platform/app_url.h"
#include "reach/reach_commands.h"
#include "shell/shell_commands.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

namespace app {

config::AppContext build_context_on_large_stack()
{
    struct Job {
        std::optional<config::AppContext> context;
        bool failed = false;
    } job;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // 8 MiB for the configuration thread. The caller joins it right away, so the call stays
    // synchronous and the job lives on this stack throughout.
    pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
    pthread_t thread;
    auto body = [](void* data) -> void* {
        auto* job = static_cast<Job*>(data);
        pthread_setname_np(pthread_self(), "parvel-config");
        try {
            // Only std::exception kinds are caught. A failure then ends the process below with a
            // message instead of escaping the thread.
            job->context.emplace(config::build_app_context());
        } catch (std::exception const&) {
            job->failed = true;
        }
        return nullptr;
    };
    // Without the thread there is no configuration, so the process aborts.
    if (pthread_create(&thread, &attributes, body, &job) != 0) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        std::abort();
    }
    pthread_attr_destroy(&attributes);
    pthread_join(thread, nullptr);
    // Exit status 101 covers both a thrown failure and a context never produced.
    if (job.failed || !job.context) {
        std::fputs("the built-in configuration failed while it was being created\n", stderr);
        std::exit(101);
    }
    return std::move(*job.context);
}

bool wants_check_standalone(std::vector<std::string_view> const& arguments)
{
    // An exact match anywhere in the list, the program name included; "--check-standalone=x" does
    // not count.
    for (auto argument : arguments) {
        if (argument == "--check-standalone")
            return true;
    }
    return false;
}

// None when no embedded asset answers the path. Otherwise the body, media type and headers are
// carried over unchanged.
std::optional<platform::AppResource> serve_app_page(std::string_view path_with_query)
{
    auto answer = config::serve_embedded_asset(path_with_query);
    if (!answer)
        return std::nullopt;
    return platform::AppResource { .body = std::move(answer->body),
        .media_type = std::move(answer->media_type),
        .headers = std::move(answer->headers) };
}

// A caller may supply update hooks; with none, make_gray_command_hooks builds them. Reach's
// registration reads the local home's services, so those must be registered first.
void register_command_states(AppHandle const& app, std::optional<gray_update::GrayCommandHooks> gray_hooks)
{
    register_reach_local_home(app);
    register_model_settings_hooks(app);
    register_gray_command_hooks(app, gray_hooks ? std::move(*gray_hooks) : make_gray_command_hooks(app));
}

// Every group adds its bodies to one table, and each reads a state registered by
// register_command_states, which must have run.
commands::CommandBodies make_command_bodies(AppHandle const& app)
{
    commands::CommandBodies bodies;
    shell::add_shell_commands(bodies, local_home_services(app), host_state(app));
    reach::add_reach_commands(bodies, reach_local_home(app), tailscale_options(app));
    model_settings::add_model_settings_commands(bodies, model_settings_hooks(app));
    gray_update::add_gray_update_commands(bodies, gray_command_hooks(app));
    connector::add_computer_commands(bodies, computer_commands(app));
    return bodies;
}

std::shared_ptr<commands::Dispatcher> make_command_dispatcher(AppHandle const& app)
{
    // One set of the local home's services, shared with setup, the menu and the run events.
    return std::make_shared<commands::Dispatcher>(
        commands::build_command_table(make_command_bodies(app), platform::is_app_local_url),
        local_home_services(app).state, commands::platform_blocking_runner(app.platform()));
}

namespace {

void install_command_handler(AppHandle const& app)
{
    // The reader owns the dispatcher, so it lives exactly as long as the platform that calls it;
    // calls are read and checked off the main thread and only their bodies run there.
    auto dispatcher = make_command_dispatcher(app);
    app.platform().set_command_reader([dispatcher](platform::CommandCall& call) { return dispatcher->read(call); });
}

}

// The close handler captures the platform by reference, and the platform is never destroyed; the
// other handlers copy the handle. setup_app runs only when the platform reports ready, after every
// handler here is set.
void install_handlers(AppHandle const& app)
{
    auto& platform = app.platform();
    install_command_handler(app);
    platform.set_close_request_handler(
        [&platform](std::string const& label) { return handle_close_request(platform, label); });
    platform.set_ready_handler([app] { return setup_app(app); });
    platform.set_menu_handler([app](std::string const& id) { handle_menu_event(app, id); });
    platform.set_run_event_handler([app](platform::RunEvent const& event) { handle_run_event(app, event); });
}

}
