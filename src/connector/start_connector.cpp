#include "connector/start_connector.h"

#include "connector/credentials.h"
#include "connector/errors.h"
#include "connector/home_address.h"
#include "connector/line_protocol.h"
#include "connector/supervisor.h"
#include "connector/texts.h"
#include "support/utf8.h"

#include <sys/stat.h>

#include <cstdlib>

namespace connector {

namespace {

constexpr char const* capture_helper_name = "parvel-desktop-capture";

// The capture helper beside the application's program: a regular file, not a link, with a
// UTF-8 path; anything else leaves it out.
std::optional<std::string> capture_helper(ConnectorApp const& app)
{
    auto executable = app.executable_path ? app.executable_path() : std::nullopt;
    if (!executable)
        return std::nullopt;
    auto helper = executable->parent_path() / capture_helper_name;
    struct stat info { };
    if (::lstat(helper.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !support::utf8::is_valid(helper.native()))
        return std::nullopt;
    return helper.native();
}

}

bool needs_connector(ConnectorState const& state, Registration const& registration)
{
    if (!registration.enabled)
        return false;
    auto entry = state.connections.find(registration.home_instance_id);
    if (entry == state.connections.end())
        return true;
    return !entry->second.child && entry->second.status != "replaced";
}

Result<void> start_connector(ConnectorApp const& app, Registration const& registration, ConnectorRuntime const& runtime,
    std::filesystem::path const& dir)
{
    auto& manager = *app.manager;
    if (manager.is_exiting() || !registration.enabled)
        return {};
    auto needed = manager.state().with([&](ConnectorState& state) { return needs_connector(state, registration); });
    if (needed.is_error())
        return state_busy();
    if (!needed.value())
        return {};

    auto local = app.local_home_origin ? app.local_home_origin() : std::nullopt;
    auto origin = TRY(validate_home_origin(registration.origin, local));
    auto token
        = TRY(read_credential(*app.keychain, dir / "secrets", credential_key(registration), registration.storage));
    auto capture = runtime.is_packaged() ? capture_helper(app) : std::nullopt;
    auto config = build_connect_config(registration, origin.allow_loopback_http, token, capture);
    auto command = connector_command(runtime, dir);
    command.argv.push_back("computer-connector");
    // The capture helper that the child starts for a display share reaches the X server only
    // through these; the rest of the cleared environment stays cleared.
    if (capture) {
        for (auto const* name : { "DISPLAY", "XAUTHORITY" }) {
            if (auto const* value = std::getenv(name))
                command.environment.set(name, value);
        }
    }
    // Not a structured binding: clang 14 cannot capture one in the lambda below.
    auto spawned = TRY(spawn_connector(std::move(command), config, connector_line_limit, manager.timings()));
    auto& process = spawned.first;
    auto& lines = spawned.second;

    std::optional<std::uint64_t> sequence;
    auto recorded = manager.state().with([&](ConnectorState& state) {
        if (manager.is_exiting())
            return; // the child is discarded below, which stops it
        sequence = ++state.next_sequence;
        // An entry replaced here has no child (checked above), so dropping it stops nothing.
        state.connections[registration.home_instance_id] = Connection {
            .status = "connecting",
            .browser = {},
            .desktop = {},
            .sequence = *sequence,
            .child = std::move(process),
        };
    });
    if (recorded.is_error())
        return state_busy();
    if (!sequence)
        return {};
    spawn_connector_supervisor({ std::move(lines), app, registration, dir, *sequence });
    return {};
}

}
