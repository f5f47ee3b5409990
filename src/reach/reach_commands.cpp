#include "reach/reach_commands.h"

#include "reach/discover.h"
#include "reach/reach_change.h"
#include "reach/tailnet_status.h"

namespace reach {

namespace {

using Json = nlohmann::json;

}

void add_reach_commands(shell::CommandBodies& bodies, shell::ShellServices& services, TailscaleOptions options)
{
    auto& s = services;
    bodies.async["local_server_reach"] = [&s, options](shell::CommandInput const& in) -> Result<shell::BlockingWork> {
        return shell::BlockingWork([&s, options, on = in.args.flag("on")]() -> Result<Json> { return change_local_reach(s, on, options); });
    };
    bodies.async["tailscale_status"] = [options](shell::CommandInput const&) -> Result<shell::BlockingWork> {
        return shell::BlockingWork([options]() -> Result<Json> { return tailscale_state(options); });
    };
    bodies.async["discover"] = [&s, options](shell::CommandInput const&) -> Result<shell::BlockingWork> {
        // The local entry is read before the hand-over, the tailnet on the pool.
        auto local = running_local_address(s);
        return shell::BlockingWork([options, local = std::move(local)]() -> Result<Json> {
            auto status = read_tailscale_status(options);
            return discovered_servers(local, status ? tailnet_addresses(*status) : std::vector<std::string> {});
        });
    };
}

}
