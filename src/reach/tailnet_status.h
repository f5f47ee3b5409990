#pragma once

#include "reach/tailscale_tool.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace reach {

// The Tailscale status (`status --json`, standard output only, read with the depth limit),
// whatever the exit status; none when the tool is missing, fails to run in time or prints
// something that is not JSON. Blocks for up to the status limit.
std::optional<nlohmann::json> read_tailscale_status(TailscaleOptions const&);

// 1 to 253 bytes of dot-separated labels, each 1 to 63 ASCII letters, digits and "-", none
// beginning with "-".
bool is_dns_name(std::string_view);

// ASCII letters lowered, every other byte kept.
std::string ascii_lowered(std::string_view);

// A DNS name as the tool prints it, without its trailing dots and in lower case.
std::string trimmed_dns_name(std::string_view);

// This computer's tailnet name: only while `BackendState` is "Running", `Self.DNSName` trimmed
// and lowered when it is a valid DNS name.
std::optional<std::string> tailnet_self_name(nlohmann::json const& status);

// "https://<host>", with ":<port>" unless the port is 443.
std::string tailnet_https_url(std::string_view host, std::uint16_t port);

// The first word of `text` that is a Tailscale login address, without trailing ")", "," or ".".
std::optional<std::string> find_login_url(std::string_view text);

// The `tailscale_status` answer: {"state": "on", "device": name}, {"state": "off", "app": ...}
// or {"state": "missing"}. Blocks while the tool runs.
nlohmann::json tailscale_state(TailscaleOptions const&);

}
