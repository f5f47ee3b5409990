/*
 * Builds addresses of the app's own pages and recognises them, comparing scheme and host exactly.
 */
#include "platform/app_url.h"

namespace platform {

std::string app_page_url(std::string_view page)
{
    if (page.starts_with('/'))
        page.remove_prefix(1);
    std::string url;
    url.append(app_scheme).append("://").append(app_host).append("/").append(page);
    return url;
}

bool is_app_local_url(std::string_view url)
{
    if (url == "about:blank")
        return true;
    std::string prefix = std::string(app_scheme) + "://";
    if (!url.starts_with(prefix))
        return false;
    url.remove_prefix(prefix.size());
    // The authority ends at the first "/", "?" or "#"; after the host only a colon and digits may
    // follow. Example: "localhost:8080" passes, while "localhostx" fails.
    auto authority = url.substr(0, url.find_first_of("/?#"));
    if (!authority.starts_with(app_host))
        return false;
    auto rest = authority.substr(app_host.size());
    if (rest.empty())
        return true;
    if (rest.front() != ':')
        return false;
    for (char c : rest.substr(1)) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

}
