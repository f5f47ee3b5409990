#pragma once

#include "connector/connector_manager.h"
#include "connector/connector_process.h"
#include "connector/registration.h"
#include "support/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// The JSON lines exchanged with connector children. Objects written to a child are
// nlohmann::json, whose members are kept in byte order of their names, and go out compact.
namespace connector {

// The first line of a long-running child.
nlohmann::json build_connect_config(Registration const&, bool allow_loopback_http, std::string const& token,
    std::optional<std::string> const& desktop_capture);

// The first line of a one-shot identity check.
nlohmann::json build_identity_config(std::string const& origin, bool allow_loopback_http);

// The first line of a pairing request, with a fresh connector identifier.
Result<nlohmann::json> build_pair_config(std::string const& origin, std::string const& home_instance_id,
    bool allow_loopback_http, std::string const& code, std::string const& name);

// The first lines of the folder settings operations; `binding` names the registration.
nlohmann::json build_folder_list_config(Registration const&);
nlohmann::json build_folder_grant_config(Registration const&, std::string const& alias, std::string const& directory,
    std::uint64_t device, std::uint64_t inode, bool read, bool write);
nlohmann::json build_folder_revoke_config(Registration const&, std::string const& folder_id);

// A share start or stop for the slot's generation; control and login help only when asked.
Result<void> send_preview_command(ConnectorProcess&, std::string const& generation, bool desktop, bool start,
    std::optional<std::string> const& task_code, bool allow_control, bool allow_login);

// Tells the child that its revocation is on disk and gives it the revocation wait to end before
// it is stopped.
Result<void> confirm_revocation(ConnectorProcess&);

// The state of a state line of this registration's child, or none.
std::optional<std::string> parse_state_line(nlohmann::json const&, Registration const&);

struct PreviewReport {
    bool desktop = false;
    std::string generation;
    ShareState state = ShareState::Idle;
};
std::optional<PreviewReport> parse_preview_line(nlohmann::json const&, Registration const&);

// The home's durable instance identifier from an identity reply.
Result<std::string> check_identity_reply(nlohmann::json const&);
bool has_control_only_feature(nlohmann::json const& features);

// The registration (keychain storage, enabled) and the token from a pair reply.
Result<std::pair<Registration, std::string>> parse_pair_reply(nlohmann::json const& reply, std::string const& origin,
    std::string const& home_instance_id, std::string const& connector_id, std::string const& name);

// The whole reply when `ok` is true; else the child's own `error` text, or a fixed one.
Result<nlohmann::json> folder_settings_result(nlohmann::json const&);

}
