/*
 * Carries out the local home's installation as one blocking job. install_local_home creates the
 * home folder and owner key, writes the record that says the home is to run, starts the home
 * through the connect flow and, when asked, publishes it on the tailnet, emitting a step event
 * around each stage. The shared install_cancel flag is read after the folders are made and again
 * after the start; a cancel at the second point stops the home that was just started.
 * add_install_command registers the job as the body of local_server_install.
 */
#include "local_home/home_install.h"

#include "backend/backend_state.h"
#include "backend/local_state.h"
#include "backend/runtime_command.h"
#include "local_home/home_lifecycle.h"
#include "local_home/home_phase.h"
#include "local_home/home_status.h"
#include "local_home/texts.h"
#include "places/clean_text.h"
#include "places/home_place.h"
#include "support/utf8.h"

namespace local_home {

using commands::BlockingWork;
using commands::CommandBodies;
using commands::CommandInput;

namespace {

using Json = nlohmann::json;

Error cancelled()
{
    return Error::make(ErrorCode::Cancelled, std::string(texts::install_cancelled));
}

// A connect that answers success without leaving the phase at "running", as when a later stop
// ended it, still fails here.
Result<void> start_home(Services& services, StartRequest request)
{
    TRY(connect_local_home(services, OpenWindow::Yes, request));
    return require_running_phase(services);
}

// The tailnet publication's outcome; while a reach change of the page runs, it fails without a
// problem.
Json publish_on_tailnet(Services& services)
{
    // exchange sets the flag and reports whether it was already set, so only one reach change runs
    // at a time. The flag is cleared once the hook returns, whatever the hook answered.
    if (services.state.reach_busy.exchange(true))
        return Json { { "ok", false }, { "problem", nullptr } };
    auto outcome = services.hooks.change_local_reach(true);
    services.state.reach_busy.store(false);
    return outcome;
}

}

std::optional<std::string> clean_choice_text(std::optional<std::string> const& text, std::size_t max_characters)
{
    if (!text)
        return std::nullopt;
    // Trimming comes first, so a text of only white space cleans to nothing and reads as none.
    auto cleaned = places::clean_text(support::utf8::trim_white_space(*text), max_characters);
    if (cleaned.empty())
        return std::nullopt;
    return cleaned;
}

Result<void> require_running_phase(Services& services)
{
    if (services.state.phase() != "running")
        return Error::make(ErrorCode::NotFound, std::string(texts::no_local_service));
    return {};
}

Result<void> install_local_home(Services& services, backend::LocalChoice const& choice)
{
    auto dirs = TRY(services.app_dirs());
    emit_install_step(services, "database", "active");
    auto const recorded = backend::load_local_state(dirs.config_dir, dirs.data_dir);
    // The place is made fresh only on a first installation with the packaged runtime present.
    bool const fresh = !recorded.installed && runtime_is_bundled(services);
    auto const name = clean_choice_text(choice.name, owner_name_max_characters);
    TRY(places::create_home_place(dirs.data_dir, fresh ? places::FreshPlace::Yes : places::FreshPlace::No, name));
    TRY(backend::ensure_owner_key(dirs.data_dir / "owner-key"));
    emit_install_step(services, "database", "done");

    // First cancel point: the folders and key stay, but nothing has been recorded or started yet.
    if (services.state.install_cancel.load())
        return cancelled();

    emit_install_step(services, "start", "active");
    auto const email = clean_choice_text(choice.email, owner_email_max_characters);
    // The start is asked for with the record that says "to run": a stop from here on ends it.
    auto const start = services.state.start_request();
    TRY(backend::update_local_state(
        dirs.config_dir, dirs.data_dir, [&](backend::LocalState& state) -> Result<backend::Change> {
            // The home folder just made reads as installed to a record not written yet; the connect
            // flow records the installation once the home has started, so a failed first start
            // leaves the welcome window to offer it again.
            if (!recorded.installed)
                state.installed = false;
            state.run = true;
            state.held = false;
            state.held_until.reset();
            state.erased.reset();
            if (name)
                state.owner_name = name;
            if (email)
                state.owner_email = email;
            return backend::Change::Save;
        }));
    // The error keeps the start's code and detail and wraps only its user text.
    if (auto started = start_home(services, start); started.is_error()) {
        emit_install_step(services, "start", "failed");
        return Error::make(
            started.error().code, texts::install_start_failed(started.error().user_text), started.error().detail);
    }
    emit_install_step(services, "start", "done");

    // Second cancel point, which undoes the start: the home is stopped, the record is marked not
    // to run (a save failure is ignored) and the phase is set to "off".
    if (services.state.install_cancel.load()) {
        services.backend.stop_home();
        (void)backend::update_local_state(
            dirs.config_dir, dirs.data_dir, [](backend::LocalState& state) -> Result<backend::Change> {
                state.run = false;
                return backend::Change::Save;
            });
        set_local_home_phase(services, "off");
        return cancelled();
    }

    // These two steps have no work of their own here; they are reported done once the start has
    // succeeded.
    emit_install_step(services, "account", "done");
    emit_install_step(services, "computer", "done");
    if (choice.reach) {
        emit_install_step(services, "reach", "active");
        auto outcome = publish_on_tailnet(services);
        // Anything other than an object whose "ok" equals true counts as a warning; its "problem",
        // or null, goes with the step.
        auto ok = outcome.is_object() ? outcome.find("ok") : outcome.end();
        if (ok != outcome.end() && *ok == true) {
            emit_install_step(services, "reach", "done");
        } else {
            auto problem = outcome.is_object() ? outcome.find("problem") : outcome.end();
            emit_install_step(services, "reach", "warn", problem != outcome.end() ? *problem : Json(nullptr));
        }
    }
    return {};
}

void add_install_command(CommandBodies& bodies, Services& services)
{
    auto& s = services;
    bodies.async["local_server_install"] = [&s](CommandInput const& in) -> Result<BlockingWork> {
        // The table's reader has checked the choice's shape, so this cannot fail.
        auto choice = backend::parse_local_choice(in.args.record("choice"));
        VERIFY(choice.has_value());
        // The choice is copied into the job, while `s` is captured by reference and must outlive
        // the job.
        return BlockingWork([&s, choice = *choice]() -> Result<Json> {
            TRY(install_local_home(s, choice));
            return Json(nullptr);
        });
    };
}

}
