#pragma once

#include "reach/local_home.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace reach {

// The product word that names this application's computers and homes on a tailnet.
inline constexpr std::string_view product_word = "parvel";

// A peer of the Tailscale status that runs this application: online, its `HostName` (lowered)
// the product word or the product word and "-" and more, its `DNSName` (trimmed, lowered) a
// valid DNS name other than `own_name`. Answers that name.
std::optional<std::string> tailnet_peer_address(nlohmann::json const& peer, std::string const& own_name);

// The tailnet homes of a Tailscale status, at most six: "https://parvel.<MagicDNSSuffix>" when
// that is a valid name other than this computer's, then the first five peer names in byte
// order, each as "https://<name>" and listed once.
std::vector<std::string> tailnet_addresses(nlohmann::json const& status);

// The local home's address while the phase is "running" and a `url` is recorded. Reads the
// record: quick, but on the disk.
std::optional<std::string> running_local_address(LocalHome&);

// The `discover` answer: the local home ("here") first when given, then the tailnet homes.
nlohmann::json discovered_servers(std::optional<std::string> const& local, std::vector<std::string> const& tailnet);

}
