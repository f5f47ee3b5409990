/*
 * Decides the first page the application shows, checks page paths for opening a home and builds
 * the loopback authorization address.
 */
#include "backend/startup_target.h"

#include "backend/texts.h"
#include "support/home_origin.h"

namespace backend {

StartPage startup_target(ServerList const& list, LocalState const& state, std::uint64_t now_ms)
{
    // Compares reduced addresses with the saved origin; an address that does not reduce gives
    // none, which never equals a text.
    auto is_own_address = [&](std::string const& current) {
        if (state.url && support::normalize_origin(*state.url) == current)
            return true;
        return state.installed && state.public_url && support::normalize_origin(*state.public_url) == current;
    };
    if (list.current && !is_own_address(*list.current) && !support::is_loopback_http_origin(*list.current))
        return StartPage { StartPage::Kind::Remote, *list.current };

    if (local_home_meant_to_run(state, now_ms))
        return StartPage { StartPage::Kind::Local, {} };
    return StartPage { StartPage::Kind::Welcome, {} };
}

Result<std::string> home_page_path(std::optional<std::string_view> page)
{
    if (!page)
        return std::string("/");
    auto const& text = *page;
    // "/chat" passes; "//host/x", "chat" or a path holding "\r" is refused.
    bool valid = !text.empty() && text.front() == '/' && !text.starts_with("//") && text.size() <= 512
        && text.find_first_of("\n\r\\") == std::string_view::npos;
    if (!valid)
        return Error::make(ErrorCode::Refused, std::string(texts::page_path_invalid));
    return std::string(text);
}

std::string local_authorize_url(std::uint16_t port, std::string_view request_id)
{
    return "http://127.0.0.1:" + std::to_string(port) + "/autorizar?req=" + std::string(request_id);
}

}
