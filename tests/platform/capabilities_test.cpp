#include "platform/capabilities.h"

#include <gtest/gtest.h>

using platform::Capability;
using platform::CapabilityRegistry;
using platform::FrameworkAction;

namespace {

void grant_as_the_application_does(CapabilityRegistry& registry)
{
    ASSERT_FALSE(registry
                     .add({ .identifier = "dev-shell-windows",
                         .windows = { "welcome", "prefs" },
                         .app_pages = true,
                         .remote_urls = {},
                         .permissions = { "core:default" } })
                     .is_error());
    ASSERT_FALSE(registry
                     .add({ .identifier = "dev-starting-page",
                         .windows = { "main", "live" },
                         .app_pages = true,
                         .remote_urls = {},
                         .permissions = { "core:event:allow-listen", "core:event:allow-unlisten" } })
                     .is_error());
    ASSERT_FALSE(
        registry
            .add({ .identifier = "dev-live-window-8123",
                .windows = { "live" },
                .app_pages = true,
                .remote_urls = { "http://127.0.0.1:8123/*" },
                .permissions = { "core:window:allow-start-dragging", "core:window:allow-internal-toggle-maximize" } })
            .is_error());
}

}

TEST(Capabilities, DecideWhichWindowAndOriginMayDoWhat)
{
    CapabilityRegistry registry;
    grant_as_the_application_does(registry);
    struct Case {
        char const* name;
        char const* label;
        char const* url;
        FrameworkAction action;
        bool expected;
    };
    Case const cases[] = {
        { "shell listens", "welcome", "parvel-app://localhost/shell/index.html", FrameworkAction::Listen, true },
        { "shell emits", "prefs", "parvel-app://localhost/shell/index.html", FrameworkAction::Emit, true },
        { "shell cannot drag", "prefs", "parvel-app://localhost/shell/index.html", FrameworkAction::StartDragging,
            false },
        { "shell on a remote page gets nothing", "welcome", "https://evil.example/", FrameworkAction::Listen, false },
        { "starting page listens", "main", "parvel-app://localhost/starting.html", FrameworkAction::Listen, true },
        { "starting page cannot emit", "main", "parvel-app://localhost/starting.html", FrameworkAction::Emit, false },
        { "starting page in the live window listens", "live", "parvel-app://localhost/starting.html",
            FrameworkAction::Listen, true },
        { "main window on a remote page gets nothing", "main", "https://evil.example/", FrameworkAction::Listen,
            false },
        { "computers window gets nothing", "computers", "parvel-app://localhost/computers.html",
            FrameworkAction::Listen, false },
        { "live home drags", "live", "http://127.0.0.1:8123/org/x/home", FrameworkAction::StartDragging, true },
        { "live home toggles maximise", "live", "http://127.0.0.1:8123/", FrameworkAction::ToggleMaximize, true },
        { "live home cannot listen", "live", "http://127.0.0.1:8123/", FrameworkAction::Listen, false },
        { "live, another port", "live", "http://127.0.0.1:8124/", FrameworkAction::StartDragging, false },
        { "live, a longer port", "live", "http://127.0.0.1:81234/", FrameworkAction::StartDragging, false },
        { "live, user info trick", "live", "http://127.0.0.1:8123@evil.example/", FrameworkAction::StartDragging,
            false },
        { "live, another origin", "live", "https://evil.example/", FrameworkAction::StartDragging, false },
        { "grant is for live only", "welcome", "http://127.0.0.1:8123/", FrameworkAction::StartDragging, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(registry.allows(c.label, c.url, c.action), c.expected);
    }
}

TEST(Capabilities, RefusesWhatItCannotResolve)
{
    CapabilityRegistry registry;
    EXPECT_TRUE(registry
                    .add({ .identifier = "x",
                        .windows = { "live" },
                        .app_pages = false,
                        .remote_urls = {},
                        .permissions = { "core:window:allow-close" } })
                    .is_error());
    EXPECT_TRUE(registry
                    .add({ .identifier = "y",
                        .windows = { "live" },
                        .app_pages = false,
                        .remote_urls = { "https://a.example" },
                        .permissions = { "core:default" } })
                    .is_error());
    // Nothing of a refused capability is granted.
    EXPECT_FALSE(registry.allows("live", "https://a.example/", FrameworkAction::Listen));
}
