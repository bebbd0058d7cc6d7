// The open panel as a GTK file chooser: one file, or a folder through its "Use this folder" button
// (choosing a folder with Open only walks into it). Runs its own nested loop on the main thread.
// The shell's headers come before X11's, whose macros (None, Bool) would clash with them.
#include "platform/x11_services.hpp"

#include "platform/x11_common.hpp"

namespace platform {

namespace {

class GtkOpenPanel final : public OpenPanel {
public:
    std::optional<std::string> run(OpenPanelOptions const& options) override
    {
        if (!x11::gdk_x11_display() && !gdk_display_get_default())
            return std::nullopt;
        GtkWidget* dialog = gtk_file_chooser_dialog_new(options.can_choose_files ? "Choose a file or folder" : "Choose a folder",
            nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL, nullptr);
        if (options.can_choose_directories)
            gtk_dialog_add_button(GTK_DIALOG(dialog), "Use this _folder", k_use_folder_response);
        if (options.can_choose_files)
            gtk_dialog_add_button(GTK_DIALOG(dialog), "_Open", GTK_RESPONSE_ACCEPT);
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_select_multiple(chooser, options.allows_multiple_selection);
        gtk_file_chooser_set_create_folders(chooser, options.can_create_directories);
        gtk_file_chooser_set_local_only(chooser, TRUE);
        // Without a folder the chooser opens on its "Recent" list, where "Use this folder" has no folder
        // to give and a path typed into the location entry is not read: start at home, as a browser does.
        gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
        // Above the overlays, which stay on top of everything else.
        gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
        gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);

        // Shown with the time of the user's action, so that a window manager gives it the keyboard
        // focus rather than leaving it with the window that had it.
        gtk_widget_realize(dialog);
        gtk_window_present_with_time(GTK_WINDOW(dialog), x11::user_time(dialog));
        int response = gtk_dialog_run(GTK_DIALOG(dialog));
        std::optional<std::string> path;
        if (response == GTK_RESPONSE_ACCEPT || response == k_use_folder_response) {
            g_autofree char* chosen = gtk_file_chooser_get_filename(chooser);
            if (response == k_use_folder_response && (!chosen || !g_file_test(chosen, G_FILE_TEST_IS_DIR))) {
                // Nothing or a file selected: the folder being shown is the one meant.
                g_free(chosen);
                chosen = gtk_file_chooser_get_current_folder(chooser);
            }
            if (chosen && (options.can_choose_files || g_file_test(chosen, G_FILE_TEST_IS_DIR)))
                path = std::string(chosen);
        }
        gtk_widget_destroy(dialog);
        return path;
    }
};

}

std::shared_ptr<OpenPanel> make_gtk_open_panel() { return std::make_shared<GtkOpenPanel>(); }

}
