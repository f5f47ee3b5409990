#pragma once

#include "main/app_handle.h"
#include "platform/types.h"
#include "support/result.h"

#include <filesystem>
#include <string>

namespace app {

// The fixed name of the website data store every window shares under the production identifier.
inline constexpr std::string_view production_data_store_id = "05d63093-9c2e-4f95-b808-64e064b5dd17";

// Where the shared website data store lives: "<data>/webview/<store id>" under the production
// identifier, else the application's default store "<data>/webview".
std::filesystem::path website_data_dir(std::filesystem::path const& data_dir, config::AppContext const&);

// A window's starting options: label and address, the rest left to the caller (title, size,
// handlers). Every window refuses new windows and shares the one website data store.
platform::WindowOptions build_app_window(std::string label, std::string url);

// Shows and focuses the window with this label, or makes it: the app page `page`, title,
// inner size, minimum size capped at 900 x 600, centred, and navigation kept to our own pages.
// An existing window keeps its page, title and size and is not restored from minimised.
// Any thread: the work runs on the main thread and the caller waits for it. A window that asks
// one thing of the person, as a dialog does, closes with Esc.
enum class EscapeKey {
    Ignored,
    Closes,
};
Result<void> open_or_focus_window(AppHandle const&, std::string label, std::string page, std::string title,
    double width, double height, EscapeKey escape = EscapeKey::Ignored);

// The window `main` on the starting page, framed as the live window that will take its place
// (the page's own title area, no menu bar), so the window does not change its look when the
// home appears. Any thread, as open_or_focus_window.
Result<void> open_starting_window(AppHandle const&);

// The version manager: "versions" on versions.html, restored if minimised, then brought forward.
Result<void> open_versions_window(AppHandle const&);

// The navigation filter of the windows above: our own pages only; everything else is cancelled.
platform::NavigationVerdict keep_to_app_pages(std::string const& label, platform::NavigationRequest const&);

// The close request handler: the welcome and live windows are hidden instead of closed.
platform::CloseVerdict handle_close_request(platform::Platform&, std::string const& label);

}
