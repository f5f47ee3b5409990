/*
 * Runs one update check on its own thread and carries it through to an install or a message.
 * spawn_update_check claims the busy flag with one atomic swap and hands a GateHolder to a
 * detached thread. run_update_check asks run_check_phase, which tries the canary choice and then
 * the stable channel, and then runs the release flow or shows a dialog. The gate is released at
 * the end, except after a restart, when it is kept until exit.
 */
#include "stable_update/update_check.h"

#include "platform/detached_thread.h"
#include "stable_update/install_flow.h"
#include "stable_update/stable_manifest.h"
#include "stable_update/texts.h"
#include "stable_update/update_dialog.h"
#include "stable_update/updater_settings.h"

#include <memory>

namespace stable_update {

namespace {

CheckOutcome check_stable(UpdateServices const& services)
{
    // A null updater section is passed as a null pointer, so the settings reader sees it as
    // absent.
    auto settings = read_updater_settings(services.updater_section.is_null() ? nullptr : &services.updater_section);
    if (settings.is_error())
        return CheckFailed { std::string(texts::updater_unavailable) };
    // The transfer's manifest deadline replaces whatever the section set.
    settings.value().manifest_deadline = services.transfer.manifest_deadline;
    auto outcome = check_stable_channel(settings.value(), services.current_version, services.current_version_text);
    if (auto* release = std::get_if<Release>(&outcome); release && !release->package_url.starts_with("https://"))
        return CheckFailed { std::string(texts::package_url_invalid) };
    return outcome;
}

void show(UpdateServices const& services, std::string const& text)
{
    (void)show_update_dialog(*services.platform, text, false);
}

}

CheckOutcome run_check_phase(UpdateServices const& services, bool user_initiated)
{
    // A choice holding none of the three alternatives below falls through to the stable check.
    if (services.choose_canary) {
        auto choice = services.choose_canary(user_initiated);
        if (auto* release = std::get_if<Release>(&choice))
            return std::move(*release);
        if (auto* none = std::get_if<NoUpdate>(&choice))
            return *none;
        if (auto* failed = std::get_if<CheckFailed>(&choice))
            return std::move(*failed);
    }
    return check_stable(services);
}

void run_update_check(UpdateServices const& services, GateHolder gate, bool user_initiated)
{
    auto outcome = run_check_phase(services, user_initiated);
    if (auto* release = std::get_if<Release>(&outcome)) {
        auto flow = run_release_flow(services, *release);
        if (std::holds_alternative<FlowRestarted>(flow)) {
            // The gate stays held so no second check starts before the process is replaced.
            gate.keep_until_exit();
            return;
        }
        // Shown after the confirmation whoever started the check.
        if (auto* failed = std::get_if<FlowFailed>(&flow))
            show(services, failed->text);
    } else if (auto* none = std::get_if<NoUpdate>(&outcome)) {
        // Checks started automatically stay silent on "no update" and on check failures.
        if (user_initiated)
            show(services,
                std::string(none->kind == NoUpdateKind::Enrolled ? texts::no_canary_update : texts::up_to_date));
    } else if (auto* failed = std::get_if<CheckFailed>(&outcome)) {
        if (user_initiated)
            show(services, failed->text);
    }
    gate.release();
}

void spawn_update_check(UpdateGate const& gate, UpdateServices services, bool user_initiated)
{
    // exchange returns the previous value: a second click while a check runs sees true and
    // returns.
    if (gate.busy->exchange(true))
        return;
    // The thread moves the GateHolder out into run_update_check, which releases or keeps the gate.
    auto holder = std::make_shared<GateHolder>(gate.busy);
    platform::spawn_detached("update-check", [services = std::move(services), holder, user_initiated]() mutable {
        run_update_check(services, std::move(*holder), user_initiated);
    });
}

}
