// A GTK window with a text entry and a password entry, placed where the test asks, reporting on
// standard output: "focused" once the text entry has the keyboard focus, "text:<text>" when its
// text changes, "password-focused" once the password entry has the focus (after the line
// "password" on standard input), "password:<text>" when the password entry's text changes.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

namespace {

GtkWidget* s_password = nullptr;

void say(char const* what, char const* text = nullptr)
{
    if (text)
        std::printf("%s:%s\n", what, text);
    else
        std::printf("%s\n", what);
    std::fflush(stdout);
}

gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer)
{
    say(widget == s_password ? "password-focused" : "focused");
    return FALSE;
}

void on_changed(GtkEditable* editable, gpointer)
{
    bool const password = GTK_WIDGET(editable) == s_password;
    say(password ? "password" : "text", gtk_entry_get_text(GTK_ENTRY(editable)));
}

gboolean on_command(GIOChannel* channel, GIOCondition, gpointer)
{
    gchar* line = nullptr;
    if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
        gtk_main_quit();
        return FALSE;
    }
    if (g_str_equal(line, "password\n"))
        gtk_widget_grab_focus(s_password);
    g_free(line);
    return TRUE;
}

gboolean on_mapped(GtkWidget* window, GdkEvent*, gpointer)
{
    // No window manager runs on the test's server, so the window takes the focus itself.
    gtk_window_present_with_time(GTK_WINDOW(window), GDK_CURRENT_TIME);
    return FALSE;
}

}

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    if (argc != 3)
        return 2;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_move(GTK_WINDOW(window), std::atoi(argv[1]), std::atoi(argv[2]));
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 200);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    GtkWidget* entry = gtk_entry_new();
    s_password = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(s_password), FALSE);
    gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), s_password, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    for (GtkWidget* field : { entry, s_password }) {
        g_signal_connect(field, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
        g_signal_connect(field, "changed", G_CALLBACK(on_changed), nullptr);
    }
    g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GIOChannel* commands = g_io_channel_unix_new(0);
    g_io_add_watch(commands, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_command, nullptr);
    gtk_widget_grab_focus(entry);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
