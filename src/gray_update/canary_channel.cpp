/*
 * Decides whether this installation updates from the canary channel and, if so, what release it is
 * offered; it also supplies the canary's download and report hooks. An enrollment token always
 * wins. Without one, a non-production build takes the stable channel, and a production build falls
 * to the machine identity: markers, then the machine lock, then the stored token, or a claim made
 * with the machine seed. canary_result turns any check answer into the shared CanaryChoice
 * variant, and canary_release checks a manifest into a stable_update::Release carrying the token
 * that asked. The install hooks rebuild a rollout client on each call from a copied environment.
 */
#include "gray_update/canary_channel.h"

#include "gray_update/gray_credentials.h"
#include "gray_update/machine_identity.h"
#include "gray_update/machine_lock.h"
#include "gray_update/texts.h"
#include "stable_update/updater_settings.h"
#include "support/semver.h"

namespace gray_update {

namespace {

using stable_update::CanaryChoice;
using stable_update::CheckFailed;
using stable_update::NoUpdate;
using stable_update::NoUpdateKind;
using stable_update::UseStableChannel;

CheckFailed failed(std::string_view text)
{
    return CheckFailed { std::string(text) };
}

// What a canary `/check` answered, for either kind of token.
CanaryChoice canary_result(GrayEnvironment const& environment, NoUpdateKind kind, std::string const& token,
    Result<std::variant<ReleaseManifest, RolloutStatus>> const& checked)
{
    // Any transport or service failure of the check becomes eligibility_failed, whichever token
    // asked.
    if (checked.is_error())
        return failed(texts::eligibility_failed);
    if (auto const* status = std::get_if<RolloutStatus>(&checked.value())) {
        // A refused enrollment token is a failure for an enrolled installation, but
        // check_unavailable for a machine token. The machine case reaches this only through
        // check_with_new_token, because choose_by_machine handles a refused stored token itself.
        if (*status == RolloutStatus::EnrollmentInvalid)
            return failed(kind == NoUpdateKind::Enrolled ? texts::eligibility_failed : texts::check_unavailable);
        return NoUpdate { kind };
    }
    auto release = canary_release(environment, std::get<ReleaseManifest>(checked.value()), token);
    if (release.is_error())
        return failed(release.error().user_text);
    return release.release_value();
}

// Stores a granted machine token and asks with it.
CanaryChoice check_with_new_token(GrayEnvironment const& environment, RolloutClient const& client,
    std::filesystem::path const& token_marker, std::string const& token, connector::KeychainPrompt prompt)
{
    // The token is stored before it is used, so a token the keychain would not keep is never
    // checked with.
    if (auto stored = store_gray_secret(*environment.keychain, token_marker, token, prompt); stored.is_error())
        return failed(stored.error().user_text);
    return canary_result(environment, NoUpdateKind::Machine, token, rollout_check(client, token));
}

// Step 4 of the choice: the machine identity, under the machine lock for the whole of it.
CanaryChoice choose_by_machine(GrayEnvironment const& environment, connector::KeychainPrompt prompt)
{
    // Both markers are resolved before either error is tested, so a seed-marker error is reported
    // ahead of a token-marker error.
    auto seed_marker = marker_path(environment, machine_seed_secret);
    auto token_marker = marker_path(environment, machine_token_secret);
    if (seed_marker.is_error())
        return failed(seed_marker.error().user_text);
    if (token_marker.is_error())
        return failed(token_marker.error().user_text);
    auto present = machine_credentials_present(seed_marker.value(), token_marker.value());
    if (present.is_error())
        return failed(present.error().user_text);
    // With no machine records there is nothing to claim with, so the stable channel is chosen
    // without taking the lock.
    if (!present.value())
        return UseStableChannel {};
    // The lock object lives to the end of the function, covering the token read, any claim, the
    // store and the forget.
    auto lock = lock_machine_dir(seed_marker.value());
    if (lock.is_error())
        return failed(lock.error().user_text);
    auto& keychain = *environment.keychain;
    auto stored_token = read_gray_secret(keychain, token_marker.value(), prompt);
    if (stored_token.is_error())
        return failed(stored_token.error().user_text);

    // Keychain errors still fail, but a missing seed, no client, or any claim answer other than
    // Claimed (including an error) quietly means stable.
    if (!stored_token.value()) {
        // No token yet: a first claim; whatever keeps it from being granted means the stable channel.
        auto key = read_machine_seed(keychain, seed_marker.value(), prompt);
        if (key.is_error())
            return failed(key.error().user_text);
        if (!key.value())
            return UseStableChannel {};
        auto client = rollout_client(environment);
        if (client.is_error())
            return UseStableChannel {};
        auto claimed = claim_machine(*key.value(), client.value());
        if (claimed.is_error() || !std::holds_alternative<Claimed>(claimed.value()))
            return UseStableChannel {};
        return check_with_new_token(environment, client.value(), token_marker.value(),
            std::get<Claimed>(claimed.value()).machine_token, prompt);
    }

    auto const& token = *stored_token.value();
    auto client = rollout_client(environment);
    if (client.is_error())
        return failed(texts::eligibility_failed);
    auto checked = rollout_check(client.value(), token);
    // Only a successful check answering EnrollmentInvalid counts as a refusal; a network error
    // goes to canary_result and becomes eligibility_failed.
    bool const refused = !checked.is_error() && std::holds_alternative<RolloutStatus>(checked.value())
        && std::get<RolloutStatus>(checked.value()) == RolloutStatus::EnrollmentInvalid;
    if (!refused)
        return canary_result(environment, NoUpdateKind::Machine, token, checked);

    // The token was refused: claim again with the machine key.
    auto key = read_machine_seed(keychain, seed_marker.value(), prompt);
    if (key.is_error())
        return failed(key.error().user_text);
    // Unlike the first-claim path, a missing seed here is a failure, because a token once existed
    // for this machine.
    if (!key.value())
        return failed(texts::credentials_unusable);
    auto claimed = claim_machine(*key.value(), client.value());
    if (claimed.is_error())
        return failed(claimed.error().user_text);
    if (auto* granted = std::get_if<Claimed>(&claimed.value()))
        return check_with_new_token(environment, client.value(), token_marker.value(), granted->machine_token, prompt);
    if (std::holds_alternative<Denied>(claimed.value())) {
        // Forgetting the denied token means the next choice takes the first-claim path, where a
        // second denial silently picks stable.
        if (forget_gray_secret(keychain, token_marker.value(), prompt).is_error())
            return failed(texts::credentials_unusable);
        return UseStableChannel {};
    }
    return failed(texts::eligibility_failed);
}

}

Result<stable_update::Release> canary_release(
    GrayEnvironment const& environment, ReleaseManifest const& manifest, std::string const& token)
{
    auto section = environment.updater_section;
    // The settings are only tested for readability; a null section is passed as nullptr rather
    // than as a pointer to a null value.
    if (stable_update::read_updater_settings(section.is_null() ? nullptr : &section).is_error())
        return Error::make(ErrorCode::Unsupported, std::string(texts::updater_unavailable));
    auto fields = manifest_release(manifest.document);
    if (support::semver::parse(fields.version).is_error() || !fields.url.starts_with("https://"))
        return Error::make(ErrorCode::InvalidData, std::string(texts::release_metadata_invalid));
    return stable_update::Release {
        .version = std::move(fields.version),
        .package_url = std::move(fields.url),
        .signature = std::move(fields.signature),
        .channel = stable_update::Channel::Canary,
        .rollout_token = token,
    };
}

stable_update::CanaryChoice choose_canary_channel(GrayEnvironment const& environment, connector::KeychainPrompt prompt)
{
    auto enrollment_marker = marker_path(environment, enrollment_secret);
    // Every failure to locate or read the enrollment token collapses into check_unavailable.
    if (enrollment_marker.is_error())
        return failed(texts::check_unavailable);
    auto enrollment = read_gray_secret(*environment.keychain, enrollment_marker.value(), prompt);
    if (enrollment.is_error())
        return failed(texts::check_unavailable);
    if (enrollment.value()) {
        auto client = rollout_client(environment);
        if (client.is_error())
            return failed(texts::check_unavailable);
        auto const& token = *enrollment.value();
        return canary_result(environment, NoUpdateKind::Enrolled, token, rollout_check(client.value(), token));
    }
    // Enrollment is honoured in any build; only the machine identity path requires production.
    if (!environment.production)
        return UseStableChannel {};
    return choose_by_machine(environment, prompt);
}

stable_update::CanaryInstallHooks canary_install_hooks(GrayEnvironment const& environment)
{
    // Captures the environment by value, so the hooks stay usable after the caller's environment
    // goes away. TRY returns the client error unchanged as the report's result.
    auto report = [environment](stable_update::Release const& release, ReportStatus status) -> Result<void> {
        auto client = TRY(rollout_client(environment));
        return rollout_report(client, release.rollout_token, release.version, status);
    };
    return {
        .download = [environment](stable_update::Release const& release,
                        stable_update::ByteReport const& bytes) -> Result<std::string> {
            auto client = rollout_client(environment);
            if (client.is_error())
                return Error::make(ErrorCode::Failed, std::string(texts::download_failed), client.error().detail);
            return download_gray_package(client.value(), release.rollout_token, release.package_url, release.version,
                [&bytes](std::uint64_t received, std::optional<std::uint64_t> total) {
                    if (bytes)
                        bytes(received, total.has_value(), total.value_or(0));
                });
        },
        .report_declined
        = [report](stable_update::Release const& release) { (void)report(release, ReportStatus::Declined); },
        .report_failed
        = [report](stable_update::Release const& release) { (void)report(release, ReportStatus::Failed); },
        .report_installing
        = [report](stable_update::Release const& release) { return report(release, ReportStatus::Installing); },
        .verify_failed_text = std::string(texts::verify_failed),
    };
}

}
