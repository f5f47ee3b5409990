/*
 * Turns a request to start or stop sharing a computer's desktop or browser into a preview command
 * sent to that connection's child process. change_share holds the config lock for the whole
 * exchange. plan_change reads the state under the state lock and records the connection's sequence
 * and the slot's generation. Then the person confirms a start outside the state lock. Finally
 * send_change re-checks both values and sends, so a connection that changed during the dialog is
 * refused rather than sent to.
 */
#include "connector/sharing.h"

#include "connector/app_places.h"
#include "connector/errors.h"
#include "connector/line_protocol.h"
#include "connector/registration_store.h"
#include "connector/texts.h"
#include "support/identifiers.h"

namespace connector {

namespace {

// Every state except Idle and Unavailable counts as busy, including Stopping.
bool is_busy(ShareState state)
{
    return state != ShareState::Idle && state != ShareState::Unavailable;
}

// Covers the desktop states in which the person's control is starting or running, and Stopping,
// which may still end one.
bool is_takeover(ShareState state)
{
    return state == ShareState::StartingWithControl || state == ShareState::SharingWithControl
        || state == ShareState::Controlling || state == ShareState::Stopping;
}

struct Dialog {
    std::string_view title;
    std::string_view label;
    std::string_view note;
};

Dialog dialog_for(ShareRequest const& request)
{
    // For a browser share, the note follows the widest permission: login, then control, then task,
    // then plain viewing.
    if (request.kind == ShareKind::Desktop) {
        if (request.allow_control)
            return { texts::desktop_control_title, texts::desktop_control_label, texts::desktop_control_note };
        return { texts::desktop_read_only_title, texts::desktop_read_only_label, texts::desktop_read_only_note };
    }
    if (request.allow_login)
        return { texts::browser_title, texts::browser_label, texts::browser_login_note };
    if (request.allow_control)
        return { texts::browser_title, texts::browser_label, texts::browser_control_note };
    if (request.task_code)
        return { texts::browser_title, texts::browser_label, texts::browser_task_note };
    return { texts::browser_title, texts::browser_label, texts::browser_plain_note };
}

// What the first look at the state found: nothing to do, or what to re-check after the dialog.
struct Plan {
    // When `nothing_to_do` is set, the other fields are left at their defaults and never read.
    bool nothing_to_do = false;
    Registration registration;
    std::uint64_t sequence = 0;
    std::string generation;
};

Plan nothing_to_do()
{
    Plan plan;
    plan.nothing_to_do = true;
    return plan;
}

Result<Plan> plan_change(ConnectorManager& manager, ShareRequest const& request)
{
    auto planned = manager.state().with([&](ConnectorState& state) -> Result<Plan> {
        std::optional<Registration> registration;
        if (state.configuration) {
            for (auto const& r : state.configuration->registrations) {
                if (r.home_instance_id == request.registration_id && r.enabled)
                    registration = r;
            }
        }
        if (!registration)
            return fail(texts::registration_gone);
        auto entry = state.connections.find(request.registration_id);
        // A slot is found only for an online connection whose slot has a generation.
        ShareSlot* slot = entry == state.connections.end() ? nullptr : online_share_slot(entry->second, request.kind);
        if (!slot) {
            if (request.share)
                return fail(texts::share_unsupported);
            return nothing_to_do();
        }
        // A start fails on a busy slot. A stop goes ahead on a busy slot unless it is already
        // Stopping, and a stop on an idle slot has nothing to do.
        if (is_busy(slot->state)) {
            if (request.share)
                return fail(texts::share_busy);
            if (slot->state == ShareState::Stopping)
                return nothing_to_do();
        } else if (!request.share) {
            return nothing_to_do();
        }
        // Only one desktop takeover may run across all connections.
        if (request.kind == ShareKind::Desktop && request.allow_control && desktop_takeover_active(state.connections))
            return fail(texts::takeover_active);
        return Plan { .nothing_to_do = false,
            .registration = *registration,
            .sequence = entry->second.sequence,
            .generation = *slot->generation };
    });
    // An error from `with` itself is reported as state_busy(). The lambda's own Result, including
    // its fail texts, is what release_value hands back.
    if (planned.is_error())
        return state_busy();
    return planned.release_value();
}

Result<void> send_change(ConnectorManager& manager, ShareRequest const& request, Plan const& plan)
{
    auto sent = manager.state().with([&](ConnectorState& state) -> Result<void> {
        auto entry = state.connections.find(request.registration_id);
        // The sequence check catches a reconnect, the generation check catches a new slot, and an
        // exiting manager refuses every change.
        bool unchanged = entry != state.connections.end() && entry->second.status == "online"
            && entry->second.sequence == plan.sequence && !manager.is_exiting();
        ShareSlot* slot = unchanged ? online_share_slot(entry->second, request.kind) : nullptr;
        if (!slot || *slot->generation != plan.generation)
            return fail(texts::connection_changed);
        auto& connection = entry->second;
        if (!connection.child)
            return fail(texts::connection_stopped);
        bool const desktop = request.kind == ShareKind::Desktop;
        // The slot state changes only after the command was sent, since a send failure returns
        // here first. The task code is never sent for a desktop.
        TRY(send_preview_command(*connection.child, plan.generation, desktop, request.share,
            desktop ? std::nullopt : request.task_code, request.allow_control, request.allow_login));
        if (!request.share)
            slot->state = ShareState::Stopping;
        else if (desktop && request.allow_control)
            slot->state = ShareState::StartingWithControl;
        else
            slot->state = ShareState::Starting;
        return {};
    });
    if (sent.is_error())
        return state_busy();
    return sent.value();
}

}

Result<ShareRequest> browser_share_request(
    std::string registration_id, bool share, std::optional<std::string> task_code, bool allow_control, bool allow_login)
{
    // The checks run in this order, so each failure names the first rule broken. For example,
    // share=false with a task code fails as task_code_invalid.
    if (allow_login && !allow_control)
        return fail(texts::login_needs_control);
    if (allow_control && !task_code)
        return fail(texts::control_needs_task);
    if (task_code && (!share || !support::is_hex_id(*task_code)))
        return fail(texts::task_code_invalid);
    return ShareRequest {
        .registration_id = std::move(registration_id),
        .kind = ShareKind::Browser,
        .share = share,
        .allow_control = allow_control,
        .allow_login = allow_login,
        .task_code = std::move(task_code),
    };
}

// Control is only granted for a start: a stop request always carries allow_control false, and a
// desktop request never has a task code or login.
ShareRequest desktop_share_request(std::string registration_id, bool share, bool allow_control)
{
    return ShareRequest {
        .registration_id = std::move(registration_id),
        .kind = ShareKind::Desktop,
        .share = share,
        .allow_control = share && allow_control,
        .allow_login = false,
        .task_code = std::nullopt,
    };
}

ShareSlot* online_share_slot(Connection& connection, ShareKind kind)
{
    if (connection.status != "online")
        return nullptr;
    auto& slot = kind == ShareKind::Desktop ? connection.desktop : connection.browser;
    return slot.generation ? &slot : nullptr;
}

bool desktop_takeover_active(std::map<std::string, Connection> const& connections)
{
    for (auto const& [home, connection] : connections) {
        if (connection.desktop.generation && is_takeover(connection.desktop.state))
            return true;
    }
    return false;
}

Result<void> change_share(
    ConnectorApp const& app, ComputersUi const& ui, ShareRequest const& request, std::string const& window_label)
{
    auto& manager = *app.manager;
    auto outcome = manager.config_lock().with([&](std::monostate&) -> Result<void> {
        auto dir = TRY(connections_dir(app.identifier, config_dir_of(app)));
        // Registrations are reloaded from disk first, so a plan never rests on a stale
        // registration list.
        TRY(load_registrations(manager, dir));
        auto plan = TRY(plan_change(manager, request));
        if (plan.nothing_to_do)
            return {};
        if (request.share) {
            auto dialog = dialog_for(request);
            auto message = texts::computer_message(plan.registration.origin, plan.registration.name, dialog.note);
            // Only a start asks the person. Declining ends the change with ErrorCode::Cancelled
            // and the share_declined text.
            TRY(ask_confirmation(ui, std::string(dialog.title), message, std::string(dialog.label),
                Error::make(ErrorCode::Cancelled, std::string(texts::share_declined))));
        }
        // The computers window is checked again after the dialog and before the change is sent.
        TRY(recheck_computers_window(ui, window_label));
        return send_change(manager, request, plan);
    });
    if (outcome.is_error())
        return config_busy();
    return outcome.release_value();
}

}
