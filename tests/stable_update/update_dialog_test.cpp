#include "stable_update/update_dialog.h"

#include "platform/headless/headless_platform.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Window {
    std::string label;
    bool shown;
};

// The parent the update dialog asks for, with these windows and the person using `focused`.
std::string parent_of_update_dialog(std::vector<Window> const& windows, std::optional<std::string> const& focused)
{
    platform::HeadlessPlatform platform;
    platform.set_dialog_answerer([](auto const&) { return platform::HeadlessPlatform::DialogAnswer {}; });
    for (auto const& window : windows) {
        EXPECT_FALSE(
            platform.create_window({ .label = window.label, .url = "about:blank", .title = window.label }).is_error());
        if (!window.shown) {
            EXPECT_FALSE(platform.hide_window(window.label).is_error());
        }
    }
    if (focused) {
        EXPECT_FALSE(platform.focus_window(*focused).is_error());
    }
    auto asked = std::async(std::launch::async,
        [&] { return stable_update::show_update_dialog(platform, "下载并安装 Parvel 0.3.21？", true); });
    EXPECT_TRUE(platform.pump_until([&] { return !platform.dialogs().empty(); }));
    (void)asked.get();
    auto const dialogs = platform.dialogs();
    if (dialogs.empty())
        return "(no dialog)";
    return std::get<platform::ConfirmDialog>(dialogs.front().dialog).parent;
}

}

// The update dialog belongs to the window the person is using, where the menu that asked for
// the check is; without one, to the first shown window a check may come from. A hidden window
// never: it would hide the dialog with it.
TEST(UpdateDialog, BelongsToTheWindowInUseElseToAShownOne)
{
    struct Case {
        char const* name;
        std::vector<Window> windows;
        std::optional<std::string> focused;
        std::string parent;
    };
    Case const cases[] = {
        { "the menu of the preferences, the live window hidden",
            { { "live", false }, { "welcome", true }, { "prefs", true } }, "prefs", "prefs" },
        { "the menu of the welcome window, the versions window open", { { "versions", true }, { "welcome", true } },
            "welcome", "welcome" },
        { "nobody's window in use: the first shown, past a hidden live window",
            { { "live", false }, { "welcome", true }, { "main", true } }, std::nullopt, "welcome" },
        { "the window in use hidden since", { { "live", true }, { "prefs", false } }, "prefs", "live" },
        { "no window shown", { { "live", false } }, std::nullopt, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parent_of_update_dialog(c.windows, c.focused), c.parent);
    }
}
