#pragma once

#include "platform/command_call.h"
#include "support/result.h"

#include <functional>
#include <string_view>

namespace commands {

using platform::CallingWindow;

// True only for the application's own page addresses; the platform layer knows its scheme.
using AppLocalUrlTest = std::function<bool(std::string_view url)>;

// The checks that commands apply to their calling window before anything else. Each refuses
// by default and changes nothing; the refusal's text is the command's answer.

// Only `welcome` and `prefs` showing /shell/index.html (its query and fragment are the page's own).
Result<void> guard_host_window(CallingWindow const&, AppLocalUrlTest const& is_app_local_url);

// `welcome` and `prefs` as guard_host_window, or the starting page: `main` or `live` showing
// exactly /starting.html, no query, fragment, user or password.
Result<void> guard_host_or_starting_window(CallingWindow const&, AppLocalUrlTest const& is_app_local_url);

// Only `computers` showing exactly /computers.html, no query, no fragment.
Result<void> guard_computers_window(CallingWindow const&, AppLocalUrlTest const& is_app_local_url);

// Only `prefs` showing /shell/index.html; the welcome window too is refused.
Result<void> guard_prefs_window(CallingWindow const&, AppLocalUrlTest const& is_app_local_url);

// Only `model-settings` showing /model-settings.html.
Result<void> guard_model_settings_window(CallingWindow const&, AppLocalUrlTest const& is_app_local_url);

// Only the window `label` showing "/" + `page` with no query, fragment, user or password.
Result<void> guard_page_window(
    CallingWindow const&, std::string_view label, std::string_view page, AppLocalUrlTest const& is_app_local_url);

}
