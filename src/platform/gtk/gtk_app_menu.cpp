/*
 * Builds the application's menu bar and the actions that its items and shortcuts activate, and
 * opens that menu bar as a popup over a window. install_menu registers each action once on the
 * GtkApplication with this Impl as user data, so the Impl has to outlive them. The callbacks turn
 * activations into Impl calls or into operations on the active window. Application menu items all
 * activate "app.menu" with their id as target, which on_menu_action passes to menu_chosen.
 */
#include "platform/gtk/gtk_impl.h"

#include "platform/texts.h"

namespace platform {

namespace {

void on_menu_action(GSimpleAction*, GVariant* parameter, gpointer data)
{
    // The action was made with a string parameter type, so the target arrives here as a string.
    static_cast<GtkPlatform::Impl*>(data)->menu_chosen(g_variant_get_string(parameter, nullptr));
}

GtkWindow* active_window(GtkPlatform::Impl* impl)
{
    // Null when the application has no active window; each caller checks.
    return gtk_application_get_active_window(impl->app.get());
}

void on_quit(GSimpleAction*, GVariant*, gpointer data)
{
    static_cast<GtkPlatform::Impl*>(data)->quit(0);
}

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
    // The drawing made for the size About dialogs show a logo at, else the one nearest below it;
    // without an icon, the theme's application icon.
    constexpr int logo_size = 128;
    // Traced: sizes 48 and 256 give 256; 32 and 64 give 64; 48, 128 and 256 give 128. The result
    // is the smallest size at or above 128, else the largest below it.
    auto better = [](GdkPixbuf* candidate, GdkPixbuf* chosen) {
        int const size = gdk_pixbuf_get_width(candidate), chosen_size = gdk_pixbuf_get_width(chosen);
        if (chosen_size < logo_size)
            return size > chosen_size;
        return size >= logo_size && size < chosen_size;
    };
    GdkPixbuf* logo = nullptr;
    for (auto const& icon : impl->icons) {
        if (!logo || better(icon.get(), logo))
            logo = icon.get();
    }
    // It belongs to the window whose menu asked, like every dialog (a hidden one would hide it).
    gtk_show_about_dialog(dialog_parent(*impl, {}), "program-name", impl->options.product_name.c_str(), "version",
        impl->options.version_text.c_str(), "logo", logo, nullptr);
}

void add_action(GtkApplication* app, char const* name, GVariantType const* parameter, GCallback handler, gpointer data)
{
    // A second install_menu keeps each action, and its handler, from the first one.
    if (g_action_map_lookup_action(G_ACTION_MAP(app), name))
        return;
    // The map keeps its own reference; g_autoptr drops the local one at the end of the scope.
    g_autoptr(GSimpleAction) action = g_simple_action_new(name, parameter);
    g_signal_connect(action, "activate", handler, data);
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
}

void append_item(GMenu* section, std::string const& label, char const* action, char const* accel = nullptr)
{
    g_autoptr(GMenuItem) item = g_menu_item_new(label.c_str(), action);
    // The attribute only shows the keys beside the item; the keys themselves are bound by
    // gtk_application_set_accels_for_action.
    if (accel)
        g_menu_item_set_attribute(item, "accel", "s", accel);
    g_menu_append_item(section, item);
}

// A submenu of sections: each inner list is one section, drawn with separators between them.
void append_submenu(GMenu* bar, std::string_view title, std::vector<GRef<GMenu>> const& sections)
{
    g_autoptr(GMenu) submenu = g_menu_new();
    for (auto const& section : sections) {
        // Empty sections are left out, so a separator at either end, or two in a row, draws no
        // empty group.
        if (g_menu_model_get_n_items(G_MENU_MODEL(section.get())) > 0)
            g_menu_append_section(submenu, nullptr, G_MENU_MODEL(section.get()));
    }
    g_menu_append_submenu(bar, std::string(title).c_str(), G_MENU_MODEL(submenu));
}

GRef<GMenu> new_menu()
{
    // g_menu_new hands over a full reference, hence adopt.
    return GRef<GMenu>::adopt(g_menu_new());
}

std::vector<GRef<GMenu>> sections_of(GRef<GMenu> section)
{
    std::vector<GRef<GMenu>> sections;
    sections.push_back(std::move(section));
    return sections;
}

}

void GtkPlatform::Impl::install_menu()
{
    if (!app)
        return;
    add_action(app.get(), "menu", G_VARIANT_TYPE_STRING, G_CALLBACK(on_menu_action), this);
    add_action(app.get(), "quit", nullptr, G_CALLBACK(on_quit), this);
    add_action(app.get(), "close-window", nullptr, G_CALLBACK(on_close_window), this);
    add_action(app.get(), "minimize", nullptr, G_CALLBACK(on_minimize), this);
    add_action(app.get(), "zoom", nullptr, G_CALLBACK(on_zoom), this);
    add_action(app.get(), "about", nullptr, G_CALLBACK(on_about), this);
    // Each list of keys ends with nullptr, as the call requires.
    char const* quit_keys[] = { "<Primary>q", nullptr };
    char const* close_keys[] = { "<Primary>w", nullptr };
    char const* minimize_keys[] = { "<Primary>m", nullptr };
    gtk_application_set_accels_for_action(app.get(), "app.quit", quit_keys);
    gtk_application_set_accels_for_action(app.get(), "app.close-window", close_keys);
    gtk_application_set_accels_for_action(app.get(), "app.minimize", minimize_keys);

    g_autoptr(GMenu) bar = g_menu_new();
    auto closing = new_menu();
    append_item(closing.get(), std::string(texts::menu_close_window), "app.close-window", "<Primary>w");
    auto quitting = new_menu();
    append_item(quitting.get(), texts::menu_quit(options.product_name), "app.quit", "<Primary>q");
    auto file_sections = sections_of(std::move(closing));
    file_sections.push_back(std::move(quitting));
    append_submenu(bar, texts::menu_file, file_sections);
    auto sizing = new_menu();
    append_item(sizing.get(), std::string(texts::menu_minimize), "app.minimize", "<Primary>m");
    append_item(sizing.get(), std::string(texts::menu_zoom), "app.zoom");
    append_submenu(bar, texts::menu_window, sections_of(std::move(sizing)));
    auto about = new_menu();
    append_item(about.get(), texts::menu_about(options.product_name), "app.about");
    append_submenu(bar, texts::menu_help, sections_of(std::move(about)));

    // A separator starts a new section and items go into the last one: [A, separator, B, C] gives
    // the sections {A} and {B, C}.
    if (menu) {
        auto sections = sections_of(new_menu());
        for (auto const& entry : menu->entries) {
            if (std::holds_alternative<MenuSeparator>(entry)) {
                sections.push_back(new_menu());
                continue;
            }
            auto const& item = std::get<MenuItem>(entry);
            g_autoptr(GMenuItem) menu_item = g_menu_item_new(item.label.c_str(), nullptr);
            // The item consumes the floating GVariant; the id comes back as the parameter of
            // on_menu_action.
            g_menu_item_set_action_and_target_value(menu_item, "app.menu", g_variant_new_string(item.id.c_str()));
            g_menu_append_item(sections.back().get(), menu_item);
        }
        append_submenu(bar, menu->title, sections);
    }
    // Replaces any menu bar set before.
    gtk_application_set_menubar(app.get(), G_MENU_MODEL(bar));
}

void GtkPlatform::Impl::popup_menu(GtkWindow* window, GdkEvent* event)
{
    auto* model = gtk_application_get_menubar(app.get());
    if (!model)
        return;
    // A fresh menu each time, so it shows the menu bar as it is now; attached to the window, so its
    // items reach the application's actions, and gone with it.
    if (auto* old = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(window), "parvel-popup-menu")))
        gtk_widget_destroy(old);
    // Any previous popup was destroyed just above, so the window holds one at a time; its data
    // keeps only a pointer, no reference.
    auto* popup = gtk_menu_new_from_model(model);
    gtk_menu_attach_to_widget(GTK_MENU(popup), GTK_WIDGET(window), nullptr);
    g_object_set_data(G_OBJECT(window), "parvel-popup-menu", popup);
    // Opens under the window buttons, where the window's own title area keeps its controls.
    GdkRectangle under_buttons { WindowButtonsLayout::inset_left,
        WindowButtonsLayout::inset_top + WindowButtonsLayout::size, 1, 1 };
    // The 1 by 1 rectangle places the menu's top left corner at that point of the window.
    gtk_menu_popup_at_rect(GTK_MENU(popup), gtk_widget_get_window(GTK_WIDGET(window)), &under_buttons,
        GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, event);
}

}
