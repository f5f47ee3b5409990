/*
 * Runs one real GTK window with the app's embedded pages for a page test. embedded_app_resource
 * serves the assets, and page_test_platform and page_test_window fill in the options for a test
 * run. drive_window opens the window once the app is ready and runs the test's driver on a second
 * thread while the GTK loop holds the calling one. A watchdog thread ends the loop with code 99 if
 * the limit passes first.
 */
#include "shell_client/driven_window.h"

#include "config/embedded_assets.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace shell_client_test {

std::optional<platform::AppResource> embedded_app_resource(std::string_view path_with_query)
{
    auto answer = config::serve_embedded_asset(path_with_query);
    // A path with no embedded asset gives nullopt.
    if (!answer)
        return std::nullopt;
    return platform::AppResource { .body = std::move(answer->body),
        .media_type = std::move(answer->media_type),
        .headers = std::move(answer->headers) };
}

std::unique_ptr<platform::GtkPlatform> page_test_platform(std::string application_id)
{
    return std::make_unique<platform::GtkPlatform>(platform::GtkPlatformOptions {
        .application_id = std::move(application_id),
        .single_instance = false,
        .website_data_dir = {},
        .app_resources = embedded_app_resource,
        .exit_on_sigterm = false,
        .url_opener = [](std::string const&) -> Result<void> { return {}; },
        .arguments = {},
    });
}

platform::WindowOptions page_test_window(std::string label, std::string url, std::string title, platform::Size size)
{
    return { .label = std::move(label),
        .url = std::move(url),
        .title = std::move(title),
        .size = size,
        .min_size = {},
        .centered = true,
        .document_start_scripts = {},
        .navigation_filter = {},
        .download_handler = {},
        .page_load_handler = {} };
}

void drive_window(platform::GtkPlatform& app, platform::WindowOptions window, std::string const& loaded,
    std::filesystem::path const& artifacts, std::function<void(PageDriver&)> const& drive, std::chrono::seconds limit)
{
    // The label is copied first because the options are moved into the ready handler.
    auto const label = window.label;
    app.set_ready_handler([&app, window = std::move(window)] { return app.create_window(window); });
    PageDriver driver(app, artifacts);
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    // The driver thread waits up to 60 s for the loaded condition and ends the loop with exit(0)
    // either way. done is set under the mutex, so the watchdog cannot miss it.
    std::thread thread([&] {
        if (driver.wait_until(label, loaded, std::chrono::seconds(60)))
            drive(driver);
        else
            ADD_FAILURE() << "the page of " << label << " did not load";
        std::lock_guard lock(mutex);
        done = true;
        ended.notify_all();
        app.exit(0);
    });
    // The limit counts from this point, so it covers the wait for the page to load as well as the
    // drive itself.
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!ended.wait_for(lock, limit, [&] { return done; }))
            app.exit(99);
    });
    // When the watchdog fires, run returns 99, and this expectation reports the overrun.
    EXPECT_EQ(app.run(), 0) << "the driver did not finish in time";
    thread.join();
    watchdog.join();
}

}
