/*
 * Chooses the HTTPS port for a serve publication by checking candidate ports against the JSON of
 * `serve status --json`, and reads ports out of published addresses. choose_https_port sets the
 * order of candidates. is_usable judges one port from the Web and TCP sections. proxies_only_to
 * requires every handler of a Web entry to proxy to an accepted target.
 */
#include "reach/serve_port.h"

#include <algorithm>
#include <vector>

namespace reach {

namespace {

using Json = nlohmann::json;

std::string without_trailing_slashes(std::string text)
{
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    return text;
}

bool proxies_only_to(Json const& entry, std::vector<std::string> const& targets)
{
    if (!entry.is_object())
        return false;
    auto handlers = entry.find("Handlers");
    if (handlers == entry.end() || !handlers->is_object())
        return false;
    // An empty Handlers object passes, because nothing in the loop rejects it. Any handler that is
    // not an object, or that has no string Proxy, makes the port unusable.
    for (auto const& handler : *handlers) {
        if (!handler.is_object())
            return false;
        auto proxy = handler.find("Proxy");
        if (proxy == handler.end() || !proxy->is_string())
            return false;
        auto const trimmed = without_trailing_slashes(proxy->get<std::string>());
        if (std::find(targets.begin(), targets.end(), trimmed) == targets.end())
            return false;
    }
    return true;
}

bool is_usable(
    Json const& serve_status, std::string const& self_name, std::uint16_t port, std::vector<std::string> const& targets)
{
    auto const port_text = std::to_string(port);
    // A status that is not an object shows no conflict, so every port counts as free.
    if (!serve_status.is_object())
        return true;
    if (auto web = serve_status.find("Web"); web != serve_status.end() && web->is_object()) {
        // The key is "<self_name>:<port>", such as "box.ts.net:443". When it exists, its handlers
        // alone decide and TCP is not consulted.
        if (auto entry = web->find(self_name + ":" + port_text); entry != web->end())
            return proxies_only_to(*entry, targets);
    }
    auto tcp = serve_status.find("TCP");
    return !(tcp != serve_status.end() && tcp->is_object() && tcp->contains(port_text));
}

}

std::optional<std::uint16_t> choose_https_port(std::optional<Json> const& serve_status, std::string const& self_name,
    std::string const& target, std::optional<OwnHandler> const& own)
{
    std::vector<std::uint16_t> candidates;
    if (own)
        candidates.push_back(own->port);
    // With own on 8443 the order is 8443, 443. With own on 443 it is 443, 8443, with no duplicate.
    for (std::uint16_t port : { 443, 8443 }) {
        if (std::find(candidates.begin(), candidates.end(), port) == candidates.end())
            candidates.push_back(port);
    }
    if (!serve_status)
        return candidates.front();
    for (auto port : candidates) {
        std::vector<std::string> targets { target };
        // The old target is accepted only on own's port, so a republish can overwrite its own
        // handler there and nowhere else.
        if (own && own->port == port)
            targets.push_back(without_trailing_slashes(own->target));
        if (is_usable(*serve_status, self_name, port, targets))
            return port;
    }
    return std::nullopt;
}

std::optional<std::uint16_t> port_after_last_colon(std::string const& address)
{
    auto colon = address.rfind(':');
    if (colon == std::string::npos)
        return std::nullopt;
    std::string_view digits = std::string_view(address).substr(colon + 1);
    if (digits.starts_with('+'))
        digits.remove_prefix(1);
    if (digits.empty() || digits.size() > 5)
        return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::uint16_t published_https_port(std::string const& public_url)
{
    // An address with no readable port after its last colon falls back to 443.
    return port_after_last_colon(public_url).value_or(443);
}

}
