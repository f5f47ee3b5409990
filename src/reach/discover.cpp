/*
 * Builds the discover answer from a Tailscale status document and the local home's record.
 * tailnet_peer_address filters one peer, and tailnet_addresses gathers the MagicDNS product name
 * and the accepted peer names into https addresses. running_local_address reads the local home's
 * url only while it runs, and discovered_servers lays both out as tagged JSON entries.
 */
#include "reach/discover.h"

#include "backend/local_state.h"
#include "reach/tailnet_status.h"

#include <algorithm>

namespace reach {

namespace {

using Json = nlohmann::json;

constexpr std::size_t max_peers = 5;

// Answers a member's text only when the value is an object holding that key as a string; any other
// shape gives nullopt, so malformed status fields are skipped rather than thrown on.
std::optional<std::string> text_member(Json const& object, char const* key)
{
    if (!object.is_object())
        return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

}

std::optional<std::string> tailnet_peer_address(Json const& peer, std::string const& own_name)
{
    if (!peer.is_object())
        return std::nullopt;
    auto online = peer.find("Online");
    // Comparing with true rejects a missing, false or non-boolean Online alike.
    if (online == peer.end() || *online != true)
        return std::nullopt;
    auto host = text_member(peer, "HostName");
    if (!host)
        return std::nullopt;
    auto const lowered_host = ascii_lowered(*host);
    auto const word = std::string(product_word);
    // Example: a HostName of "Parvel-2" lowers to "parvel-2" and passes; "parvelx" fails both
    // tests.
    if (lowered_host != word && !lowered_host.starts_with(word + "-"))
        return std::nullopt;
    auto dns = text_member(peer, "DNSName");
    if (!dns)
        return std::nullopt;
    auto name = trimmed_dns_name(*dns);
    if (!is_dns_name(name) || name == own_name)
        return std::nullopt;
    return name;
}

std::vector<std::string> tailnet_addresses(Json const& status)
{
    std::vector<std::string> addresses;
    if (!status.is_object())
        return addresses;
    auto self = status.find("Self");
    std::string own;
    if (self != status.end()) {
        if (auto dns = text_member(*self, "DNSName"))
            own = trimmed_dns_name(*dns);
    }
    if (auto tailnet = status.find("CurrentTailnet"); tailnet != status.end()) {
        if (auto suffix = text_member(*tailnet, "MagicDNSSuffix")) {
            auto name = std::string(product_word) + "." + trimmed_dns_name(*suffix);
            if (is_dns_name(name) && name != own)
                addresses.push_back("https://" + name);
        }
    }
    if (auto peers = status.find("Peer"); peers != status.end() && peers->is_object()) {
        std::vector<std::string> names;
        for (auto const& peer : *peers) {
            if (auto name = tailnet_peer_address(peer, own))
                names.push_back(std::move(*name));
        }
        // Sorting before truncating keeps the same five names whatever order the status lists its
        // peers in.
        std::sort(names.begin(), names.end());
        if (names.size() > max_peers)
            names.resize(max_peers);
        for (auto const& name : names) {
            auto address = "https://" + name;
            // Skips a peer whose name equals the MagicDNS product address already listed first.
            if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
                addresses.push_back(std::move(address));
        }
    }
    return addresses;
}

std::optional<std::string> running_local_address(LocalHome& home)
{
    if (home.phase() != "running")
        return std::nullopt;
    auto dirs = home.app_dirs();
    if (dirs.is_error())
        return std::nullopt;
    // A record with no url also answers nullopt.
    return backend::load_local_state(dirs.value().config_dir, dirs.value().data_dir).url;
}

Json discovered_servers(std::optional<std::string> const& local, std::vector<std::string> const& tailnet)
{
    Json list = Json::array();
    if (local)
        list.push_back(Json { { "server", *local }, { "where", "here" } });
    for (auto const& address : tailnet)
        list.push_back(Json { { "server", address }, { "where", "tailnet" } });
    return list;
}

}
