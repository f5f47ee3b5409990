#include "stable_update/update_dialog.h"

#include "stable_update/texts.h"

#include <array>

namespace stable_update {

namespace {

// The window the person is using (the one whose menu asked for the check), else the first shown
// of the windows a check may come from; a hidden window would hide the dialog with it.
std::string parent_window(platform::Platform& platform)
{
    auto found = platform.post_to_main_and_wait([&platform]() -> std::string {
        if (auto focused = platform.focused_window())
            return *focused;
        for (std::string label : { "versions", "live", "welcome", "main" }) {
            auto visible = platform.is_window_visible(label);
            if (!visible.is_error() && visible.value())
                return label;
        }
        return {};
    });
    return found.is_error() ? std::string() : found.value();
}

}

Result<platform::Confirmation> show_update_dialog(
    platform::Platform& platform, std::string const& message, bool confirm)
{
    platform.assert_may_block();
    auto parent = parent_window(platform);
    if (confirm) {
        return platform.confirm_dialog(platform::ConfirmDialog {
            .title = std::string(texts::dialog_title),
            .message = message,
            .confirm_label = std::string(texts::accept_button),
            .cancel_label = std::string(texts::later_button),
            .kind = platform::MessageKind::Info,
            .parent = parent,
        });
    }
    auto const ended = platform.message_dialog(platform::MessageDialog {
        .title = std::string(texts::dialog_title),
        .message = message,
        .kind = platform::MessageKind::Info,
        .parent = parent,
    });
    return ended == platform::MessageEnd::Unanswered ? platform::Confirmation::Unanswered
                                                     : platform::Confirmation::Refused;
}

}
