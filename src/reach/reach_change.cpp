/*
 * Switches tailnet publication of the local home on or off. change_local_reach clears the stop
 * flag, reads the record and the phase, takes a restart, and hands them to switch_on or
 * switch_off. Each keeps public-url and the state record matched to what tailscale serve
 * publishes, answers a reach problem with a reason word on any failure, and emits progress stages
 * to pages.
 */
#include "reach/reach_change.h"

#include "backend/local_state.h"
#include "backend/record_file.h"
#include "backend/texts.h"
#include "platform/platform.h"
#include "reach/serve_port.h"
#include "reach/tailscale_serve.h"

#include <functional>
#include <system_error>

namespace reach {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

Json reason(char const* text)
{
    return Json { { "reason", text } };
}

void emit_reach_event(LocalHome& home, Json payload)
{
    home.platform.emit("local-server://reach", std::move(payload));
}

bool withdraw_serve(TailscaleOptions const& options, std::uint16_t https_port)
{
    // Uses the off time limit from the options; answers true only when the tool ran and reported
    // success.
    auto run = run_tailscale(options, { "serve", "--https=" + std::to_string(https_port), "off" }, options.limits.off);
    return run && run->success;
}

using Restart = std::function<Result<void>()>;

Json switch_off(LocalHome& home, support::AppDirs const& dirs, backend::LocalState const& recorded, bool running,
    Restart const& restart, TailscaleOptions const& options)
{
    // A withdrawal that did not happen keeps the publication recorded, so the page still shows
    // it and the user can try again.
    if (recorded.public_url && !withdraw_serve(options, published_https_port(*recorded.public_url)))
        return reach_problem(reason("serve"));
    // The file goes first, then the record loses both public_url and reach_port; either step
    // failing answers reason back.
    if (save_public_url(dirs.data_dir, std::nullopt).is_error())
        return reach_problem(reason("back"));
    auto saved = backend::update_local_state(
        dirs.config_dir, dirs.data_dir, [](backend::LocalState& state) -> Result<backend::Change> {
            state.public_url.reset();
            state.reach_port.reset();
            return backend::Change::Save;
        });
    if (saved.is_error())
        return reach_problem(reason("back"));
    // Only a running home is restarted; a stopped one is left stopped.
    if (running) {
        emit_reach_event(home, Json { { "stage", "restarting" } });
        if (restart().is_error())
            return reach_problem(reason("back"));
    }
    // The record is read again after the restart, so the answer carries the url now recorded, or
    // an empty string when none is.
    auto const url = backend::load_local_state(dirs.config_dir, dirs.data_dir).url;
    return Json { { "ok", true }, { "url", url.value_or("") } };
}

Json switch_on(LocalHome& home, support::AppDirs const& dirs, backend::LocalState const& recorded, bool running,
    Restart const& restart, TailscaleOptions const& options)
{
    // Publishing needs a running home with a recorded url; otherwise the switch answers reason
    // start before tailscale is run.
    auto local_port = running && recorded.url ? port_after_last_colon(*recorded.url) : std::nullopt;
    if (!local_port)
        return reach_problem(reason("start"));

    emit_reach_event(home, Json { { "stage", "sharing" } });
    auto published = publish_with_tailscale_serve(
        *local_port,
        [&home](std::string const& url) {
            emit_reach_event(home, Json { { "stage", "approve" }, { "url", url } });
        },
        [&home] { return home.stop.load(); }, options);
    if (auto const* error = std::get_if<ServeError>(&published))
        return reach_problem(error->problem());
    auto const& address = std::get<std::string>(published);

    auto record = [&](backend::LocalState& state) -> Result<backend::Change> {
        state.public_url = address;
        state.reach_port = *local_port;
        return backend::Change::Save;
    };
    // The && short-circuits: the record is updated only if public-url was written.
    bool const recorded_now = !save_public_url(dirs.data_dir, address).is_error()
        && !backend::update_local_state(dirs.config_dir, dirs.data_dir, record).is_error();
    if (!recorded_now) {
        // Nothing would ever withdraw an unrecorded publication, and the next start of the home
        // would be told an address the record does not know: take both back.
        (void)save_public_url(dirs.data_dir, std::nullopt);
        (void)withdraw_serve(options, published_https_port(address));
        return reach_problem(reason("serve"));
    }

    // Unlike switch_off, the restart here is unconditional, since the local port check already
    // required a running home.
    emit_reach_event(home, Json { { "stage", "restarting" } });
    if (restart().is_error())
        return reach_problem(reason("start"));
    return Json { { "ok", true }, { "url", address } };
}

}

Result<void> save_public_url(fs::path const& data_dir, std::optional<std::string> const& address)
{
    auto const path = data_dir / "public-url";
    // Writing replaces the file's whole content with the address; with no address the file is
    // removed, and fs::remove with an error_code reports a missing file as no error.
    if (address)
        return backend::write_record_file(path, *address);
    std::error_code error;
    fs::remove(path, error);
    if (error)
        return Error::make(ErrorCode::Io, std::string(backend::texts::record_unsavable),
            "remove " + path.string() + ": " + error.message());
    return {};
}

Json reach_problem(Json problem)
{
    return Json { { "ok", false }, { "problem", std::move(problem) } };
}

Json change_local_reach(LocalHome& home, bool on, TailscaleOptions const& options)
{
    auto dirs = home.app_dirs();
    if (dirs.is_error())
        return reach_problem(reason("serve"));
    // Cleared before anything else, so a stop left from an earlier change cannot end this one.
    home.stop.store(false);
    auto const recorded = backend::load_local_state(dirs.value().config_dir, dirs.value().data_dir);
    bool const running = home.phase() == "running";
    auto const restart = home.ask_restart();
    return on ? switch_on(home, dirs.value(), recorded, running, restart, options)
              : switch_off(home, dirs.value(), recorded, running, restart, options);
}

void withdraw_publication(LocalHome& home, TailscaleOptions const& options)
{
    auto dirs = home.app_dirs();
    if (dirs.is_error())
        return;
    auto const recorded = backend::load_local_state(dirs.value().config_dir, dirs.value().data_dir);
    // Without a recorded address nothing is run; otherwise the serve withdrawal and the file
    // removal each run whatever the other answers, and the state record keeps its public_url.
    if (!recorded.public_url)
        return;
    (void)withdraw_serve(options, published_https_port(*recorded.public_url));
    (void)save_public_url(dirs.value().data_dir, std::nullopt);
}

}
