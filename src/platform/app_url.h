#pragma once

#include <string>
#include <string_view>

// Addresses of the application's own pages: served by our own URI scheme (registered secure
// and CORS-enabled) under the host "localhost", for example "parvel-app://localhost/starting.html".
namespace platform {

inline constexpr std::string_view app_scheme = "parvel-app";
inline constexpr std::string_view app_host = "localhost";

// The address of an app page given as a path inside the embedded pages ("starting.html",
// "/shell/index.html", "versions.html?x=1"); a leading "/" is optional.
std::string app_page_url(std::string_view page);

// True exactly for our own pages: the app scheme with host "localhost" (any port, path, query or
// fragment), or the whole text "about:blank". Scheme and host are compared exactly. Nothing
// else counts, not even an http address on a reserved local host name: any local listener
// there would otherwise pass every window check.
bool is_app_local_url(std::string_view url);

}
