/*
 * Runs one detached thread per connector run that reads the child's output and applies it, one
 * item per state-lock hold, to that run's connection entry. A run is its home id plus sequence;
 * once the entry is gone or holds another sequence, the thread ends without changing it. State
 * lines set the status, preview lines move a share slot, a revoked line disables the registration
 * and deletes its credential, and an end of output or an error stops the child.
 */
#include "connector/supervisor.h"

#include "connector/credentials.h"
#include "connector/registration_store.h"
#include "platform/detached_thread.h"

namespace connector {

namespace {

// Any status but online forgets both generations, so the next session starts from an Idle report.
void clear_generations(Connection& connection)
{
    connection.browser.generation.reset();
    connection.desktop.generation.reset();
}

void stop_child(Connection& connection)
{
    // Moving the child out leaves the entry childless, which needs_connector reads as startable
    // again unless the status is replaced.
    if (auto child = std::move(connection.child))
        (void)stop_connector(*child);
}

bool accepts(ShareState current, ShareState reported)
{
    // Only reports of the slot's current generation come here. Example: StartingWithControl
    // accepts SharingWithControl, which then accepts Controlling; Stopping accepts only Idle or
    // Unavailable.
    switch (reported) {
    case ShareState::Controlling:
        return current == ShareState::SharingWithControl;
    case ShareState::SharingWithControl:
        return current == ShareState::StartingWithControl;
    case ShareState::Sharing:
        return current != ShareState::Stopping;
    case ShareState::Idle:
    case ShareState::Unavailable:
        return true;
    default:
        return false;
    }
}

// Disables the registration, deletes its credential and lets the child end, all under the lock.
void revoke(ConnectorState& state, Connection& connection, SupervisorContext const& context)
{
    auto disabled = state.configuration
        ? disable_registration(context.dir, *state.configuration, context.registration.home_instance_id)
        : Result<Registration>(Error::make(ErrorCode::NotFound, {}, "no configuration loaded"));
    clear_generations(connection);
    // Without a disabled registration the credential is kept and the child stopped, so the home's
    // revocation shows as error.
    if (disabled.is_error()) {
        connection.status = "error";
        stop_child(connection);
        return;
    }
    bool const deleted = !delete_credential(*context.app.keychain, context.dir / "secrets",
        credential_key(context.registration), context.registration.storage)
                              .is_error();
    connection.status = "revoked";
    auto child = std::move(connection.child);
    if (!child)
        return;
    // confirm_revocation only once the credential is gone; otherwise the child is just stopped.
    if (deleted)
        (void)confirm_revocation(*child);
    else
        (void)stop_connector(*child);
}

enum class Next { Continue, End };

Next handle_item(ConnectorState& state, LineItem const& item, SupervisorContext const& context)
{
    auto entry = state.connections.find(context.registration.home_instance_id);
    // A missing entry or another sequence means this run was replaced or stopped; the thread ends
    // without changes.
    if (entry == state.connections.end() || entry->second.sequence != context.sequence)
        return Next::End;
    auto& connection = entry->second;
    std::string status;
    if (!item) {
        status = "disconnected";
    } else if (auto preview = parse_preview_line(*item, context.registration)) {
        apply_share_report(connection, *preview);
        return Next::Continue;
    } else if (auto reported = parse_state_line(*item, context.registration)) {
        if (*reported == "revoked") {
            revoke(state, connection, context);
            return Next::End;
        }
        status = *reported;
    } else {
        status = "error";
    }
    connection.status = status;
    if (status != "online")
        clear_generations(connection);
    // End of output, error and replaced end the run; other statuses such as online keep it
    // reading.
    if (!item || status == "error" || status == "replaced") {
        stop_child(connection);
        return Next::End;
    }
    return Next::Continue;
}

}

LineItem wait_for_line(
    ConnectorLines& lines, ConnectorManager& manager, std::string const& home_instance_id, std::uint64_t sequence)
{
    for (;;) {
        // A timeout is no end: the thread ends only once the entry no longer holds this run's live
        // child, or the lock fails.
        if (auto item = lines.receive_for(manager.timings().supervisor_wake))
            return std::move(*item);
        auto still_running = manager.state().with([&](ConnectorState& state) {
            auto entry = state.connections.find(home_instance_id);
            return entry != state.connections.end() && entry->second.sequence == sequence && entry->second.child
                && !entry->second.child->has_exited();
        });
        if (still_running.is_error() || !still_running.value())
            return LineItem {};
    }
}

void apply_share_report(Connection& connection, PreviewReport const& report)
{
    if (connection.status != "online")
        return;
    auto& slot = report.desktop ? connection.desktop : connection.browser;
    bool accepted = false;
    // Example: a fresh slot takes only Idle and adopts its generation, say 5; a report of
    // generation 6 is then dropped.
    if (!slot.generation)
        accepted = report.state == ShareState::Idle;
    else if (*slot.generation == report.generation)
        accepted = accepts(slot.state, report.state);
    if (!accepted)
        return;
    slot.generation = report.generation;
    slot.state = report.state;
}

void connector_supervisor(SupervisorContext context)
{
    auto& manager = *context.app.manager;
    for (;;) {
        auto item = wait_for_line(context.lines, manager, context.registration.home_instance_id, context.sequence);
        auto next = manager.state().with([&](ConnectorState& state) { return handle_item(state, item, context); });
        if (next.is_error() || next.value() == Next::End)
            return;
    }
}

void spawn_connector_supervisor(SupervisorContext context)
{
    auto owned = std::make_shared<SupervisorContext>(std::move(context));
    platform::spawn_detached("connector-watch", [owned] { connector_supervisor(std::move(*owned)); });
}

void stop_all_connectors(ConnectorManager& manager)
{
    manager.set_exiting();
    (void)manager.state().with([](ConnectorState& state) {
        for (auto& [home, connection] : state.connections) {
            // Sequence 0 matches no run, since runs get ++next_sequence, so every supervisor ends
            // at its next item or wake-up.
            connection.sequence = 0;
            stop_child(connection);
            if (connection.status != "replaced")
                connection.status = "disconnected";
        }
    });
}

void stop_all_connectors(ConnectorApp const& app)
{
    app.manager->set_exiting();
    app.keychain->shut_down();
    stop_all_connectors(*app.manager);
}

}
