/*
 * Reads this computer's tailnet state by running the tool's status command and interpreting its
 * JSON. It also provides text helpers for what the tool prints: DNS name checks, lowering, URL
 * building and finding a login address in free text. tailscale_state combines locating, running
 * and reading into the answer of the status command.
 */
#include "reach/tailnet_status.h"

#include "support/json.h"

#include <algorithm>

namespace reach {

namespace {

using Json = nlohmann::json;

// The scheme, the host of the Tailscale login service and "/": 28 characters.
constexpr std::string_view login_prefix = "https://login.tailscale.com/";

bool is_ascii_alnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_white_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}

std::optional<Json> read_tailscale_status(TailscaleOptions const& options)
{
    // run->success is never checked, so any standard output that parses as JSON is used, whatever
    // the exit status.
    auto run = run_tailscale(options, { "status", "--json" }, options.limits.status);
    if (!run)
        return std::nullopt;
    auto parsed = support::parse_json_bounded(run->out);
    if (parsed.is_error())
        return std::nullopt;
    return parsed.release_value();
}

bool is_dns_name(std::string_view name)
{
    if (name.empty() || name.size() > 253)
        return false;
    // Labels are walked dot by dot. An empty label rejects leading, trailing or doubled dots, so
    // "a." and "a..b" fail. Only a label's first byte is checked for "-", so a label may end with
    // one.
    std::size_t start = 0;
    while (true) {
        auto end = name.find('.', start);
        auto label = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-')
            return false;
        if (!std::all_of(label.begin(), label.end(), [](char c) { return is_ascii_alnum(c) || c == '-'; }))
            return false;
        if (end == std::string_view::npos)
            return true;
        start = end + 1;
    }
}

std::string ascii_lowered(std::string_view text)
{
    std::string lowered(text);
    // Only ASCII capitals change, so multibyte UTF-8 sequences pass through as they are.
    for (auto& c : lowered) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

std::string trimmed_dns_name(std::string_view name)
{
    // Every trailing dot goes, so "Box.Ts.net." becomes "box.ts.net".
    while (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    return ascii_lowered(name);
}

std::optional<std::string> tailnet_self_name(Json const& status)
{
    if (!status.is_object())
        return std::nullopt;
    auto state = status.find("BackendState");
    // A filled Self section is ignored unless the backend reports exactly "Running".
    if (state == status.end() || !state->is_string() || *state != "Running")
        return std::nullopt;
    auto self = status.find("Self");
    if (self == status.end() || !self->is_object())
        return std::nullopt;
    auto dns = self->find("DNSName");
    if (dns == self->end() || !dns->is_string())
        return std::nullopt;
    // Trimming comes before validation, so a name printed with its final dot still passes
    // is_dns_name.
    auto name = trimmed_dns_name(dns->get_ref<std::string const&>());
    if (!is_dns_name(name))
        return std::nullopt;
    return name;
}

std::string tailnet_https_url(std::string_view host, std::uint16_t port)
{
    auto url = "https://" + std::string(host);
    if (port != 443)
        url += ":" + std::to_string(port);
    return url;
}

std::optional<std::string> find_login_url(std::string_view text)
{
    std::size_t i = 0;
    // Words are runs of non-white-space bytes. White space at the end yields one empty word, which
    // cannot match, and then the loop ends.
    while (i < text.size()) {
        while (i < text.size() && is_white_space(text[i]))
            ++i;
        auto start = i;
        while (i < text.size() && !is_white_space(text[i]))
            ++i;
        auto word = text.substr(start, i - start);
        // A word must begin with the prefix itself, so an address inside quotes or parentheses is
        // missed. Any number of trailing ")", "," and "." are stripped, so a word ending in ")."
        // loses both.
        if (word.size() >= login_prefix.size() && word.starts_with(login_prefix)) {
            while (!word.empty() && (word.back() == ')' || word.back() == ',' || word.back() == '.'))
                word.remove_suffix(1);
            return std::string(word);
        }
    }
    return std::nullopt;
}

Json tailscale_state(TailscaleOptions const& options)
{
    // A missing locate function counts as a missing tool. tailscale_app_installed is false, so
    // that case answers state "missing".
    auto tool = options.locate ? options.locate() : std::nullopt;
    if (!tool)
        return tailscale_app_installed ? Json { { "app", true }, { "state", "off" } } : Json { { "state", "missing" } };
    auto status = read_tailscale_status(options);
    auto name = status ? tailnet_self_name(*status) : std::nullopt;
    if (name)
        return Json { { "device", *name }, { "state", "on" } };
    // A tool that is present but yields no running name is reported as off. That covers a failed
    // run, unparsable output, a backend that is not Running, or an invalid name.
    return Json { { "app", tailscale_app_installed }, { "state", "off" } };
}

}
