// The open panel as a GTK file chooser: one file, or a folder through its "Use this folder" button
// (choosing a folder with Open only walks into it). Runs its own nested loop on the main thread.
// The shell's headers come before X11's, whose macros (None, Bool) would clash with them.
#include "platform/x11_services.hpp"

#include "platform/x11_common.hpp"

namespace platform {

namespace {

// GTK moves the chooser's selection by itself: it highlights the first row of every folder it opens,
// often a sub-folder, and after going up the folder the user came from. "Use this folder" takes a
// selected sub-folder only when the user picked it, and the folder shown otherwise. A pick is a
// selection made while the user's own click, key or touch is handled, a click on the row GTK had
// highlighted (which changes no selection), or a name typed into the location field, which GTK reads
// in place of the list while that has the focus.
class Picks {
public:
    explicit Picks(GtkWidget* dialog)
        : m_dialog(dialog)
    {
        g_signal_connect(dialog, "selection-changed", G_CALLBACK(&Picks::on_selection_changed), this);
        g_signal_connect(dialog, "current-folder-changed", G_CALLBACK(&Picks::on_folder_changed), this);
        if (GtkWidget* list = file_list(dialog))
            g_signal_connect(list, "event-after", G_CALLBACK(&Picks::on_list_event), this);
    }

    // The folder "Use this folder" stands for: the sub-folder the user picked, or the one shown.
    std::optional<std::string> folder() const
    {
        auto* chooser = GTK_FILE_CHOOSER(m_dialog);
        g_autofree char* selected = gtk_file_chooser_get_filename(chooser);
        if (selected && m_picked == selected && g_file_test(selected, G_FILE_TEST_IS_DIR))
            return std::string(selected);
        g_autofree char* shown = gtk_file_chooser_get_current_folder(chooser);
        if (!shown)
            return std::nullopt;
        return std::string(shown);
    }

private:
    // The chooser's list of files: its only tree view.
    static GtkWidget* file_list(GtkWidget* widget)
    {
        if (GTK_IS_TREE_VIEW(widget))
            return widget;
        GtkWidget* found = nullptr;
        if (GTK_IS_CONTAINER(widget)) {
            gtk_container_forall(GTK_CONTAINER(widget), +[](GtkWidget* child, gpointer out) {
                auto& found = *static_cast<GtkWidget**>(out);
                if (!found)
                    found = file_list(child);
            }, &found);
        }
        return found;
    }

    static bool handling_user_input()
    {
        GdkEvent* event = gtk_get_current_event();
        if (!event)
            return false;
        bool input = false;
        switch (gdk_event_get_event_type(event)) {
        case GDK_BUTTON_PRESS:
        case GDK_2BUTTON_PRESS:
        case GDK_3BUTTON_PRESS:
        case GDK_BUTTON_RELEASE:
        case GDK_KEY_PRESS:
        case GDK_KEY_RELEASE:
        case GDK_TOUCH_BEGIN:
        case GDK_TOUCH_END:
            input = true;
            break;
        default:
            break;
        }
        gdk_event_free(event);
        return input;
    }

    bool typing_location() const
    {
        GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(m_dialog));
        return focus && GTK_IS_ENTRY(focus) && !GTK_IS_SEARCH_ENTRY(focus);
    }

    void take_selection()
    {
        g_autofree char* selected = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(m_dialog));
        m_picked = selected ? std::optional<std::string>(selected) : std::nullopt;
    }

    static void on_selection_changed(GtkFileChooser*, gpointer data)
    {
        auto* self = static_cast<Picks*>(data);
        if (handling_user_input() || self->typing_location()) {
            self->take_selection();
            return;
        }
        // GTK's own selection of another entry undoes a pick; the same one selected again, or the list
        // emptied while it reloads, does not.
        g_autofree char* selected = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(self->m_dialog));
        if (selected && self->m_picked != selected)
            self->m_picked.reset();
    }

    static void on_folder_changed(GtkFileChooser*, gpointer data) { static_cast<Picks*>(data)->m_picked.reset(); }

    // Only a press of the first button on a row: keys the list does not handle (Alt+F for "Use this
    // folder") pass through here too, and a double-click's release may come after the folder changed.
    static void on_list_event(GtkWidget* list, GdkEvent* event, gpointer data)
    {
        auto* view = GTK_TREE_VIEW(list);
        if (gdk_event_get_event_type(event) != GDK_BUTTON_PRESS || event->button.button != GDK_BUTTON_PRIMARY
            || event->button.window != gtk_tree_view_get_bin_window(view))
            return;
        GtkTreePath* row = nullptr;
        if (!gtk_tree_view_get_path_at_pos(view, int(event->button.x), int(event->button.y), &row, nullptr, nullptr, nullptr))
            return;
        gtk_tree_path_free(row);
        static_cast<Picks*>(data)->take_selection();
    }

    GtkWidget* m_dialog;
    std::optional<std::string> m_picked;
};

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
        Picks picks(dialog);

        // Shown with the time of the user's action, so that a window manager gives it the keyboard
        // focus rather than leaving it with the window that had it.
        gtk_widget_realize(dialog);
        gtk_window_present_with_time(GTK_WINDOW(dialog), x11::user_time(dialog));
        int response = gtk_dialog_run(GTK_DIALOG(dialog));
        std::optional<std::string> path;
        if (response == k_use_folder_response) {
            path = picks.folder();
        } else if (response == GTK_RESPONSE_ACCEPT) {
            g_autofree char* chosen = gtk_file_chooser_get_filename(chooser);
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
