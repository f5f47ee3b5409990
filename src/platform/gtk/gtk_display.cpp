/*
 * Opens the GTK display up front and turns a failure into an Unsupported error naming the display
 * argument, or an empty name when none was given.
 */
#include "platform/gtk/gtk_display.h"

#include "platform/texts.h"

#include <gtk/gtk.h>

#include <string>

namespace platform {

Result<void> open_gtk_display()
{
    if (gtk_init_check(nullptr, nullptr))
        return {};
    char const* name = gdk_get_display_arg_name();
    return Error::make(ErrorCode::Unsupported, std::string(texts::display_unavailable),
        std::string("cannot open display: ") + (name ? name : ""));
}

}
