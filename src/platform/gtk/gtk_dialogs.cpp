/*
 * Shows message, confirmation and file dialogs without waiting for them, on a parent chosen by
 * dialog_parent, and reports each answer through a callback. A message dialog carries its callback
 * in a heap DialogAnswer, which the signal connection deletes when the dialog is destroyed. A file
 * chooser carries a FileAnswer that also holds the chooser's only reference and is deleted by its
 * response handler.
 */
#include "platform/gtk/gtk_impl.h"
#include "platform/texts.h"

namespace platform {

namespace {

struct DialogAnswer {
    std::function<void(int)> done;
};

void on_response(GtkDialog* dialog, int response, gpointer data)
{
    // Taken out first: destroying the dialog disconnects the handler and runs forget_answer, which
    // deletes what data points to.
    auto done = std::move(static_cast<DialogAnswer*>(data)->done);
    gtk_widget_destroy(GTK_WIDGET(dialog));
    // The callback runs after the dialog is gone.
    if (done)
        done(response);
}

void forget_answer(gpointer data, GClosure*)
{
    delete static_cast<DialogAnswer*>(data);
}

GtkMessageType message_type(MessageKind kind)
{
    // Any kind other than Error or Warning shows as information.
    return kind == MessageKind::Error  ? GTK_MESSAGE_ERROR
        : kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                       : GTK_MESSAGE_INFO;
}

// Transient for its parent and modal to it, so it stays above that window alone, never above
// every window of the desktop.
GtkWidget* make_message_dialog(
    GtkMessageType type, std::string const& title, std::string const& message, GtkWindow* parent)
{
    // Without a parent the dialog is neither modal nor tied to a window.
    auto flags = parent ? static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT)
                        : static_cast<GtkDialogFlags>(0);
    // "%s" keeps a per cent sign in the title or message from being read as a format.
    auto* dialog = gtk_message_dialog_new(parent, flags, type, GTK_BUTTONS_NONE, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
    return dialog;
}

void present(GtkWidget* dialog, std::function<void(int)> done)
{
    // A dialog destroyed unanswered (its window gone at the end) frees its answer too.
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), new DialogAnswer { std::move(done) },
        forget_answer, static_cast<GConnectFlags>(0));
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
}

}

GtkWindow* dialog_parent(GtkPlatform::Impl& impl, std::string const& label)
{
    // A label names a window only when it is found and visible; otherwise the parent is the active
    // window when visible, and else there is no parent at all.
    auto const* named = label.empty() ? nullptr : impl.find(label);
    if (named && gtk_widget_get_visible(named->window))
        return GTK_WINDOW(named->window);
    auto* active = gtk_application_get_active_window(impl.app.get());
    if (active && gtk_widget_get_visible(GTK_WIDGET(active)))
        return active;
    return nullptr;
}

void show_gtk_confirm(ConfirmDialog const& options, GtkWindow* parent, std::function<void(bool)> done)
{
    auto* dialog = make_message_dialog(message_type(options.kind), options.title, options.message, parent);
    auto cancel = options.cancel_label.empty() ? std::string(texts::dialog_cancel) : options.cancel_label;
    gtk_dialog_add_button(GTK_DIALOG(dialog), cancel.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), options.confirm_label.c_str(), GTK_RESPONSE_ACCEPT);
    // Cancel is the default, and any response but accept, closing the dialog included, gives
    // false.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    present(dialog, [done = std::move(done)](int response) { done(response == GTK_RESPONSE_ACCEPT); });
}

void show_gtk_message(MessageDialog const& options, GtkWindow* parent, std::function<void()> done)
{
    auto* dialog = make_message_dialog(message_type(options.kind), options.title, options.message, parent);
    gtk_dialog_add_button(GTK_DIALOG(dialog), std::string(texts::dialog_ok).c_str(), GTK_RESPONSE_OK);
    // Every response, whichever way the dialog closes, calls done.
    present(dialog, [done = std::move(done)](int) { done(); });
}

namespace {

struct FileAnswer {
    std::function<void(std::optional<std::filesystem::path>)> done;
    // Nothing else holds a native chooser: it lives until its answer.
    GRef<GtkFileChooserNative> chooser;
};

void on_file_response(GtkNativeDialog* dialog, int response, gpointer data)
{
    // Takes over the FileAnswer, so it is freed whatever the response.
    std::unique_ptr<FileAnswer> answer(static_cast<FileAnswer*>(data));
    std::optional<std::filesystem::path> path;
    if (response == GTK_RESPONSE_ACCEPT) {
        // Read before the answer, and with it the chooser reference, is released; a cancelled or
        // empty choice gives no path.
        if (g_autofree char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)))
            path = std::filesystem::path(name);
    }
    auto done = std::move(answer->done);
    // The answer and its chooser reference go before done runs.
    answer.reset();
    done(std::move(path));
}

}

void show_gtk_file_dialog(
    FileDialog const& options, GtkWindow* parent, std::function<void(std::optional<std::filesystem::path>)> done)
{
    // Any kind that is not save or folder opens a file.
    auto action = options.kind == FileDialog::Kind::SaveFile ? GTK_FILE_CHOOSER_ACTION_SAVE
        : options.kind == FileDialog::Kind::Folder           ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                             : GTK_FILE_CHOOSER_ACTION_OPEN;
    auto chooser_ref = GRef<GtkFileChooserNative>::adopt(gtk_file_chooser_native_new(
        options.title.c_str(), parent, action, nullptr, std::string(texts::dialog_cancel).c_str()));
    auto* dialog = chooser_ref.get();
    // Modal only when there is a parent to be modal to.
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    // Local files only, so the choice is read back as a local file name.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (options.kind == FileDialog::Kind::SaveFile) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (!options.suggested_name.empty())
            gtk_file_chooser_set_current_name(chooser, options.suggested_name.c_str());
    }
    if (options.folder)
        gtk_file_chooser_set_current_folder(chooser, options.folder->c_str());
    if (options.filter) {
        // A filter of glob patterns: extensions {"png", "jpg"} give "*.png" and "*.jpg"; the
        // chooser takes the new filter.
        auto* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, options.filter->name.c_str());
        for (auto const& extension : options.filter->extensions)
            gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
        gtk_file_chooser_add_filter(chooser, filter);
    }
    auto* answer = new FileAnswer { std::move(done), std::move(chooser_ref) };
    // No destroy notify here: on_file_response deletes the answer.
    g_signal_connect(dialog, "response", G_CALLBACK(on_file_response), answer);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}
