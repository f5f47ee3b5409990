/*
 * Registers the gray-update page commands and their bodies: status, check, leave, machine code,
 * enroll and opening the versions window. Every asynchronous command except opening versions
 * refuses non-production builds, then takes the update gate and returns blocking work that
 * releases the gate as soon as the body finishes. Enrollment answers with short codes that the
 * page matches, while the other commands answer with user sentences or the rollout status text.
 * The registered bodies keep a pointer to the hooks, so the hooks object must outlive them.
 */
#include "gray_update/gray_commands.h"

#include "gray_update/canary_channel.h"
#include "gray_update/gray_credentials.h"
#include "gray_update/gray_state.h"
#include "gray_update/machine_identity.h"
#include "gray_update/rollout_api.h"
#include "gray_update/texts.h"
#include "support/required_hooks.h"
#include "support/utf8.h"

#include <memory>

namespace gray_update {

namespace {

using Json = nlohmann::json;

// Wraps a user sentence as an Error, with Failed as the default code.
Error sentence(std::string_view text, ErrorCode code = ErrorCode::Failed)
{
    return Error::make(code, std::string(text));
}

// The enrollment answers its failures as short codes that the page matches.
Error enroll_error(std::string_view code)
{
    return Error::make(ErrorCode::Failed, std::string(code));
}

// Takes the gate for a command's blocking part; the holder goes with the part, which lets it go
// before the answer, and on any other way out with the part itself.
using SharedGate = std::shared_ptr<stable_update::GateHolder>;

// Shared ownership lets the closure be copied while the single gate holder stays in one place.
Result<SharedGate> take_gate(GrayCommandHooks const& hooks)
{
    auto holder = TRY(hooks.take_gate());
    return std::make_shared<stable_update::GateHolder>(std::move(holder));
}

template<typename Work> commands::BlockingWork under_gate(SharedGate gate, Work work)
{
    // The gate is released right after the work and before the answer travels back, so a new
    // version operation can start as soon as this one is done.
    return [gate = std::move(gate), work = std::move(work)]() -> Result<Json> {
        auto answer = work();
        gate->release();
        return answer;
    };
}

// The bodies below run because the person clicked, so the keychain may ask them to unlock the
// keyring; the update gate they hold refuses other version operations rather than keeping them
// waiting.
Result<Json> check_now(GrayCommandHooks const& hooks)
{
    auto const& environment = hooks.environment;
    auto marker = TRY(marker_path(environment, enrollment_secret));
    auto token = TRY(read_gray_secret(*environment.keychain, marker, connector::KeychainPrompt::Allowed));
    // An installation that is not enrolled answers with the refused-enrollment status text rather
    // than an error.
    if (!token)
        return Json(rollout_status_text(RolloutStatus::EnrollmentInvalid));
    auto client = rollout_client(environment);
    if (client.is_error())
        return sentence(texts::eligibility_failed);
    auto checked = rollout_check(client.value(), *token);
    if (checked.is_error())
        return sentence(texts::eligibility_failed);
    if (auto const* status = std::get_if<RolloutStatus>(&checked.value()))
        return Json(rollout_status_text(*status));
    auto release = TRY(canary_release(environment, std::get<ReleaseManifest>(checked.value()), *token));
    // The services are built fresh, then their canary hooks are replaced, so the release flow
    // downloads and reports through the rollout service with this token.
    auto services = hooks.update_services();
    services.canary = canary_install_hooks(environment);
    auto flow = hooks.run_release_flow(services, release);
    if (std::holds_alternative<stable_update::FlowDeclined>(flow))
        return Json(rollout_status_text(RolloutStatus::Declined));
    if (std::holds_alternative<stable_update::FlowUnanswered>(flow))
        return sentence(texts::quitting_before_an_answer, ErrorCode::Cancelled);
    if (auto const* failure = std::get_if<stable_update::FlowFailed>(&flow))
        return sentence(failure->text);
    return Json(rollout_status_text(RolloutStatus::Installing));
}

Result<Json> leave_now(GrayEnvironment const& environment)
{
    auto marker = TRY(marker_path(environment, enrollment_secret));
    auto token = TRY(read_gray_secret(*environment.keychain, marker, connector::KeychainPrompt::Allowed));
    // Without a token there is nothing to leave, and the current state is returned as is.
    if (token) {
        auto client = rollout_client(environment);
        if (client.is_error())
            return sentence(texts::eligibility_failed);
        // A failed leave returns before the secret is touched, so the token stays stored for a
        // retry.
        if (!rollout_leave(client.value(), *token))
            return sentence(texts::leave_failed);
        // Should the keychain refuse, the device stays enrolled with its token, so leaving again
        // works; the service answers a token it has let go of as it does a leave.
        TRY(remove_gray_secret(*environment.keychain, marker, connector::KeychainPrompt::Allowed));
    }
    return gray_update_state(environment);
}

Result<Json> machine_code_now(GrayEnvironment const& environment)
{
    auto marker = TRY(marker_path(environment, enrollment_secret));
    // Only the marker's existence is checked; the keychain is not read.
    if (TRY(gray_marker_exists(marker)))
        return sentence(texts::leave_before_machine_code);
    auto dir = environment.config_dir();
    if (dir.is_error())
        return sentence(texts::credentials_unusable);
    return Json(
        TRY(load_or_create_machine_key(*environment.keychain, dir.value(), connector::KeychainPrompt::Allowed)));
}

Result<Json> enroll_now(GrayEnvironment const& environment, std::string const& raw_code, std::string const& raw_name)
{
    // Every local failure, including a final state read that fails after the token was stored, is
    // reported as local_credential.
    auto marker = marker_path(environment, enrollment_secret);
    if (marker.is_error())
        return enroll_error("local_credential");
    auto enrolled = gray_marker_exists(marker.value());
    if (enrolled.is_error())
        return enroll_error("local_credential");
    if (enrolled.value())
        return enroll_error("already_enrolled");
    // Surrounding white space is trimmed before validation, so a pasted code with trailing blanks
    // still passes.
    std::string const code(support::utf8::trim_white_space(raw_code));
    std::string const name(support::utf8::trim_white_space(raw_name));
    if (!is_enroll_code(code) || !is_device_name(name))
        return enroll_error("invalid_input");
    auto client = rollout_client(environment);
    if (client.is_error())
        return enroll_error("network");
    auto outcome = rollout_enroll(client.value(), code, name);
    if (auto const* failure = std::get_if<EnrollFailure>(&outcome)) {
        switch (*failure) {
        case EnrollFailure::Network:
            return enroll_error("network");
        case EnrollFailure::CodeRejected:
            return enroll_error("code_rejected");
        case EnrollFailure::InvalidInput:
            return enroll_error("invalid_input");
        case EnrollFailure::Busy:
            return enroll_error("busy");
        case EnrollFailure::Unavailable:
            return enroll_error("unavailable");
        }
    }
    // Every EnrollFailure case returns above, so the outcome here holds the token.
    auto const& token = std::get<std::string>(outcome);
    if (store_gray_secret(*environment.keychain, marker.value(), token, connector::KeychainPrompt::Allowed)
            .is_error()) {
        // The service must not keep an enrollment that this device cannot use.
        (void)rollout_leave(client.value(), token);
        return enroll_error("local_credential");
    }
    auto state = gray_update_state(environment);
    if (state.is_error())
        return enroll_error("local_credential");
    return state.release_value();
}

Result<Json> open_versions_now(GrayCommandHooks const& hooks)
{
    auto state = TRY(gray_update_state(hooks.environment));
    // A missing or non-boolean "enrolled" value counts as not enrolled.
    if (state["enrolled"] != true)
        return sentence(texts::not_enrolled);
    if (hooks.open_versions_window().is_error())
        return sentence(texts::versions_not_opened);
    return Json(nullptr);
}

}

bool is_enroll_code(std::string_view code)
{
    // Only exactly 20 ASCII letters or digits pass. For example, 19 characters, or any dash or
    // non-ASCII letter, returns false.
    if (code.size() != 20)
        return false;
    for (char c : code) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

bool is_device_name(std::string_view name)
{
    if (!support::utf8::is_valid(name))
        return false;
    std::size_t count = 0;
    // decode_next advances the offset. The length is counted in code points, not bytes, so 64 CJK
    // characters (192 bytes) pass, and a 65th fails.
    for (std::size_t offset = 0; offset < name.size();) {
        if (support::utf8::is_control(support::utf8::decode_next(name, offset)))
            return false;
        ++count;
    }
    return count >= 1 && count <= 64;
}

Result<void> check_enroll_input(Json const& input)
{
    // Checks only that "code" and "name" exist as strings; their contents are checked in
    // enroll_now. The user text is empty and the detail names the key.
    for (auto const* key : { "code", "name" }) {
        auto it = input.find(key);
        if (it == input.end() || !it->is_string())
            return Error::make(ErrorCode::InvalidData, "", "`" + std::string(key) + "` must be a string");
    }
    return {};
}

void verify_gray_command_hooks(GrayCommandHooks const& hooks)
{
    // Each hook counts as set when it converts to true.
    auto set = [](auto const& hook) { return static_cast<bool>(hook); };
    support::verify_required_hooks("canary",
        {
            { "environment.config_dir", set(hooks.environment.config_dir) },
            { "environment.keychain", set(hooks.environment.keychain) },
            { "take_gate", set(hooks.take_gate) },
            { "open_versions_window", set(hooks.open_versions_window) },
            { "update_services", set(hooks.update_services) },
            { "run_release_flow", set(hooks.run_release_flow) },
        });
}

void add_gray_update_commands(commands::CommandBodies& bodies, GrayCommandHooks const& hooks)
{
    verify_gray_command_hooks(hooks);
    // Bodies capture this pointer, not a copy, so the hooks must outlive every registered body.
    auto const* h = &hooks;
    bodies.sync["gray_update_status"]
        = [h](commands::CommandInput const&) { return gray_update_state(h->environment); };

    bodies.async["gray_update_check"] = [h](commands::CommandInput const&) -> Result<commands::BlockingWork> {
        if (!h->environment.production)
            return sentence(texts::not_supported, ErrorCode::Unsupported);
        auto gate = TRY(take_gate(*h));
        return under_gate(std::move(gate), [h] { return check_now(*h); });
    };
    bodies.async["gray_update_leave"] = [h](commands::CommandInput const&) -> Result<commands::BlockingWork> {
        if (!h->environment.production)
            return sentence(texts::not_supported, ErrorCode::Unsupported);
        auto gate = TRY(take_gate(*h));
        return under_gate(std::move(gate), [h] { return leave_now(h->environment); });
    };
    bodies.async["gray_update_machine_code"] = [h](commands::CommandInput const&) -> Result<commands::BlockingWork> {
        if (!h->environment.production)
            return sentence(texts::not_supported, ErrorCode::Unsupported);
        auto gate = TRY(take_gate(*h));
        return under_gate(std::move(gate), [h] { return machine_code_now(h->environment); });
    };
    bodies.async["gray_update_enroll"] = [h](commands::CommandInput const& in) -> Result<commands::BlockingWork> {
        // Enrollment speaks in codes, so a non-production build answers "unavailable" and any gate
        // failure answers "busy".
        if (!h->environment.production)
            return enroll_error("unavailable");
        auto gate = take_gate(*h);
        if (gate.is_error())
            return enroll_error("busy");
        // The get<std::string> calls expect strings; check_enroll_input, registered below for this
        // command, tests those two keys. Both values are copied into the closure because the input
        // belongs to this call.
        auto const& input = in.args.record("input");
        return under_gate(gate.release_value(),
            [h, code = input["code"].get<std::string>(), name = input["name"].get<std::string>()] {
                return enroll_now(h->environment, code, name);
            });
    };
    bodies.record_readers["gray_update_enroll"] = check_enroll_input;
    bodies.async["gray_update_open_versions"] = [h](commands::CommandInput const&) -> Result<commands::BlockingWork> {
        // Opening the versions window takes no gate and has no production check here;
        // open_versions_now itself refuses when not enrolled.
        return commands::BlockingWork([h] { return open_versions_now(*h); });
    };
}

}
