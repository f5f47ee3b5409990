#include "reach/reach_commands.h"

#include "reach/discover.h"
#include "reach/reach_change.h"
#include "reach/tailnet_status.h"
#include "support/log.h"

#include <exception>
#include <string>
#include <vector>

namespace reach {

namespace {

using Json = nlohmann::json;

}

void add_reach_commands(commands::CommandBodies& bodies, LocalHome& home, TailscaleOptions options)
{
    auto& h = home;
    bodies.async["local_server_reach"]
        = [&h, options](commands::CommandInput const& in) -> Result<commands::BlockingWork> {
        return commands::BlockingWork(
            [&h, options, on = in.args.flag("on")]() -> Result<Json> { return change_local_reach(h, on, options); });
    };
    bodies.async["tailscale_status"] = [options](commands::CommandInput const&) -> Result<commands::BlockingWork> {
        return commands::BlockingWork([options]() -> Result<Json> { return tailscale_state(options); });
    };
    bodies.async["discover"] = [&h, options](commands::CommandInput const&) -> Result<commands::BlockingWork> {
        // The local entry is read before the hand-over, the tailnet on the pool.
        auto local = running_local_address(h);
        return commands::BlockingWork([options, local = std::move(local)]() -> Result<Json> {
            // A tailnet query that breaks on the way gives no tailnet entries, never a failed
            // answer: this home is still listed.
            std::vector<std::string> tailnet;
            try {
                if (auto status = read_tailscale_status(options))
                    tailnet = tailnet_addresses(*status);
            } catch (std::exception const& fault) {
                support::log_error("discover: the tailnet query", Error::make(ErrorCode::Failed, {}, fault.what()));
            }
            return discovered_servers(local, tailnet);
        });
    };
}

}
