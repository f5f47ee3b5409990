#pragma once

#include "platform/platform.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace platform {

struct GtkPlatformOptions {
    // The application identifier; names the single instance on the session bus.
    std::string application_id;
    // A second start hands its links to the running instance and ends. Tests turn this off.
    bool single_instance = true;
    // The one persistent website data store of every window (cookies, page storage); empty
    // gives a store that lives only in memory.
    std::filesystem::path website_data_dir;
    // Answers requests of the app page scheme (app_url.h).
    AppResourceLookup app_resources;
    // End the loop (exit code 0) on SIGTERM.
    bool exit_on_sigterm = true;
    // Opens addresses in their default handler; empty uses the desktop's (tests record instead).
    std::function<Result<void>(std::string const& url)> url_opener {};
    // Command-line arguments to read links from (the program path first; anything beginning
    // with "-" is passed over, never refused); a link given here
    // reaches the running instance as an OpenUrls run event.
    std::vector<std::string> arguments {};
    // Named by the Quit and About items of the menus every window carries.
    std::string product_name = "Parvel";
    std::string version_text {};
    // The picture every window carries and the About dialog shows, drawn at several sizes: one
    // PNG file each, any order; the desktop picks the size it shows. None when empty.
    std::vector<std::vector<std::uint8_t>> icon_pngs {};
    PlatformLimits limits {};
};

// Where the buttons of a window that draws its own title area sit, in logical pixels: close,
// minimise and maximise from the left, squares of `size` that are `gap` apart, the first one's
// corner `inset_left` from the window's left edge and `inset_top` from its top.
struct WindowButtonsLayout {
    static constexpr int inset_left = 18;
    static constexpr int inset_top = 18;
    static constexpr int size = 16;
    static constexpr int gap = 8;
};

// The platform on GTK 3 and WebKitGTK 4.1. Create it on the thread that will run the loop.
class GtkPlatform final : public Platform {
public:
    explicit GtkPlatform(GtkPlatformOptions);
    ~GtkPlatform() override;

    struct Impl;

private:
    friend struct Impl;

    int do_run() override;
    void do_exit(int code) override;
    void do_set_app_menu(Submenu const&) override;
    void do_start_timer(std::chrono::milliseconds interval, std::function<bool()> tick) override;
    Result<void> do_create_window(WindowOptions const&, WindowScripts const&) override;
    bool do_is_visible(std::string const& label) const override;
    std::optional<std::string> do_focused_window() const override;
    Result<void> do_show(std::string const& label) override;
    Result<void> do_hide(std::string const& label) override;
    Result<void> do_focus(std::string const& label) override;
    Result<void> do_unminimize(std::string const& label) override;
    void do_request_close(std::string const& label) override;
    void do_destroy(std::string const& label) override;
    Result<void> do_set_title(std::string const& label, std::string const& title) override;
    Result<void> do_set_size(std::string const& label, Size) override;
    Result<void> do_set_min_size(std::string const& label, Size) override;
    Result<void> do_center(std::string const& label) override;
    std::string do_url(std::string const& label) const override;
    Result<void> do_navigate(std::string const& label, std::string const& url) override;
    Result<void> do_evaluate_script(std::string const& label, std::string const& script) override;
    void do_deliver_event(std::string const& label, std::string const& event, Json const& payload) override;
    void do_answer_call(std::string const& label, std::string const& call_id, std::string const& reply_text) override;
    void do_start_dragging(std::string const& label) override;
    void do_toggle_maximize(std::string const& label) override;
    void do_show_confirm(ConfirmDialog const&, std::function<void(bool)>) override;
    void do_show_message(MessageDialog const&, std::function<void()>) override;
    void do_show_file_dialog(FileDialog const&, std::function<void(std::optional<std::filesystem::path>)>) override;
    Result<void> do_open_url(std::string const& url) override;
    Result<void> do_reveal_path(std::filesystem::path const& path) override;

    std::unique_ptr<Impl> m_impl;
};

}
