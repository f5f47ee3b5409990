#include "config/assets/page_policy.h"

#include "config/app_config.h"
#include "config/assets/page_digest.h"
#include "support/result.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <vector>

namespace {

std::string fresh_nonce()
{
    std::array<unsigned char, 16> bytes {};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        auto got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            // Without flags getrandom fails only when a signal interrupts it.
            VERIFY(errno == EINTR);
            continue;
        }
        filled += static_cast<std::size_t>(got);
    }
    return config::base64(bytes);
}

void replace_all(std::string& text, std::string_view placeholder, std::string_view value)
{
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
}

// Appends sources to one directive of a policy and leaves the rest of its text as it is.
std::string add_sources(std::string_view policy, std::string_view directive, std::vector<std::string> const& sources)
{
    if (sources.empty())
        return std::string(policy);
    std::string joined;
    for (auto const& source : sources)
        joined += " " + source;

    std::string result;
    bool found = false;
    std::size_t start = 0;
    while (true) {
        auto end = policy.find(';', start);
        if (end == std::string_view::npos)
            end = policy.size();
        auto part = policy.substr(start, end - start);
        result += part;
        auto name_start = part.find_first_not_of(' ');
        if (!found && name_start != std::string_view::npos) {
            auto name = part.substr(name_start, part.find(' ', name_start) - name_start);
            if (name == directive) {
                while (!result.empty() && result.back() == ' ')
                    result.pop_back();
                result += joined;
                found = true;
            }
        }
        if (end == policy.size())
            break;
        result += ';';
        start = end + 1;
    }
    if (!found)
        result += "; " + std::string(directive) + joined;
    return result;
}

}

namespace config {

std::string page_content_security_policy(
    AssetEntry const& page, std::string_view style_nonce, std::string_view script_nonce)
{
    std::vector<std::string> script_sources;
    for (auto hash : embedded_script_hashes())
        script_sources.emplace_back(hash);
    for (auto hash : page.inline_script_hashes)
        script_sources.emplace_back(hash);
    if (!script_nonce.empty())
        script_sources.push_back("'nonce-" + std::string(script_nonce) + "'");
    std::vector<std::string> style_sources;
    if (!style_nonce.empty())
        style_sources.push_back("'nonce-" + std::string(style_nonce) + "'");
    return add_sources(add_sources(content_security_policy, "script-src", script_sources), "style-src", style_sources);
}

void apply_page_policy(AssetEntry const& page, AssetResponse& response)
{
    std::string style_nonce;
    std::string script_nonce;
    if (response.body.find(style_nonce_placeholder) != std::string::npos) {
        style_nonce = fresh_nonce();
        replace_all(response.body, style_nonce_placeholder, style_nonce);
    }
    if (response.body.find(script_nonce_placeholder) != std::string::npos) {
        script_nonce = fresh_nonce();
        replace_all(response.body, script_nonce_placeholder, script_nonce);
    }
    response.headers.emplace_back(
        "Content-Security-Policy", page_content_security_policy(page, style_nonce, script_nonce));
}

}
