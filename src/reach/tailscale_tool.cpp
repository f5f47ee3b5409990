/*
 * Finds the tool and runs it once to completion under a time limit, returning its separated output
 * as a TailscaleRun. Each run looks the program up again through the options' locate function, so
 * a caller can supply another finder.
 */
#include "reach/tailscale_tool.h"

#include "places/find_executable.h"
#include "support/process.h"

#include <cstdlib>

namespace reach {

std::optional<std::filesystem::path> locate_tailscale()
{
    std::optional<std::filesystem::path> home;
    // An unset or empty HOME passes no home folder to the search.
    if (char const* value = std::getenv("HOME"); value && *value)
        home = value;
    return places::find_executable("tailscale", home);
}

TailscaleOptions default_tailscale_options()
{
    return TailscaleOptions { .locate = locate_tailscale };
}

std::optional<TailscaleRun> run_tailscale(
    TailscaleOptions const& options, std::vector<std::string> const& args, std::chrono::milliseconds limit)
{
    // A missing locate function counts as a missing tool.
    auto tool = options.locate ? options.locate() : std::nullopt;
    if (!tool)
        return std::nullopt;
    support::SpawnOptions spawn { .argv = { tool->string() } };
    spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
    spawn.environment.set("TAILSCALE_BE_CLI", "1");
    // No input is given. A nonzero exit is still a run, returned with success false; only a start
    // failure or timeout gives none.
    auto ran = support::run_to_completion(std::move(spawn), std::nullopt, limit);
    if (ran.is_error())
        return std::nullopt;
    auto& output = ran.value();
    return TailscaleRun {
        .success = output.status.is_success(), .out = std::move(output.out), .err = std::move(output.err)
    };
}

}
