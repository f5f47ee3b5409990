// Moving the local home out and back in through the application's menu, in real GTK windows on
// the test command's virtual screen and on the stand-in home: the confirmation, the file
// choosers with the move package filter and the result messages are the real dialogs, answered
// as the user would.
#include "backend/local_state.h"
#include "main/connect_flow.h"
#include "main/app_handle.h"
#include "main/app_menu.h"
#include "main/consent_poller.h"
#include "main/live_address.h"
#include "main/live_settings.h"
#include "main/managed_states.h"
#include "main/setup.h"
#include "main/shell_bridge.h"
#include "main/stand_in_home.h"
#include "main/startup.h"
#include "platform/gtk/gtk_platform.h"
#include "shell/shell_state.h"

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

namespace fs = std::filesystem;

namespace {

bool wait_for(std::function<bool()> done, std::chrono::seconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The visible toplevel dialog that `match` accepts, or null. Main thread.
GtkWindow* find_dialog(std::function<bool(GtkWindow*)> const& match)
{
    GtkWindow* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item && !found; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        if (GTK_IS_DIALOG(window) && gtk_widget_get_visible(GTK_WIDGET(window)) && match(window))
            found = window;
    }
    g_list_free(windows);
    return found;
}

// What a message dialog says: its kind, title, primary and secondary text. Main thread.
struct MessageSeen {
    GtkMessageType kind = GTK_MESSAGE_OTHER;
    std::string title;
    std::string message;
};

std::optional<MessageSeen> answer_message(std::string const& title, GtkResponseType response)
{
    auto* window = find_dialog([&](GtkWindow* window) {
        return GTK_IS_MESSAGE_DIALOG(window) && g_strcmp0(gtk_window_get_title(window), title.c_str()) == 0;
    });
    if (!window)
        return std::nullopt;
    MessageSeen seen;
    g_autofree char* text = nullptr;
    g_autofree char* secondary = nullptr;
    GtkMessageType kind = GTK_MESSAGE_OTHER;
    g_object_get(window, "text", &text, "secondary-text", &secondary, "message-type", &kind, nullptr);
    seen.kind = kind;
    seen.title = text ? text : "";
    seen.message = secondary ? secondary : "";
    gtk_dialog_response(GTK_DIALOG(window), response);
    return seen;
}

// The open file chooser: its title, the names of its filters and, for saving, the name it
// suggests. Main thread.
struct ChooserSeen {
    std::string title;
    std::vector<std::string> filters;
    std::string suggested_name;
};

GtkFileChooser* open_chooser()
{
    auto* window = find_dialog([](GtkWindow* window) { return GTK_IS_FILE_CHOOSER_DIALOG(window); });
    return window ? GTK_FILE_CHOOSER(window) : nullptr;
}

ChooserSeen look_at(GtkFileChooser* chooser)
{
    ChooserSeen seen;
    seen.title = gtk_window_get_title(GTK_WINDOW(chooser));
    GSList* filters = gtk_file_chooser_list_filters(chooser);
    for (GSList* item = filters; item; item = item->next)
        seen.filters.emplace_back(gtk_file_filter_get_name(GTK_FILE_FILTER(item->data)));
    g_slist_free(filters);
    if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE) {
        g_autofree char* name = gtk_file_chooser_get_current_name(chooser);
        seen.suggested_name = name ? name : "";
    }
    return seen;
}

std::string chosen_file(GtkFileChooser* chooser)
{
    g_autofree char* name = gtk_file_chooser_get_filename(chooser);
    return name ? name : "";
}

}

TEST(MoveMenu, AHomeMovesOutAndBackInThroughTheRealDialogs)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "no display: run under xvfb-run";
    forget_own_parvel_variables();
    StandInHome home;
    home.write_control(nlohmann::json::object());
    fs::create_directories(home.data_dir() / "home/.parvel");
    fs::create_directories(home.config_dir());
    std::ofstream(home.config_dir() / "local-server.json") << R"({"installed": true, "run": true, "ownerName": "Ada"})";
    auto const out = home.root() / "out";
    fs::create_directories(out);

    auto context = config::build_app_context();
    platform::GtkPlatform gtk(platform::GtkPlatformOptions {
        .application_id = "com.lumaq.parvel.movetest",
        .single_instance = false,
        .website_data_dir = {},
        .app_resources = app::serve_app_page,
        .exit_on_sigterm = false,
        .url_opener = [](std::string const&) -> Result<void> { return {}; },
        .arguments = {},
    });
    app::StateRegistry states;
    app::register_managed_states(states, context);
    auto settings = std::make_shared<app::LiveSettings>();
    settings->start_limits.poll_interval = std::chrono::milliseconds(30);
    settings->resources_dir = home.resources();
    settings->app_dirs = support::AppDirs { home.config_dir(), home.data_dir() };
    settings->downloads_dir = home.root() / "Downloads";
    states.manage("LiveSettings", std::move(settings));
    app::AppHandle handle(gtk, context, states);
    app::install_handlers(handle);

    auto phase = [&] { return states.get<shell::ShellState>().phase(); };
    // The identity the home keeps in its folder.
    auto home_identity = [&] {
        std::ifstream file(home.data_dir() / "home/.parvel/home-instance-id");
        return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    };
    auto on_main = [&](auto fn) { return gtk.post_to_main_and_wait(std::move(fn)); };
    // Waits for a message dialog titled `title` and answers it.
    auto message = [&](std::string const& title, GtkResponseType response) -> std::optional<MessageSeen> {
        std::optional<MessageSeen> seen;
        wait_for(
            [&] {
                auto answered = on_main([&] { return answer_message(title, response); });
                if (!answered.is_error())
                    seen = answered.value();
                return seen.has_value();
            },
            std::chrono::seconds(30));
        return seen;
    };
    // Waits for the file chooser, reads it, and accepts `path` in it.
    auto choose = [&](fs::path const& path) -> std::optional<ChooserSeen> {
        std::optional<ChooserSeen> seen;
        bool picked = wait_for(
            [&] {
                auto step = on_main([&]() -> bool {
                    auto* chooser = open_chooser();
                    if (!chooser)
                        return false;
                    if (!seen) {
                        seen = look_at(chooser);
                        if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE) {
                            gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
                            gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
                        } else {
                            gtk_file_chooser_set_filename(chooser, path.c_str());
                        }
                        return false;
                    }
                    // The chooser loads folders on its own time; accept once it shows the choice.
                    if (chosen_file(chooser) != path.string())
                        return false;
                    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
                    return true;
                });
                return !step.is_error() && step.value();
            },
            std::chrono::seconds(30));
        return picked ? seen : std::nullopt;
    };

    std::string failure;
    auto drive = [&] {
        auto fail = [&](std::string text) { failure = std::move(text); };
        if (!wait_for([&] { return phase() == "running"; }, std::chrono::seconds(60)))
            return fail("the home did not start: " + phase());
        auto const identity = home_identity();

        // Move out.
        (void)on_main([&] { app::handle_menu_event(handle, "move-out"); });
        auto question = message("搬家", GTK_RESPONSE_ACCEPT);
        if (!question || question->kind != GTK_MESSAGE_WARNING
            || !question->message.starts_with("把这台电脑上的家导出成一个搬家包"))
            return fail("no move-out confirmation");
        auto const package = out / "parvel-home-test.tar.gz";
        auto saving = choose(package);
        if (!saving)
            return fail("no save dialog for the package");
        if (saving->title != "保存搬家包" || saving->filters != std::vector<std::string> { "Parvel 搬家包" }
            || !std::regex_match(saving->suggested_name, std::regex("parvel-home-[0-9]+\\.tar\\.gz")))
            return fail("unexpected save dialog: " + saving->title + " " + saving->suggested_name);
        auto moved_out = message("搬家", GTK_RESPONSE_OK);
        if (!moved_out)
            return fail("no move-out result");
        std::smatch kept;
        std::regex const expected("搬家包在 " + package.string()
            + "。\n\n在新的地方打开 Parvel，用菜单「工作区 → 从搬家包导入…」导入它。这里的数据留在 "
              "(.*/moved-[0-9]+)。");
        if (moved_out->kind != GTK_MESSAGE_INFO || !std::regex_match(moved_out->message, kept, expected))
            return fail("unexpected move-out message: " + moved_out->message);
        if (!fs::exists(package) || !fs::exists(fs::path(kept[1].str()) / "home/.parvel/home-instance-id")
            || fs::exists(home.data_dir() / "home"))
            return fail("the home was not exported and set aside");
        if (phase() != "off")
            return fail("the phase after moving out is " + phase());

        // Move back in.
        (void)on_main([&] { app::handle_menu_event(handle, "move-in"); });
        auto opening = choose(package);
        if (!opening)
            return fail("no open dialog for the package");
        if (opening->title != "选择搬家包" || opening->filters != std::vector<std::string> { "Parvel 搬家包" })
            return fail("unexpected open dialog: " + opening->title);
        auto moved_in = message("导入好了", GTK_RESPONSE_OK);
        if (!moved_in || moved_in->kind != GTK_MESSAGE_INFO
            || moved_in->message
                != "聊天、记忆、agent 和成员都搬过来了。手机、AI 应用要重新连；模型在「工作区 → 模型连接…」重新填。")
            return fail("unexpected move-in message");
        if (!wait_for([&] { return phase() == "running"; }, std::chrono::seconds(60)))
            return fail("the imported home did not start: " + phase());
        if (identity.empty() || home_identity() != identity)
            return fail("the imported home is not the exported one: " + home_identity());
        auto const record = backend::load_local_state(home.config_dir(), home.data_dir());
        if (!record.installed || !record.run || record.erased || record.owner_name != "Ada")
            return fail("unexpected record after moving in");
    };
    auto drive_then_exit = [&] {
        drive();
        // A connect worker borrows the states and may start a poller: it ends first.
        wait_for([] { return app::running_connect_workers() == 0; }, std::chrono::seconds(30));
        states.get<app::LiveAddress>().set_live_address("", 0);
        wait_for([] { return app::running_consent_pollers() == 0; }, std::chrono::seconds(30));
        gtk.exit(failure.empty() ? 0 : 1);
    };

    std::thread driver;
    gtk.set_ready_handler([&]() -> Result<void> {
        auto set_up = app::setup_app(handle);
        driver = std::thread(drive_then_exit);
        return set_up;
    });
    std::atomic<bool> ended { false };
    std::thread watchdog([&] {
        wait_for([&] { return ended.load(); }, std::chrono::seconds(150));
        if (!ended)
            gtk.exit(99);
    });
    int code = gtk.run();
    ended = true;
    watchdog.join();
    if (driver.joinable())
        driver.join();
    EXPECT_EQ(code, 0) << failure;
    EXPECT_TRUE(failure.empty()) << failure;
    EXPECT_TRUE(home.violations().empty());
    states.get<backend::Backend>().stop_backend();
}
