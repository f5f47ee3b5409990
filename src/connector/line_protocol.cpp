/*
 * Builds the first JSON line of each connector child run, writes commands to a running child, and
 * checks the lines and replies it sends back. Every parser returns none or a failure, never
 * throwing, for a line of the wrong shape. The line parsers also demand an exact member count and
 * this registration's identifiers, so a line with extra members or for another home is dropped.
 * confirm_revocation always ends with stop_connector, after the child exits or the wait runs out.
 */
#include "connector/line_protocol.h"

#include "connector/credentials.h"
#include "connector/errors.h"
#include "connector/texts.h"
#include "support/identifiers.h"
#include "support/json.h"
#include "support/storage_texts.h"

#include <thread>

namespace connector {

namespace {

using Json = nlohmann::json;

// False when the member is missing or is not a string.
bool is_text(Json const& value, char const* key)
{
    auto it = value.find(key);
    return it != value.end() && it->is_string();
}

// The type is checked first because get_ref on a non-string member throws.
bool text_equals(Json const& value, char const* key, std::string_view expected)
{
    return is_text(value, key) && value.at(key).get_ref<std::string const&>() == expected;
}

bool is_hex_member(Json const& value, char const* key)
{
    return is_text(value, key) && support::is_hex_id(value.at(key).get_ref<std::string const&>());
}

}

// The token travels in this first line. desktop_capture appears only when given, so a child sees
// no member at all rather than an empty one.
Json build_connect_config(Registration const& registration, bool allow_loopback_http, std::string const& token,
    std::optional<std::string> const& desktop_capture)
{
    Json config = {
        { "allow_loopback_http", allow_loopback_http },
        { "browser_preview", true },
        { "connector_id", registration.connector_id },
        { "credential_epoch", registration.credential_epoch },
        { "file_access", true },
        { "home_instance_id", registration.home_instance_id },
        { "operation", "connect" },
        { "origin", registration.origin },
        { "paired_principal_id", registration.paired_principal_id },
        { "token", token },
        { "trust_epoch", registration.trust_epoch },
    };
    if (desktop_capture)
        config["desktop_capture"] = *desktop_capture;
    return config;
}

Json build_identity_config(std::string const& origin, bool allow_loopback_http)
{
    return { { "allow_loopback_http", allow_loopback_http }, { "operation", "identity" }, { "origin", origin } };
}

// Each call makes a new connector identifier; confirm_pairing reads it back from the returned
// object to match the reply. Failing to make one becomes identifier_unavailable with the
// underlying detail.
Result<Json> build_pair_config(std::string const& origin, std::string const& home_instance_id, bool allow_loopback_http,
    std::string const& code, std::string const& name)
{
    auto connector_id = support::new_connector_id();
    if (connector_id.is_error())
        return fail(support::texts::identifier_unavailable, connector_id.error().detail);
    return Json {
        { "allow_loopback_http", allow_loopback_http },
        { "code", code },
        { "connector_id", connector_id.value() },
        { "home_instance_id", home_instance_id },
        { "name", name },
        { "operation", "pair" },
        { "origin", origin },
    };
}

namespace {

// The same five members name the registration in list, grant and revoke alike.
Json folder_binding(Registration const& registration)
{
    return {
        { "connector_id", registration.connector_id },
        { "credential_epoch", registration.credential_epoch },
        { "home_instance_id", registration.home_instance_id },
        { "paired_principal_id", registration.paired_principal_id },
        { "trust_epoch", registration.trust_epoch },
    };
}

}

Json build_folder_list_config(Registration const& registration)
{
    return { { "binding", folder_binding(registration) }, { "operation", "list" } };
}

// Device and inode go as decimal text in a two-element array, e.g. device 2049 and inode 131
// become ["2049","131"].
Json build_folder_grant_config(Registration const& registration, std::string const& alias, std::string const& directory,
    std::uint64_t device, std::uint64_t inode, bool read, bool write)
{
    return {
        { "alias", alias },
        { "binding", folder_binding(registration) },
        { "directory", directory },
        { "directory_identity", Json::array({ std::to_string(device), std::to_string(inode) }) },
        { "operation", "grant" },
        { "read", read },
        { "write", write },
    };
}

Json build_folder_revoke_config(Registration const& registration, std::string const& folder_id)
{
    return { { "binding", folder_binding(registration) }, { "folder_id", folder_id }, { "operation", "revoke" } };
}

// The type comes from both flags, e.g. desktop and stop give "desktop_preview_stop". The allow
// members are written only when true, so their absence means not allowed. A serialization failure
// and a write failure both report preview_command_lost.
Result<void> send_preview_command(ConnectorProcess& process, std::string const& generation, bool desktop, bool start,
    std::optional<std::string> const& task_code, bool allow_control, bool allow_login)
{
    if (process.is_input_closed())
        return fail(texts::connector_input_closed);
    Json command = {
        { "generation", generation },
        { "type", std::string(desktop ? "desktop" : "browser") + "_preview_" + (start ? "start" : "stop") },
    };
    if (task_code)
        command["task_code"] = *task_code;
    if (allow_control)
        command["allow_control"] = true;
    if (allow_login)
        command["allow_login"] = true;
    auto text = support::to_compact_json(command);
    if (text.is_error() || process.write_all(text.value() + "\n").is_error())
        return fail(texts::preview_command_lost);
    return {};
}

Result<void> confirm_revocation(ConnectorProcess& process)
{
    if (process.is_input_closed())
        return fail(texts::connector_input_closed);
    if (process.write_all("{\"type\":\"revocation_persisted\"}\n").is_error())
        return fail(texts::revocation_not_confirmed);
    // Polls every stop_poll until the child exits or revocation_wait passes; the loop leaves only
    // through stop_connector, whose result is returned.
    auto deadline = std::chrono::steady_clock::now() + process.timings().revocation_wait;
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline)
            return stop_connector(process);
        if (process.has_exited())
            return stop_connector(process); // collects nothing new; closes the input
        std::this_thread::sleep_for(process.timings().stop_poll);
    }
}

// Exactly four members: type, home_instance_id, connector_id and state; one extra member drops the
// line.
std::optional<std::string> parse_state_line(Json const& line, Registration const& registration)
{
    if (!line.is_object() || !text_equals(line, "type", "state")
        || !text_equals(line, "home_instance_id", registration.home_instance_id)
        || !text_equals(line, "connector_id", registration.connector_id) || line.size() != 4 || !is_text(line, "state"))
        return std::nullopt;
    auto const& state = line.at("state").get_ref<std::string const&>();
    // A state outside these six names drops the line instead of passing it on.
    for (auto accepted : { "connecting", "online", "disconnected", "error", "revoked", "replaced" }) {
        if (state == accepted)
            return state;
    }
    return std::nullopt;
}

std::optional<PreviewReport> parse_preview_line(Json const& line, Registration const& registration)
{
    if (!line.is_object())
        return std::nullopt;
    bool const desktop = text_equals(line, "type", "desktop_preview");
    if (!desktop && !text_equals(line, "type", "browser_preview"))
        return std::nullopt;
    // Five members: type, both identifiers, a hexadecimal generation and state.
    if (line.size() != 5 || !text_equals(line, "home_instance_id", registration.home_instance_id)
        || !text_equals(line, "connector_id", registration.connector_id) || !is_hex_member(line, "generation")
        || !is_text(line, "state"))
        return std::nullopt;
    auto const& name = line.at("state").get_ref<std::string const&>();
    std::optional<ShareState> state;
    if (name == "idle")
        state = ShareState::Idle;
    else if (name == "sharing")
        state = ShareState::Sharing;
    else if (name == "unavailable")
        state = ShareState::Unavailable;
    else if (desktop && name == "sharing_with_control")
        state = ShareState::SharingWithControl;
    else if (desktop && name == "controlling")
        state = ShareState::Controlling;
    if (!state)
        return std::nullopt;
    return PreviewReport { desktop, line.at("generation").get<std::string>(), *state };
}

// Not an array gives false; entries that are not strings are skipped.
bool has_control_only_feature(Json const& features)
{
    if (!features.is_array())
        return false;
    for (auto const& feature : features) {
        if (feature.is_string() && feature.get_ref<std::string const&>() == "control-only")
            return true;
    }
    return false;
}

Result<std::string> check_identity_reply(Json const& reply)
{
    // Checked first, so a reply without a valid identifier reports home_identity_missing even if
    // the rest is also wrong.
    if (!reply.is_object() || !is_hex_member(reply, "home_instance_id"))
        return fail(texts::home_identity_missing);
    auto integer = [&](char const* key) -> std::optional<uint64_t> {
        auto it = reply.find(key);
        return it == reply.end() ? std::nullopt : support::json_as_unsigned(*it);
    };
    auto min = integer("protocol_min");
    auto max = integer("protocol_max");
    auto features = reply.find("features");
    // The home's protocol range must contain 1: min 1 and max 3 pass, min 2 fails, and a missing
    // or non-integer bound fails. The features must include "control-only".
    if (!text_equals(reply, "type", "identity") || !min || *min > 1 || !max || *max < 1 || features == reply.end()
        || !has_control_only_feature(*features))
        return fail(texts::home_protocol_incompatible);
    return reply.at("home_instance_id").get<std::string>();
}

Result<std::pair<Registration, std::string>> parse_pair_reply(Json const& reply, std::string const& origin,
    std::string const& home_instance_id, std::string const& connector_id, std::string const& name)
{
    // The identifiers must equal what was sent, so a reply for another home or connector is
    // refused.
    if (!reply.is_object() || !text_equals(reply, "type", "paired")
        || !text_equals(reply, "home_instance_id", home_instance_id)
        || !text_equals(reply, "connector_id", connector_id))
        return fail(texts::pair_identity_mismatch);
    if (!is_text(reply, "token") || !is_valid_token(reply.at("token").get_ref<std::string const&>()))
        return fail(texts::pair_token_invalid);
    if (!is_text(reply, "paired_principal_id"))
        return fail(texts::pair_principal_invalid);
    if (!is_text(reply, "credential_epoch"))
        return fail(texts::pair_credential_epoch_invalid);
    if (!is_text(reply, "trust_epoch"))
        return fail(texts::pair_trust_epoch_invalid);
    // Stored as keychain and enabled; confirm_pairing switches storage to a private file when the
    // keychain store fails and the user agrees.
    Registration registration {
        .origin = origin,
        .home_instance_id = home_instance_id,
        .connector_id = connector_id,
        .name = name,
        .paired_principal_id = reply.at("paired_principal_id").get<std::string>(),
        .credential_epoch = reply.at("credential_epoch").get<std::string>(),
        .trust_epoch = reply.at("trust_epoch").get<std::string>(),
        .storage = SecretStorage::Keychain,
        .enabled = true,
    };
    // The assembled registration is checked as a whole after the single members passed.
    if (!is_valid_registration(registration))
        return fail(texts::pair_registration_invalid);
    return std::pair { std::move(registration), reply.at("token").get<std::string>() };
}

Result<Json> folder_settings_result(Json const& reply)
{
    if (reply.is_object()) {
        auto ok = reply.find("ok");
        // Only a boolean true counts; "ok": 1 or "ok": "true" falls through to the failure paths.
        if (ok != reply.end() && ok->is_boolean() && ok->get<bool>())
            return reply;
        if (is_text(reply, "error"))
            return fail(reply.at("error").get<std::string>());
    }
    return fail(texts::folder_settings_not_saved);
}

}
