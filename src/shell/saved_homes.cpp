/*
 * Lists, chooses, removes and signs out of saved homes, and opens the chosen one in the live
 * window. server_choose normalizes the address, records it in the server list, then takes one of
 * three paths: this computer's own home through an owner-key handover, another loopback http
 * origin opened directly, or an https origin that first gets a live capability. server_remove and
 * server_sign_out touch the live window only when its address equals the normalized origin.
 */
#include "shell/saved_homes.h"

#include "backend/api_requests.h"
#include "backend/backend_state.h"
#include "backend/local_state.h"
#include "backend/runtime_command.h"
#include "backend/server_list.h"
#include "backend/startup_target.h"
#include "local_home/home_lifecycle.h"
#include "platform/platform.h"
#include "shell/texts.h"
#include "support/home_origin.h"
#include "support/url_parts.h"

namespace shell {

namespace {

Result<std::string> page_path(std::optional<std::string> const& page)
{
    auto path = backend::home_page_path(page ? std::optional<std::string_view>(*page) : std::nullopt);
    if (path.is_error())
        return Error::make(ErrorCode::InvalidData, std::string(texts::bad_page_path), path.error().detail);
    return path.release_value();
}

// The origin joined with the page path, when that is still an address.
Result<std::string> join(std::string const& origin, std::string const& path)
{
    // Plain concatenation; the result must still parse as a URL, else the bad-address text carries
    // the joined string.
    auto url = origin + path;
    if (!support::parse_url(url))
        return Error::make(ErrorCode::InvalidData, std::string(texts::bad_address), url);
    return url;
}

bool is_this_computers_home(backend::LocalState const& state, std::string const& origin)
{
    if (state.url && *state.url == origin)
        return true;
    if (backend::is_published_local_address(state, origin))
        return true;
    // Any loopback http origin counts as this computer's home once the home is installed, even if
    // its port differs from the recorded URL.
    return support::is_loopback_http_origin(origin) && state.installed;
}

Result<void> open_local_home(local_home::Services& services, support::AppDirs const& dirs)
{
    auto port = services.backend.running_home_port();
    // Without a port or outside "running", a start is requested and the call succeeds without
    // opening a window.
    if (!port || services.state.phase() != "running") {
        request_start(services);
        return {};
    }
    // TRY returns the first error early; the owner key lives in the data folder.
    auto key = TRY(backend::ensure_owner_key(dirs.data_dir / "owner-key"));
    auto handover = TRY(backend::request_handover_url(*port, key));
    if (!support::parse_url(handover))
        return Error::make(ErrorCode::InvalidData, std::string(texts::bad_login_address));
    // The live address is set before the window opens, using the loopback address and the running
    // port.
    services.hooks.set_live_address("http://127.0.0.1:" + std::to_string(*port), *port);
    return services.hooks.open_live_window(handover);
}

}

std::string live_capability_identifier(std::string_view origin)
{
    std::string identifier = "dev-live-";
    for (char c : origin) {
        bool const keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        identifier += keep ? c : '-';
    }
    return identifier;
}

Result<nlohmann::json> servers_get(local_home::Services& services)
{
    auto dirs = TRY(services.app_dirs());
    auto list = backend::load_server_list(dirs.config_dir);
    // `current` is null when the list has none.
    return nlohmann::json {
        { "current", list.current ? nlohmann::json(*list.current) : nlohmann::json(nullptr) },
        { "servers", list.servers },
    };
}

Result<void> server_choose(
    local_home::Services& services, std::string_view server, std::optional<std::string> const& page)
{
    auto dirs = TRY(services.app_dirs());
    auto origin = support::normalize_origin(server);
    if (!origin)
        return Error::make(ErrorCode::Refused, std::string(texts::https_or_local_only));
    // The address is recorded in the list before the home is opened, so a failed open still leaves
    // it listed.
    TRY(backend::update_server_list(dirs.config_dir, [&](backend::ServerList& list) -> Result<backend::Change> {
        TRY(backend::add_server_address(list, *origin));
        return backend::Change::Save;
    }));

    auto const local = backend::load_local_state(dirs.config_dir, dirs.data_dir);
    if (is_this_computers_home(local, *origin))
        return open_local_home(services, dirs);

    if (support::is_loopback_http_origin(*origin)) {
        // A loopback home that is not this computer's gets port 0 and no capability grant, unlike
        // the https path.
        services.hooks.set_live_address(*origin, 0);
        auto path = TRY(page_path(page));
        auto url = TRY(join(*origin, path));
        return services.hooks.open_live_window(url);
    }
    return open_https_home(services, *origin, page);
}

Result<void> open_https_home(
    local_home::Services& services, std::string_view address, std::optional<std::string> const& page)
{
    auto origin = support::normalize_origin(address);
    if (!origin)
        return Error::make(ErrorCode::Refused, std::string(texts::https_only));
    auto path = TRY(page_path(page));
    auto url = TRY(join(*origin, path));
    services.hooks.set_live_address(*origin, 0);
    // The grant comes before the window opens; if it fails, no window opens.
    TRY(services.hooks.grant_live_origin(*origin, live_capability_identifier(*origin)));
    return services.hooks.open_live_window(url);
}

Result<void> server_remove(local_home::Services& services, std::string_view server)
{
    auto dirs = TRY(services.app_dirs());
    TRY(backend::update_server_list(dirs.config_dir, [&](backend::ServerList& list) -> Result<backend::Change> {
        backend::remove_server_address(list, server);
        return backend::Change::Save;
    }));
    auto origin = support::normalize_origin(server);
    // The live window is closed only when it shows the removed home; a failed close is ignored and
    // the live address is cleared anyway.
    if (origin && services.hooks.live_address() == *origin) {
        if (services.platform.has_window("live"))
            (void)services.platform.close_window("live");
        services.hooks.set_live_address("", 0);
    }
    return {};
}

Result<void> server_sign_out(local_home::Services& services, std::string_view server)
{
    auto origin = support::normalize_origin(server);
    // Sign-out does nothing and succeeds unless the live window exists and shows this origin.
    if (!origin || services.hooks.live_address() != *origin)
        return {};
    if (!services.platform.has_window("live"))
        return {};
    return services.platform.evaluate_script("live", std::string(texts::sign_out_script));
}

}
