#include "local_home/home_lifecycle.h"

#include "backend/backend_start.h"
#include "backend/backend_state.h"
#include "backend/local_state.h"
#include "backend/record_file.h"
#include "backend/runtime_command.h"
#include "backend/server_list.h"
#include "backend/texts.h"
#include "config/app_context.h"
#include "local_home/home_phase.h"
#include "model_settings/model_env_file.h"
#include "support/home_origin.h"
#include "support/private_storage.h"

#include <signal.h>

#include <algorithm>
#include <utility>

namespace local_home {

namespace {

namespace fs = std::filesystem;

bool is_regular(fs::path const& path)
{
    std::error_code error;
    return fs::is_regular_file(path, error);
}

void dedupe(std::vector<std::string>& servers)
{
    std::vector<std::string> kept;
    for (auto& server : servers) {
        if (std::find(kept.begin(), kept.end(), server) == kept.end())
            kept.push_back(std::move(server));
    }
    servers = std::move(kept);
}

// The saved homes after a home came up at `address`, where the local home used to be `old_url`.
Result<void> move_local_address(
    backend::ServerList& list, std::optional<std::string> const& old_url, std::string const& address)
{
    auto new_origin = support::normalize_origin(address);
    auto old_origin = old_url ? support::normalize_origin(*old_url) : std::nullopt;
    if (new_origin && old_origin && *new_origin != *old_origin) {
        for (auto& server : list.servers) {
            if (server == *old_origin)
                server = *new_origin;
        }
        if (list.current == *old_origin)
            list.current = *new_origin;
        dedupe(list.servers);
    }
    if (!list.current || support::is_loopback_http_origin(*list.current))
        TRY(backend::add_server_address(list, address));
    return {};
}

// A home that ends on its own after its start is failing, and the status says why.
void watch_local_home(Services& services, std::uint32_t pid, std::uint16_t port)
{
    services.backend.watch_home_exit(pid, port, services.home_watch_interval, [&services](support::ExitStatus status) {
        set_local_home_failing(services, backend::texts::backend_exited(backend::exit_status_text(status)));
    });
}

void kill_started(backend::StartedHome& home)
{
    (void)home.child.kill(SIGKILL);
    (void)home.child.wait();
}

Result<void> start_and_record(Services& services, OpenWindow open_window, StartRequest request)
{
    auto dirs = TRY(services.app_dirs());
    auto resources = TRY(services.resources_dir());
    auto const web = resources / "web";
    auto const runtime = resources / "runtime" / "lumaqcode-runtime";
    auto const model_settings = ::model_settings::model_env_path(dirs.config_dir, dirs.data_dir);

    std::optional<backend::BackendJson> development;
    if (!is_regular(runtime)) {
        auto text = backend::read_record_file(dirs.config_dir / "backend.json");
        if (!text)
            return {}; // neither a packaged runtime nor a development one: nothing to start
        auto parsed = TRY(backend::parse_backend_json(*text));
        if (model_settings)
            parsed.env_file = *model_settings;
        development = std::move(parsed);
    }

    if (auto made = support::create_private_dirs(dirs.data_dir); made.is_error())
        return Error::make(ErrorCode::Io, std::string(backend::texts::file_error), made.error().detail);

    auto& backend = services.backend;
    auto& home_state = services.state;
    auto stopped_since = [&home_state, request] { return home_state.stopped_since(request); };
    {
        // A stop, hold or erase may have come since the start was asked for: it wins.
        std::lock_guard lifecycle(home_state.lifecycle_mutex);
        if (stopped_since())
            return {};
        backend.stop_home();
        set_local_home_phase(services, "starting");
    }

    // From here on a failure leaves no home running, so the phase must not say one is. A stop
    // that came meanwhile has said what is true already and wanted this attempt to end.
    auto fail_holding_lifecycle = [&](Error error) -> Result<void> {
        if (stopped_since())
            return {};
        set_local_home_failing(services, error.user_text);
        return error;
    };
    auto fail = [&](Error error) -> Result<void> {
        std::lock_guard lifecycle(home_state.lifecycle_mutex);
        return fail_holding_lifecycle(std::move(error));
    };

    auto owner_key = backend::ensure_owner_key(dirs.data_dir / "owner-key");
    if (owner_key.is_error())
        return fail(owner_key.release_error());

    backend::StartLocation location {
        .places = { .home_dir = dirs.data_dir / "home", .ui_dir = web },
        .log_file = dirs.data_dir / "backend.log",
    };
    auto limits = services.start_limits;
    limits.abandoned = stopped_since;
    auto started = development ? backend::start_dev_runtime(*development, location, owner_key.value(), limits)
                               : backend::start_packaged_runtime(runtime, model_settings, location, owner_key.value(),
                                   services.app.version_text(), limits);
    if (started.is_error())
        return fail(started.release_error());
    auto home = started.release_value();
    auto const port = home.port;

    {
        // Recorded and watched under the lock, so a stop (the exit too) either finds this home in
        // Backend with its watch or ended it here.
        std::lock_guard lifecycle(home_state.lifecycle_mutex);
        if (stopped_since()) {
            kill_started(home);
            return {};
        }
        // Backend holds the child before the phase says "running": whoever sees "running" finds
        // its port, and does not start the home a second time.
        if (auto taken = backend.record_started_home(std::move(home.child), home.info); taken.is_error())
            return fail_holding_lifecycle(taken.release_error());
        if (auto recorded = record_local_home_running(services, port); recorded.is_error()) {
            backend.stop_home();
            return fail_holding_lifecycle(recorded.release_error());
        }
        watch_local_home(services, home.info.pid, port);
    }
    if (open_window == OpenWindow::Yes) {
        if (auto shown = services.hooks.open_live_login(port, owner_key.value()); shown.is_error()) {
            backend.stop_home();
            return fail(shown.release_error());
        }
    }
    services.hooks.start_connectors();
    return {};
}

}

Result<void> record_local_home_running(Services& services, std::uint16_t port)
{
    auto dirs = TRY(services.app_dirs());
    auto const address = "http://127.0.0.1:" + std::to_string(port);
    auto const old_url = backend::load_local_state(dirs.config_dir, dirs.data_dir).url;
    // Try the list first: a refused address must leave both records as they were.
    auto trial = backend::load_server_list(dirs.config_dir);
    TRY(move_local_address(trial, old_url, address));

    bool republish = false;
    // A home that runs is not held, whoever asked for the start: a hold left in the record would
    // keep the home off at the next launch and the status would offer to hold it again.
    bool held_before = false;
    std::optional<std::uint64_t> held_until_before;
    TRY(backend::update_local_state(
        dirs.config_dir, dirs.data_dir, [&](backend::LocalState& state) -> Result<backend::Change> {
            state.url = address;
            state.installed = true;
            held_before = std::exchange(state.held, false);
            held_until_before = std::exchange(state.held_until, std::nullopt);
            republish = state.public_url.has_value() && state.reach_port != port;
            return backend::Change::Save;
        }));
    auto listed
        = backend::update_server_list(dirs.config_dir, [&](backend::ServerList& list) -> Result<backend::Change> {
              TRY(move_local_address(list, old_url, address));
              return backend::Change::Save;
          });
    if (listed.is_error()) {
        // The start fails: its hold stands as it was. A stop or hold cannot come in between, as
        // both write the record under the lifecycle lock that the start holds here.
        if (held_before) {
            (void)backend::update_local_state(
                dirs.config_dir, dirs.data_dir, [&](backend::LocalState& state) -> Result<backend::Change> {
                    state.held = held_before;
                    state.held_until = held_until_before;
                    return backend::Change::Save;
                });
        }
        return listed.release_error();
    }
    set_local_home_phase(services, "running");
    if (republish)
        services.hooks.republish(port);
    return {};
}

Result<void> connect_local_home(Services& services, OpenWindow open_window, StartRequest request)
{
    std::lock_guard gate(services.state.connection_gate);
    return start_and_record(services, open_window, request);
}

Result<void> connect_local_home(Services& services, OpenWindow open_window)
{
    return connect_local_home(services, open_window, services.state.start_request());
}

}
