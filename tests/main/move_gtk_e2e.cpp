// Moving the local home out and back in through the application's menu, in real GTK windows on
// the test command's virtual screen and on the stand-in home: the confirmation, the file
// choosers with the move package filter and the result messages are the real dialogs, answered
// as the user would.
#include "backend/local_state.h"
#include "main/app_menu.h"
#include "main/gtk_app.h"

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <cstdlib>
#include <fstream>
#include <regex>

namespace fs = std::filesystem;
using namespace test_gtk;

namespace {

// The visible toplevel dialog that `match` accepts, or null. Main thread.
GtkWindow* find_dialog(std::function<bool(GtkWindow*)> const& match)
{
    // Walks every toplevel GTK lists and stops at the first visible dialog that match accepts.
    // Only the list is freed, since the windows belong to GTK.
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
    // kind stays GTK_MESSAGE_OTHER until read from the dialog; title holds the dialog's primary
    // text and message its secondary text.
    GtkMessageType kind = GTK_MESSAGE_OTHER;
    std::string title;
    std::string message;
};

std::optional<MessageSeen> answer_message(std::string const& title, GtkResponseType response)
{
    // Only a message dialog whose window title equals title matches; g_strcmp0 also copes with a
    // window that has no title.
    auto* window = find_dialog([&](GtkWindow* window) {
        return GTK_IS_MESSAGE_DIALOG(window) && g_strcmp0(gtk_window_get_title(window), title.c_str()) == 0;
    });
    if (!window)
        return std::nullopt;
    MessageSeen seen;
    g_autofree char* text = nullptr;
    g_autofree char* secondary = nullptr;
    GtkMessageType kind = GTK_MESSAGE_OTHER;
    // g_object_get hands back copies of both strings, which g_autofree frees on return; a null
    // text becomes an empty string.
    g_object_get(window, "text", &text, "secondary-text", &secondary, "message-type", &kind, nullptr);
    seen.kind = kind;
    seen.title = text ? text : "";
    seen.message = secondary ? secondary : "";
    // The dialog is answered only after it is read, so a returned value always stands for a dialog
    // that also received response.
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
    // The filter list is newly made but its filters are not, so only the list is freed.
    GSList* filters = gtk_file_chooser_list_filters(chooser);
    for (GSList* item = filters; item; item = item->next)
        seen.filters.emplace_back(gtk_file_filter_get_name(GTK_FILE_FILTER(item->data)));
    g_slist_free(filters);
    // Only a save chooser suggests a name; for an open chooser suggested_name stays empty.
    if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE) {
        g_autofree char* name = gtk_file_chooser_get_current_name(chooser);
        seen.suggested_name = name ? name : "";
    }
    return seen;
}

std::string chosen_file(GtkFileChooser* chooser)
{
    // A chooser with nothing selected gives null, which becomes an empty string that never equals
    // the wanted path.
    g_autofree char* name = gtk_file_chooser_get_filename(chooser);
    return name ? name : "";
}

}

TEST(MoveMenu, AHomeMovesOutAndBackInThroughTheRealDialogs)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "no display: run under xvfb-run";
    GtkApp app({
        .application_id = "com.lumaq.parvel.movetest",
        .settings = [](app::LiveSettings& settings) { settings.start_limits.poll_interval = 30ms; },
    });
    auto& home = app.home;
    // The home's data folder and a record marking it installed, set to run and with an owner name
    // exist before start. The application therefore starts the home by itself, and the move-in can
    // be checked to keep the owner name.
    fs::create_directories(home.data_dir() / "home/.parvel");
    fs::create_directories(home.config_dir());
    std::ofstream(home.config_dir() / "local-server.json") << R"({"installed": true, "run": true, "ownerName": "Ada"})";
    auto const out = home.root() / "out";
    fs::create_directories(out);

    // The identity the home keeps in its folder.
    auto home_identity = [&] {
        // The whole id file is read; a missing file gives an empty string, which the later
        // non-empty check on the identity rules out.
        std::ifstream file(home.data_dir() / "home/.parvel/home-instance-id");
        return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    };
    // Waits for a message dialog titled `title` and answers it.
    auto message = [&](std::string const& title, GtkResponseType response) {
        std::optional<MessageSeen> seen;
        // Each attempt runs on the GTK main thread, where widgets may be touched. seen keeps the
        // latest result, which stays null until a matching dialog was found and answered.
        wait_until(
            [&] { return (seen = app.on_main([&] { return answer_message(title, response); })).has_value(); }, 30s);
        return seen;
    };
    // Waits for the file chooser, reads it, and accepts `path` in it.
    auto choose = [&](fs::path const& path) -> std::optional<ChooserSeen> {
        std::optional<ChooserSeen> seen;
        bool picked = wait_until(
            [&] {
                // Handles the chooser in two passes of the wait. The first reads it, enters the
                // wanted folder and name or file, and returns false; later passes accept only once
                // the chooser reports that exact path.
                return app.on_main([&]() -> bool {
                    auto* chooser = open_chooser();
                    if (!chooser)
                        return false;
                    if (!seen) {
                        seen = look_at(chooser);
                        // A save chooser takes the folder and the file name separately; an open
                        // chooser selects the existing file by its full path.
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
            },
            30s);
        // A chooser that never showed the wanted path gives nothing, even if it was read.
        return picked ? seen : std::nullopt;
    };

    EXPECT_EQ(app.run([&] {
        // The home must report running before its identity is read and the move-out begins.
        ASSERT_TRUE(wait_until([&] { return app.phase() == "running"; })) << "the home did not start: " << app.phase();
        auto const identity = home_identity();

        // Move out.
        app.on_main([&] { app::handle_menu_event(*app.handle, "move-out"); });
        // The confirmation is a warning dialog; accepting it leads on to the save chooser for the
        // package.
        auto question = message("搬家", GTK_RESPONSE_ACCEPT);
        ASSERT_TRUE(question) << "no move-out confirmation";
        EXPECT_EQ(question->kind, GTK_MESSAGE_WARNING);
        EXPECT_TRUE(question->message.starts_with("把这台电脑上的家导出成一个搬家包")) << question->message;
        auto const package = out / "parvel-home-test.tar.gz";
        auto saving = choose(package);
        ASSERT_TRUE(saving) << "no save dialog for the package";
        EXPECT_EQ(saving->title, "保存搬家包");
        EXPECT_EQ(saving->filters, std::vector<std::string> { "Parvel 搬家包" });
        // The suggested name is fixed text around a run of digits, so any number is accepted
        // there.
        EXPECT_TRUE(std::regex_match(saving->suggested_name, std::regex("parvel-home-[0-9]+\\.tar\\.gz")))
            << saving->suggested_name;
        auto moved_out = message("搬家", GTK_RESPONSE_OK);
        ASSERT_TRUE(moved_out) << "no move-out result";
        std::smatch kept;
        // The result names the chosen package path and a folder ending in moved- and digits where
        // the old data stays; the capture group takes that folder so its contents can be checked.
        std::regex const expected("搬家包在 " + package.string()
            + "。\n\n在新的地方打开 Parvel，用菜单「工作区 → 从搬家包导入…」导入它。这里的数据留在 "
              "(.*/moved-[0-9]+)。");
        EXPECT_EQ(moved_out->kind, GTK_MESSAGE_INFO);
        ASSERT_TRUE(std::regex_match(moved_out->message, kept, expected)) << moved_out->message;
        EXPECT_TRUE(fs::exists(package));
        EXPECT_TRUE(fs::exists(fs::path(kept[1].str()) / "home/.parvel/home-instance-id"));
        // The package and the moved-aside folder both exist while the data folder no longer holds
        // home, and the phase is off: the home was stopped and its data moved, not copied.
        EXPECT_FALSE(fs::exists(home.data_dir() / "home"));
        EXPECT_EQ(app.phase(), "off");

        // Move back in.
        app.on_main([&] { app::handle_menu_event(*app.handle, "move-in"); });
        // Moving in uses an open chooser, which is handed the package just written.
        auto opening = choose(package);
        ASSERT_TRUE(opening) << "no open dialog for the package";
        EXPECT_EQ(opening->title, "选择搬家包");
        EXPECT_EQ(opening->filters, std::vector<std::string> { "Parvel 搬家包" });
        auto moved_in = message("导入好了", GTK_RESPONSE_OK);
        ASSERT_TRUE(moved_in) << "no move-in result";
        EXPECT_EQ(moved_in->kind, GTK_MESSAGE_INFO);
        EXPECT_EQ(moved_in->message,
            "聊天、记忆、agent 和成员都搬过来了。手机、AI 应用要重新连；模型在「工作区 → 模型连接…」重新填。");
        // The imported home starts again, and its identity must equal the one read before moving
        // out, so the package carried the same home.
        ASSERT_TRUE(wait_until([&] { return app.phase() == "running"; }))
            << "the imported home did not start: " << app.phase();
        EXPECT_FALSE(identity.empty());
        EXPECT_EQ(home_identity(), identity) << "the imported home is not the exported one";
        // The stored record after import is installed, set to run and not erased, and it keeps the
        // owner name written at the start.
        auto const record = backend::load_local_state(home.config_dir(), home.data_dir());
        EXPECT_TRUE(record.installed && record.run && !record.erased);
        EXPECT_EQ(record.owner_name, "Ada");
    }),
        0);
    EXPECT_TRUE(home.violations().empty());
}
