#pragma once

#include "commands/window_guards.h"

#include <string_view>

namespace commands::testing {

// The app-local addresses of these tests; the platform layer decides the real scheme.
inline bool is_test_app_local_url(std::string_view url)
{
    return url.starts_with("app://localhost/") || url == "about:blank";
}

inline CallingWindow window(std::string_view label, std::string_view url)
{
    return CallingWindow { std::string(label), std::string(url) };
}

inline CallingWindow welcome()
{
    return window("welcome", "app://localhost/shell/index.html");
}
inline CallingWindow prefs()
{
    return window("prefs", "app://localhost/shell/index.html");
}

}
