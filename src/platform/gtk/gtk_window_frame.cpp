/*
 * Gives a window with no system title bar its own frame: the web view sits under an overlay that
 * carries eight invisible resize handles along its edges and corners, plus a row of close,
 * minimise and maximise buttons at the top left. Each handle starts a window-manager resize drag
 * from a primary-button press and sets its resize cursor when the pointer enters it. The window's
 * state events hide every handle while the window is maximised, fullscreen or tiled. Because the
 * menu bar is hidden, an unmodified F10 opens the application menu as a popup instead.
 */
#include "platform/gtk/gtk_impl.h"

#include "platform/texts.h"

namespace platform {

namespace {

// The band along each edge that resizes the window, and the larger squares at its corners.
constexpr int resize_band = 6;
constexpr int resize_corner = 14;

// Scoped to the `parvel-window-buttons` class, so these rules reach only the buttons inside that
// box even though the provider is added to each button.
constexpr char const* buttons_css = R"CSS(
.parvel-window-buttons button {
    min-width: 16px; min-height: 16px; padding: 0; margin: 0;
    border: none; border-radius: 8px; box-shadow: none; background-image: none;
    color: rgba(0, 0, 0, 0.6); -gtk-icon-shadow: none;
}
.parvel-window-buttons button.close { background-color: #ff5f57; }
.parvel-window-buttons button.minimize { background-color: #febc2e; }
.parvel-window-buttons button.maximize { background-color: #28c840; }
.parvel-window-buttons button:hover { color: rgba(0, 0, 0, 0.9); }
)CSS";

// Built once on first use and never freed; every button shares this one provider.
GtkCssProvider* buttons_style()
{
    static GtkCssProvider* provider = [] {
        auto* made = gtk_css_provider_new();
        gtk_css_provider_load_from_data(made, buttons_css, -1, nullptr);
        return made;
    }();
    return provider;
}

// Styles a widget with the buttons' rules only, so other windows keep the theme's look.
void style(GtkWidget* widget)
{
    // Added per widget rather than per screen, so the rules reach only widgets styled here.
    // Application priority puts them above the theme's own button rules.
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(buttons_style()),
        GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

GtkWindow* toplevel_of(GtkWidget* widget)
{
    return GTK_WINDOW(gtk_widget_get_toplevel(widget));
}

void on_close_clicked(GtkButton* button, gpointer)
{
    // As the window manager's close button would: the close request handler decides.
    gtk_window_close(toplevel_of(GTK_WIDGET(button)));
}

void on_minimize_clicked(GtkButton* button, gpointer)
{
    gtk_window_iconify(toplevel_of(GTK_WIDGET(button)));
}

void on_maximize_clicked(GtkButton* button, gpointer)
{
    auto* window = toplevel_of(GTK_WIDGET(button));
    if (gtk_window_is_maximized(window))
        gtk_window_unmaximize(window);
    else
        gtk_window_maximize(window);
}

GtkWidget* window_button(char const* style_class, char const* icon, std::string_view tooltip, GCallback clicked)
{
    auto* button = gtk_button_new();
    auto* image = gtk_image_new_from_icon_name(icon, GTK_ICON_SIZE_MENU);
    // Forces the icon to 10 pixels so it fits inside the 16-pixel round button.
    gtk_image_set_pixel_size(GTK_IMAGE(image), 10);
    gtk_button_set_image(GTK_BUTTON(button), image);
    gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
    gtk_widget_set_can_focus(button, FALSE); // the page keeps the keyboard
    gtk_widget_set_size_request(button, WindowButtonsLayout::size, WindowButtonsLayout::size);
    // The text is copied into a `std::string` so the C call gets a terminated string, which a
    // `string_view` does not promise.
    gtk_widget_set_tooltip_text(button, std::string(tooltip).c_str());
    gtk_style_context_add_class(gtk_widget_get_style_context(button), style_class);
    style(button);
    g_signal_connect(button, "clicked", clicked, nullptr);
    return button;
}

GtkWidget* window_buttons()
{
    auto* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, WindowButtonsLayout::gap);
    gtk_style_context_add_class(gtk_widget_get_style_context(box), "parvel-window-buttons");
    gtk_box_pack_start(GTK_BOX(box),
        window_button("close", "window-close-symbolic", texts::button_close, G_CALLBACK(on_close_clicked)), FALSE,
        FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box),
        window_button("minimize", "window-minimize-symbolic", texts::button_minimize, G_CALLBACK(on_minimize_clicked)),
        FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box),
        window_button("maximize", "window-maximize-symbolic", texts::button_maximize, G_CALLBACK(on_maximize_clicked)),
        FALSE, FALSE, 0);
    // Start alignment keeps the box at its natural size in the overlay's top-left corner, so the
    // margins below place the first button's corner exactly at the layout's insets.
    gtk_widget_set_halign(box, GTK_ALIGN_START);
    gtk_widget_set_valign(box, GTK_ALIGN_START);
    gtk_widget_set_margin_start(box, WindowButtonsLayout::inset_left);
    gtk_widget_set_margin_top(box, WindowButtonsLayout::inset_top);
    return box;
}

// One resize handle: which edge it drags, how it is aligned inside the overlay, its requested size
// and the cursor name shown over it.
struct Edge {
    GdkWindowEdge edge;
    GtkAlign halign;
    GtkAlign valign;
    int width; // -1: along the whole edge
    int height;
    char const* cursor;
};

// Corner handles come after the edges, so they are stacked above them in the overlay and take
// presses in the 14 by 14 corner squares where two 6-pixel bands meet.
constexpr Edge edges[] = {
    { GDK_WINDOW_EDGE_NORTH, GTK_ALIGN_FILL, GTK_ALIGN_START, -1, resize_band, "n-resize" },
    { GDK_WINDOW_EDGE_SOUTH, GTK_ALIGN_FILL, GTK_ALIGN_END, -1, resize_band, "s-resize" },
    { GDK_WINDOW_EDGE_WEST, GTK_ALIGN_START, GTK_ALIGN_FILL, resize_band, -1, "w-resize" },
    { GDK_WINDOW_EDGE_EAST, GTK_ALIGN_END, GTK_ALIGN_FILL, resize_band, -1, "e-resize" },
    { GDK_WINDOW_EDGE_NORTH_WEST, GTK_ALIGN_START, GTK_ALIGN_START, resize_corner, resize_corner, "nw-resize" },
    { GDK_WINDOW_EDGE_NORTH_EAST, GTK_ALIGN_END, GTK_ALIGN_START, resize_corner, resize_corner, "ne-resize" },
    { GDK_WINDOW_EDGE_SOUTH_WEST, GTK_ALIGN_START, GTK_ALIGN_END, resize_corner, resize_corner, "sw-resize" },
    { GDK_WINDOW_EDGE_SOUTH_EAST, GTK_ALIGN_END, GTK_ALIGN_END, resize_corner, resize_corner, "se-resize" },
};

gboolean on_edge_pressed(GtkWidget* handle, GdkEventButton* event, gpointer data)
{
    // Double and triple clicks and other buttons return FALSE, so the press passes to whatever
    // lies below.
    if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY)
        return FALSE;
    auto const* edge = static_cast<Edge const*>(data);
    // Uses root (screen) coordinates and the event time, which the window manager needs to start
    // the drag from where the pointer actually is.
    gtk_window_begin_resize_drag(toplevel_of(handle), edge->edge, static_cast<gint>(event->button),
        static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
    return TRUE;
}

gboolean on_edge_entered(GtkWidget* handle, GdkEventCrossing* event, gpointer data)
{
    auto const* edge = static_cast<Edge const*>(data);
    // The cursor is released at scope end; the GDK window keeps its own reference.
    g_autoptr(GdkCursor) cursor = gdk_cursor_new_from_name(gtk_widget_get_display(handle), edge->cursor);
    gdk_window_set_cursor(event->window, cursor);
    return FALSE;
}

// A maximised window has no edges to pull: the bands would only take clicks from the page.
gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data)
{
    // Tiled counts as fixed too: a window snapped to half the screen has edges the window manager
    // holds.
    bool fixed
        = event->new_window_state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED);
    for (auto* handles = static_cast<GList*>(data); handles; handles = handles->next)
        gtk_widget_set_visible(GTK_WIDGET(handles->data), !fixed);
    return FALSE;
}

}

GtkWidget* GtkPlatform::Impl::frame_page_title_area(GtkWindow* window, GtkWidget* view)
{
    // Removing decorations also removes the system title bar, which is why this frame supplies its
    // own buttons and resize handles.
    gtk_window_set_decorated(window, FALSE);
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), FALSE);
    auto* overlay = gtk_overlay_new();
    // The view is the overlay's main child and fills it; every overlay added afterwards floats
    // above the page.
    gtk_container_add(GTK_CONTAINER(overlay), view);

    GList* handles = nullptr;
    for (auto const& edge : edges) {
        auto* handle = gtk_event_box_new();
        // An input-only event box: it takes clicks and crossings without painting over the page.
        gtk_event_box_set_visible_window(GTK_EVENT_BOX(handle), FALSE);
        gtk_widget_set_halign(handle, edge.halign);
        gtk_widget_set_valign(handle, edge.valign);
        gtk_widget_set_size_request(handle, edge.width, edge.height);
        gtk_widget_add_events(handle, GDK_BUTTON_PRESS_MASK | GDK_ENTER_NOTIFY_MASK);
        // `edges` has static storage, so the pointers handed to the signals stay valid for as long
        // as any window lives.
        g_signal_connect(handle, "button-press-event", G_CALLBACK(on_edge_pressed), const_cast<Edge*>(&edge));
        g_signal_connect(handle, "enter-notify-event", G_CALLBACK(on_edge_entered), const_cast<Edge*>(&edge));
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay), handle);
        // Handles are prepended, so the list holds them in reverse order; that order does not
        // matter when they are all shown or hidden together.
        handles = g_list_prepend(handles, handle);
    }
    // The list belongs to this signal connection: the destroy notify frees it when the handler is
    // disconnected, for example when the window is destroyed.
    g_signal_connect_data(
        window, "window-state-event", G_CALLBACK(on_window_state), handles,
        [](gpointer list, GClosure*) { g_list_free(static_cast<GList*>(list)); }, static_cast<GConnectFlags>(0));
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), window_buttons());

    g_signal_connect(window, "key-press-event",
        G_CALLBACK(+[](GtkWidget* widget, GdkEventKey* event, gpointer data) -> gboolean {
            // Masking with the default modifier set ignores locks such as Num Lock, so F10 still
            // opens the menu while they are on, while Shift+F10 or Ctrl+F10 do not.
            auto modifiers = event->state & gtk_accelerator_get_default_mod_mask();
            if (event->keyval != GDK_KEY_F10 || modifiers != 0)
                return FALSE;
            static_cast<GtkPlatform::Impl*>(data)->popup_menu(GTK_WINDOW(widget), reinterpret_cast<GdkEvent*>(event));
            return TRUE;
        }),
        this);
    return overlay;
}

}
