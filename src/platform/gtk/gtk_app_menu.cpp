#include "platform/gtk/gtk_impl.h"

#include "platform/texts.h"

namespace platform {

namespace {

void on_menu_action(GSimpleAction*, GVariant* parameter, gpointer data)
{
    static_cast<GtkPlatform::Impl*>(data)->menu_chosen(g_variant_get_string(parameter, nullptr));
}

GtkWindow* active_window(GtkPlatform::Impl* impl) { return gtk_application_get_active_window(impl->app); }

void on_quit(GSimpleAction*, GVariant*, gpointer data) { static_cast<GtkPlatform::Impl*>(data)->quit(0); }

void on_close_window(GSimpleAction*, GVariant*, gpointer data)
{
    // As the window's own close button: the close request handler decides.
    if (auto* window = active_window(static_cast<GtkPlatform::Impl*>(data)))
        gtk_window_close(window);
}

void on_minimize(GSimpleAction*, GVariant*, gpointer data)
{
    if (auto* window = active_window(static_cast<GtkPlatform::Impl*>(data)))
        gtk_window_iconify(window);
}

void on_zoom(GSimpleAction*, GVariant*, gpointer data)
{
    auto* window = active_window(static_cast<GtkPlatform::Impl*>(data));
    if (!window)
        return;
    if (gtk_window_is_maximized(window))
        gtk_window_unmaximize(window);
    else
        gtk_window_maximize(window);
}

void on_about(GSimpleAction*, GVariant*, gpointer data)
{
    auto* impl = static_cast<GtkPlatform::Impl*>(data);
    // The logo at the size About dialogs show one; without an icon, the theme's application icon.
    g_autoptr(GdkPixbuf) logo = impl->icon ? gdk_pixbuf_scale_simple(impl->icon, 128, 128, GDK_INTERP_BILINEAR) : nullptr;
    gtk_show_about_dialog(active_window(impl), "program-name", impl->options.product_name.c_str(), "version",
        impl->options.version_text.c_str(), "logo", logo, nullptr);
}

void add_action(GtkApplication* app, char const* name, GVariantType const* parameter, GCallback handler, gpointer data)
{
    if (g_action_map_lookup_action(G_ACTION_MAP(app), name))
        return;
    auto* action = g_simple_action_new(name, parameter);
    g_signal_connect(action, "activate", handler, data);
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
    g_object_unref(action);
}

void append_item(GMenu* section, std::string const& label, char const* action, char const* accel = nullptr)
{
    auto* item = g_menu_item_new(label.c_str(), action);
    if (accel)
        g_menu_item_set_attribute(item, "accel", "s", accel);
    g_menu_append_item(section, item);
    g_object_unref(item);
}

// A submenu of sections: each inner list is one section, drawn with separators between them.
void append_submenu(GMenu* bar, std::string_view title, std::vector<GMenu*> const& sections)
{
    auto* submenu = g_menu_new();
    for (auto* section : sections) {
        if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0)
            g_menu_append_section(submenu, nullptr, G_MENU_MODEL(section));
        g_object_unref(section);
    }
    g_menu_append_submenu(bar, std::string(title).c_str(), G_MENU_MODEL(submenu));
    g_object_unref(submenu);
}

}

void GtkPlatform::Impl::install_menu()
{
    if (!app)
        return;
    add_action(app, "menu", G_VARIANT_TYPE_STRING, G_CALLBACK(on_menu_action), this);
    add_action(app, "quit", nullptr, G_CALLBACK(on_quit), this);
    add_action(app, "close-window", nullptr, G_CALLBACK(on_close_window), this);
    add_action(app, "minimize", nullptr, G_CALLBACK(on_minimize), this);
    add_action(app, "zoom", nullptr, G_CALLBACK(on_zoom), this);
    add_action(app, "about", nullptr, G_CALLBACK(on_about), this);
    char const* quit_keys[] = { "<Primary>q", nullptr };
    char const* close_keys[] = { "<Primary>w", nullptr };
    char const* minimize_keys[] = { "<Primary>m", nullptr };
    gtk_application_set_accels_for_action(app, "app.quit", quit_keys);
    gtk_application_set_accels_for_action(app, "app.close-window", close_keys);
    gtk_application_set_accels_for_action(app, "app.minimize", minimize_keys);

    auto* bar = g_menu_new();
    auto* closing = g_menu_new();
    append_item(closing, std::string(texts::menu_close_window), "app.close-window", "<Primary>w");
    auto* quitting = g_menu_new();
    append_item(quitting, texts::menu_quit(options.product_name), "app.quit", "<Primary>q");
    append_submenu(bar, texts::menu_file, { closing, quitting });
    auto* sizing = g_menu_new();
    append_item(sizing, std::string(texts::menu_minimize), "app.minimize", "<Primary>m");
    append_item(sizing, std::string(texts::menu_zoom), "app.zoom");
    append_submenu(bar, texts::menu_window, { sizing });
    auto* about = g_menu_new();
    append_item(about, texts::menu_about(options.product_name), "app.about");
    append_submenu(bar, texts::menu_help, { about });

    if (menu) {
        std::vector<GMenu*> sections { g_menu_new() };
        for (auto const& entry : menu->entries) {
            if (std::holds_alternative<MenuSeparator>(entry)) {
                sections.push_back(g_menu_new());
                continue;
            }
            auto const& item = std::get<MenuItem>(entry);
            auto* menu_item = g_menu_item_new(item.label.c_str(), nullptr);
            g_menu_item_set_action_and_target_value(menu_item, "app.menu", g_variant_new_string(item.id.c_str()));
            g_menu_append_item(sections.back(), menu_item);
            g_object_unref(menu_item);
        }
        append_submenu(bar, menu->title, sections);
    }
    gtk_application_set_menubar(app, G_MENU_MODEL(bar));
    g_object_unref(bar);
}

void GtkPlatform::Impl::popup_menu(GtkWindow* window, GdkEvent* event)
{
    auto* model = gtk_application_get_menubar(app);
    if (!model)
        return;
    // A fresh menu each time, so it shows the menu bar as it is now; attached to the window, so its
    // items reach the application's actions, and gone with it.
    if (auto* old = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(window), "parvel-popup-menu")))
        gtk_widget_destroy(old);
    auto* popup = gtk_menu_new_from_model(model);
    gtk_menu_attach_to_widget(GTK_MENU(popup), GTK_WIDGET(window), nullptr);
    g_object_set_data(G_OBJECT(window), "parvel-popup-menu", popup);
    // Opens under the window buttons, where the window's own title area keeps its controls.
    GdkRectangle under_buttons { WindowButtonsLayout::inset_left, WindowButtonsLayout::inset_top + WindowButtonsLayout::size, 1, 1 };
    gtk_menu_popup_at_rect(GTK_MENU(popup), gtk_widget_get_window(GTK_WIDGET(window)), &under_buttons, GDK_GRAVITY_NORTH_WEST,
        GDK_GRAVITY_NORTH_WEST, event);
}

}
