/*
 * Publishes the local home again for a new local port and records the outcome. It loads the
 * recorded publication and offers the handler from the old port as one that may be replaced. It
 * runs the serve publication, then rechecks and updates the local state through
 * update_local_state. spawn_republisher only moves that run onto a named platform worker.
 */
#include "reach/republisher.h"

#include "backend/local_state.h"
#include "platform/platform.h"
#include "reach/reach_change.h"
#include "reach/tailscale_serve.h"

namespace reach {

void republish_reach_worker(
    LocalHome& home, std::uint16_t port, std::function<bool()> const& stop_requested, TailscaleOptions const& options)
{
    auto dirs = home.app_dirs();
    if (dirs.is_error())
        return;
    auto const recorded = backend::load_local_state(dirs.value().config_dir, dirs.value().data_dir);
    if (!recorded.public_url)
        return;
    std::optional<OwnHandler> own;
    if (recorded.reach_port)
        own = OwnHandler { published_https_port(*recorded.public_url),
            "http://127.0.0.1:" + std::to_string(*recorded.reach_port) };

    // An empty login reporter is passed, so a run that waits for approval reports to no one.
    auto published = publish_with_tailscale_serve(port, {}, stop_requested, options, own);
    auto const* address = std::get_if<std::string>(&published);
    if (!address)
        return;

    bool moved = false;
    auto saved = backend::update_local_state(
        dirs.value().config_dir, dirs.value().data_dir, [&](backend::LocalState& state) -> Result<backend::Change> {
            // The state is read again here, so a publication withdrawn while serve ran leaves
            // public_url empty and nothing is saved.
            if (!state.public_url)
                return backend::Change::Keep;
            moved = *state.public_url != *address;
            state.public_url = *address;
            state.reach_port = port;
            return backend::Change::Save;
        });
    // The public-url file is written only when the state was saved and the address itself changed.
    // Its result is ignored.
    if (!saved.is_error() && moved)
        (void)save_public_url(dirs.value().data_dir, *address);
}

void spawn_republisher(
    LocalHome& home, std::uint16_t port, std::function<bool()> stop_requested, TailscaleOptions options)
{
    home.platform.workers().start(std::string(republisher_worker_name),
        [&home, port, stop_requested = std::move(stop_requested), options = std::move(options)] {
            republish_reach_worker(home, port, stop_requested, options);
        });
}

}
