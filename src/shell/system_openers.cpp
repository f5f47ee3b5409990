/*
 * Hands addresses and paths to the system. open_external gives the browser only http and https
 * URLs, in the parser's serialized form. reveal_folder resolves the path and shows it only when it
 * lies inside the canonical data folder. tailscale_open picks one of two fixed Tailscale pages.
 */
#include "shell/system_openers.h"

#include "platform/platform.h"
#include "shell/texts.h"
#include "support/url_parts.h"

#include <filesystem>
#include <system_error>

namespace shell {

namespace fs = std::filesystem;

Result<void> open_external(local_home::Services& services, std::string_view url)
{
    auto parts = support::parse_url(url);
    // When parsing fails, the leading scheme picks the error: a named non-web scheme is Refused,
    // and anything else is InvalidData.
    if (!parts) {
        // An address that names no host ("javascript:", "mailto:") is still an address, and
        // not a web one.
        auto const scheme = support::leading_url_scheme(url);
        if (scheme && *scheme != "http" && *scheme != "https")
            return Error::make(ErrorCode::Refused, std::string(texts::web_addresses_only), *scheme);
        return Error::make(ErrorCode::InvalidData, std::string(texts::bad_address));
    }
    if (parts->scheme != "http" && parts->scheme != "https")
        return Error::make(ErrorCode::Refused, std::string(texts::web_addresses_only), parts->scheme);
    // The parser's serialized form is opened, not the caller's text.
    return services.platform.open_url(parts->serialized);
}

Result<void> reveal_folder(local_home::Services& services, std::string_view path)
{
    auto dirs = services.app_dirs();
    if (dirs.is_error())
        return dirs.release_error();
    std::error_code error;
    // The data folder is resolved too, so a data folder reached through a link still compares
    // equal to the resolved target.
    auto const data_dir = fs::canonical(dirs.value().data_dir, error);
    if (error)
        return Error::make(ErrorCode::Io, std::string(texts::data_folder_unavailable),
            "canonical " + dirs.value().data_dir.string() + ": " + error.message());
    // canonical fails for a path that does not exist, and that is reported as NotFound.
    auto const target = fs::canonical(fs::path(std::string(path)), error);
    if (error)
        return Error::make(ErrorCode::NotFound, std::string(texts::no_such_folder), error.message());
    // Inside means: the data folder's components are a prefix of the target's.
    auto target_part = target.begin();
    for (auto const& component : data_dir) {
        if (target_part == target.end() || *target_part != component)
            return Error::make(ErrorCode::Refused, std::string(texts::own_data_only), target.string());
        ++target_part;
    }
    // The file manager's answer is not looked at: revealing is best effort.
    (void)services.platform.reveal_path(target);
    return {};
}

Result<void> tailscale_open(local_home::Services& services, std::optional<std::string> const& page)
{
    // Only the exact word "https" picks the DNS page; a missing page or any other word opens the
    // download page.
    auto const address = page && *page == "https" ? texts::tailscale_dns_page : texts::tailscale_download_page;
    return services.platform.open_url(std::string(address));
}

}
