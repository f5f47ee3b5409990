#pragma once

#include "main/app_handle.h"
#include "main/live_address.h"
#include "platform/capabilities.h"
#include "platform/types.h"
#include "support/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The live window ("live"): the home's own pages, framed by the application, which tells them a
// little about the desktop, lets them drag and maximise the window, watches their navigations
// and downloads, and, under the production identifier, announces the native update check.
namespace app {

inline constexpr std::string_view live_label = "live";
inline constexpr std::string_view descriptor_platform = "linux";

// The document-start script that sets the frozen descriptor `window.__parvelDesktop` (also
// `window.__quellinDesktop`) for `platform_name`, with the desktop OpenCode hand-off flag.
std::string desktop_metadata_script(std::string_view platform_name, bool desktop_opencode);

// Sets `window.__parvelNativeUpdateCheck` and dispatches "parvel:native-update-check-availability"
// when the page's origin is `home_origin`.
std::string native_update_check_script(std::string_view home_origin);

// Whether `page_url` is a page of the running local home shown as the live address: the backend
// origin has a loopback prefix, the live address is that origin and the page's origin is too.
bool is_local_home_url(std::string_view page_url, std::string_view live_address, std::string_view home_origin);

// The download rule: only "/api/computers/downloads/" and 32 lowercase hex digits on the live
// address, without query or fragment; the destination is `downloads_dir` joined with the
// server's sanitised file name, refused when something already lies there.
std::optional<std::filesystem::path> decide_live_download(
    LiveAddress const&, std::optional<std::filesystem::path> const& downloads_dir, platform::DownloadRequest const&);

// The run-time grant that lets pages of `origin` drag and maximise the live window.
platform::Capability live_origin_capability(std::string_view origin, std::string identifier);

// Shows `url` in the live window, creating the window when needed; the work is done on the main
// thread later, and a request whose URL no longer matches the live address is dropped there.
// Any thread; fails only when the work cannot be handed to the main thread.
Result<void> open_live_window(AppHandle const&, std::string url);

// Points the live window at the local home on `port`, logged in through a hand-over address:
// grants the origin, stores the live address, starts the consent poller and opens the window.
// Blocks on the home's reply: call it off the main thread.
Result<void> open_live_login(AppHandle const&, std::uint16_t port, std::string const& owner_key);

// The starting page's address: the live window may show it whatever its live address.
std::string starting_page_url();

// Told each phase of the local home: while the local home the live window shows does not
// run, the window shows the starting page, which follows the home's status, instead of pages
// that no longer answer. The connect flow brings the home back when it runs. Any thread.
void show_starting_page_unless_running(AppHandle const&, std::string_view phase);

// The page-load hook: announces the native update check to finished pages of the local home.
void live_page_load_hook(AppHandle const&, platform::PageLoad const&);

}
