#pragma once

#include "platform/gtk/gtk_platform.h"
#include "shell_client/page_driver.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace shell_client_test {

// The application's own pages, served from the embedded table as the program serves them.
std::optional<platform::AppResource> embedded_app_resource(std::string_view path_with_query);

// The real GTK platform as a page's test runs it: the embedded pages, one instance among others
// on the screen, website data kept in memory only, SIGTERM left to the test command, and links
// opened nowhere.
std::unique_ptr<platform::GtkPlatform> page_test_platform(std::string application_id);

// A centred window of `size` that shows `url`, with no scripts, filters or handlers of its own.
platform::WindowOptions page_test_window(std::string label, std::string url, std::string title, platform::Size size);

// Opens `window` once the application is ready and, when `loaded` holds in its page, runs
// `drive` on a thread of its own while the loop runs. The loop ends when `drive` returns; a page
// that does not load within a minute, or a drive longer than `limit`, fails the test.
void drive_window(platform::GtkPlatform& app, platform::WindowOptions window, std::string const& loaded,
    std::filesystem::path const& artifacts, std::function<void(PageDriver&)> const& drive, std::chrono::seconds limit);

}
