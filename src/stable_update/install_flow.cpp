#include "stable_update/install_flow.h"

#include "stable_update/package_verification.h"
#include "stable_update/texts.h"
#include "stable_update/update_dialog.h"
#include "stable_update/update_http.h"
#include "stable_update/updater_settings.h"

#include <future>
#include <thread>

namespace stable_update {

namespace {

using update_progress::UpdatePhase;
using update_progress::UpdateProgress;
using Clock = std::chrono::steady_clock;

void sleep_rest(Clock::time_point began, std::chrono::milliseconds at_least)
{
    std::this_thread::sleep_until(began + at_least);
}

bool is_canary(Release const& release)
{
    return release.channel == Channel::Canary;
}

ExpectedPackage expected_package(Release const& release, UpdaterSettings const& settings)
{
    return { .version = release.version,
        .file_name = package_file_name(release.version),
        .require_signed_version = settings.require_signed_version };
}

Result<std::string> download_stable(
    UpdaterSettings const& settings, TransferLimits const& limits, Release const& release, ByteReport const& report)
{
    std::optional<std::uint64_t> announced;
    HttpCallbacks callbacks {
        .on_response =
            [&](long status, std::optional<std::uint64_t> length) {
                announced = length;
                return status >= 200 && status <= 299;
            },
        .on_chunk =
            [&](std::uint64_t received) {
                bool const has_total = announced && *announced != 0 && *announced >= received;
                report(received, has_total, has_total ? *announced : 0);
            },
    };
    HttpSettings http = settings.http;
    http.stall = limits.download_stall;
    auto reply = TRY(
        https_get({ .url = release.package_url, .headers = { "Accept: application/octet-stream" } }, http, callbacks));
    if (reply.status < 200 || reply.status > 299)
        return Error::make(
            ErrorCode::Refused, std::string(texts::download_failed), "status " + std::to_string(reply.status));
    return std::move(reply.body);
}

// Runs on the pool: verify once more, install, then stop the children and restart.
Result<void> install_update_and_restart(UpdateServices const& services, UpdaterSettings const& settings,
    Release const& release, std::string const& package, std::shared_ptr<UpdateProgress> const& progress)
{
    auto const began = Clock::now();
    auto install_failed = [](Error const& error) {
        return Error::make(ErrorCode::Failed, std::string(texts::install_failed), error.detail);
    };
    if (auto verified
        = verify_package(settings.public_key, release.signature, package, expected_package(release, settings));
        verified.is_error())
        return install_failed(verified.error());
    if (auto installed = install_package(package, services.install_root, services.install); installed.is_error())
        return install_failed(installed.error());
    sleep_rest(began, services.timings.installing_at_least);
    progress->set_phase(UpdatePhase::Restarting);
    auto const restarting = Clock::now();
    if (services.stop_children)
        services.stop_children();
    sleep_rest(restarting, services.timings.restarting_at_least);
    if (services.restart)
        services.restart(services.install_root / root_executable);
    return {};
}

}

FlowOutcome run_release_flow(UpdateServices const& services, Release const& release)
{
    auto& platform = *services.platform;
    bool const canary = is_canary(release);
    auto settings_read
        = read_updater_settings(services.updater_section.is_null() ? nullptr : &services.updater_section);
    if (settings_read.is_error())
        return FlowFailed { settings_read.error().user_text };
    auto const& settings = settings_read.value();

    // 1. Consent, also for a check nobody asked for.
    auto confirmed = show_update_dialog(platform, texts::confirm_message(release.version), true);
    if (confirmed.is_error())
        return FlowFailed { std::string(texts::window_failed) };
    // The application is quitting: the person said neither yes nor "later", so the rollout
    // service hears nothing and the flow stops here.
    if (confirmed.value() == platform::Confirmation::Unanswered)
        return FlowUnanswered {};
    if (confirmed.value() == platform::Confirmation::Refused) {
        if (canary && services.canary.report_declined)
            services.canary.report_declined(release);
        return FlowDeclined {};
    }
    auto fail = [&](std::string text, bool report_failed) -> FlowOutcome {
        if (canary && report_failed && services.canary.report_failed)
            services.canary.report_failed(release);
        return FlowFailed { std::move(text) };
    };
    // A root this user cannot replace (a system package) fails before anything is downloaded.
    if (check_root_replaceable(services.install_root).is_error())
        return fail(std::string(texts::install_failed), true);

    // 2. The progress window; released (and closed) on every failure below, before the text is shown.
    auto progress = UpdateProgress::start(platform, release.version, services.progress);
    ByteReport report = [progress](std::uint64_t received, bool has_total, std::uint64_t total) {
        progress->report_bytes(received, has_total, total);
    };

    // 3. Download.
    Result<std::string> package = canary
        ? (services.canary.download ? services.canary.download(release, report)
                                    : Error::make(ErrorCode::Unsupported, std::string(texts::download_failed)))
        : download_stable(settings, services.transfer, release, report);
    if (package.is_error()) {
        progress.reset();
        return fail(canary ? package.error().user_text : std::string(texts::download_failed), true);
    }

    // 4. Verification, visible for a moment however fast it is.
    progress->set_phase(UpdatePhase::Verifying);
    auto const verifying = Clock::now();
    if (verify_package(settings.public_key, release.signature, package.value(), expected_package(release, settings))
            .is_error()) {
        progress.reset();
        return fail(canary ? services.canary.verify_failed_text : std::string(texts::download_failed), true);
    }
    sleep_rest(verifying, services.timings.verifying_at_least);

    // 5. The canary channel asks the rollout service once more.
    if (canary && services.canary.report_installing) {
        if (auto reported = services.canary.report_installing(release); reported.is_error()) {
            progress.reset();
            return FlowFailed { reported.error().user_text };
        }
    }

    // 6, 7. Install on the pool and wait; a successful restart never comes back.
    progress->set_phase(UpdatePhase::Installing);
    // The task alone holds the promise: a task the pool drops breaks it, and the wait ends.
    auto done = std::make_shared<std::promise<Result<void>>>();
    auto outcome = done->get_future();
    platform.blocking_pool().run(
        [done = std::move(done), &services, &settings, &release, &package, progress]() mutable {
            Result<void> result = Error::make(ErrorCode::Failed, std::string(texts::install_task_failed));
            try {
                result = install_update_and_restart(services, settings, release, package.value(), progress);
            } catch (...) {
                result = Error::make(
                    ErrorCode::Failed, std::string(texts::install_task_failed), "exception in the installation");
            }
            // The task's share of the window goes before the flow wakes, so the flow's release below
            // closes the window before it shows the failure.
            progress.reset();
            done->set_value(std::move(result));
        });
    Result<void> installed = Error::make(ErrorCode::Failed, std::string(texts::install_task_failed));
    try {
        installed = outcome.get();
    } catch (std::future_error const&) {
        // The pool dropped the task without running it.
    }
    if (installed.is_error()) {
        progress.reset();
        return fail(installed.error().user_text, true);
    }
    return FlowRestarted {};
}

}
