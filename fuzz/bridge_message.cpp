// The page bridge's message reader: whatever a page posts, after the window's token, gets exactly
// one answer that the page can read, and nothing escapes the reader.
#include "platform/app_url.h"
#include "platform/headless/headless_platform.h"
#include "support/result.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace {

constexpr char const* label = "main";

platform::HeadlessPlatform& application()
{
    // One platform for the process: it must be made on the thread that runs the fuzzer.
    static auto* app = [] {
        auto* made = new platform::HeadlessPlatform;
        made->set_command_handler([](platform::CommandCall& call) {
            if (call.name == "echo") {
                call.responder.resolve(call.args);
                return true;
            }
            if (call.name == "fail") {
                call.responder.reject(call.args);
                return true;
            }
            return false;
        });
        platform::Capability grant {
            .identifier = "fuzz",
            .windows = { label },
            .app_pages = true,
            .remote_urls = {},
            .permissions
            = { "core:default", "core:window:allow-start-dragging", "core:window:allow-internal-toggle-maximize" },
        };
        VERIFY(!made->add_capability(std::move(grant)).is_error());
        auto page = platform::app_page_url("shell/index.html");
        VERIFY(!made->create_window({ .label = label, .url = page, .title = "fuzz" }).is_error());
        return made;
    }();
    return *app;
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto& app = application();
    std::string fields(reinterpret_cast<char const*>(data), size);
    // The headless page parses the reply text: a reply that is not JSON with a boolean `ok`
    // stops the run with an exception.
    auto answer = app.page_raw_message(label, fields);
    app.pump();
    VERIFY(answer->done);

    // What one message left behind goes, so that the state of one run does not reach the next.
    app.fire_page_load(label, platform::app_page_url("shell/index.html"), platform::PageLoadStage::Started);
    if (auto* window = app.window(label)) {
        window->delivered_events.clear();
        window->drags = 0;
        window->maximized = false;
    }
    return 0;
}
