// A small GTK 3 text editor for the accessibility tests: one window with a GtkTextView that takes the
// keyboard focus. On standard output it reports, one JSON line per change, where it really draws its
// caret on the screen (from the text view's own cursor location, in root-window pixels), the text, the
// caret offset in characters and whether it has the focus. The first argument, when given, is the
// program name, which GDK also writes into the window's WM_CLASS.
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

namespace {

GtkWidget* g_view = nullptr;
std::string g_last;

gboolean report(gpointer)
{
    GtkTextView* view = GTK_TEXT_VIEW(g_view);
    GdkWindow* text_window = gtk_text_view_get_window(view, GTK_TEXT_WINDOW_TEXT);
    if (!text_window)
        return G_SOURCE_CONTINUE;
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
    GtkTextIter cursor, start, end;
    gtk_text_buffer_get_iter_at_mark(buffer, &cursor, gtk_text_buffer_get_insert(buffer));
    GdkRectangle strong {};
    gtk_text_view_get_cursor_locations(view, &cursor, &strong, nullptr);
    int wx = 0, wy = 0;
    gtk_text_view_buffer_to_window_coords(view, GTK_TEXT_WINDOW_TEXT, strong.x, strong.y, &wx, &wy);
    int ox = 0, oy = 0;
    gdk_window_get_origin(text_window, &ox, &oy);
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    nlohmann::json line {
        { "x", ox + wx },
        { "y", oy + wy },
        { "height", strong.height },
        { "offset", gtk_text_iter_get_offset(&cursor) },
        { "text", text ? text : "" },
        { "focus", gtk_widget_has_focus(g_view) && gtk_window_has_toplevel_focus(GTK_WINDOW(gtk_widget_get_toplevel(g_view))) },
    };
    g_free(text);
    std::string out = line.dump();
    if (out != g_last) {
        g_last = out;
        std::printf("%s\n", out.c_str());
        std::fflush(stdout);
    }
    return G_SOURCE_CONTINUE;
}

gboolean take_focus(GtkWidget* window, GdkEvent*, gpointer)
{
    gtk_window_present(GTK_WINDOW(window));
    gdk_window_focus(gtk_widget_get_window(window), GDK_CURRENT_TIME);
    gtk_widget_grab_focus(g_view);
    return FALSE;
}

}

int main(int argc, char** argv)
{
    g_set_prgname(argc > 1 ? argv[1] : "caret-editor");
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "scratch.py");
    gtk_window_set_default_size(GTK_WINDOW(window), 640, 400);
    gtk_window_move(GTK_WINDOW(window), 120, 90);
    g_view = gtk_text_view_new();
    gtk_text_view_set_monospace(GTK_TEXT_VIEW(g_view), TRUE);
    gtk_text_view_set_left_margin(GTK_TEXT_VIEW(g_view), 12);
    gtk_text_view_set_top_margin(GTK_TEXT_VIEW(g_view), 8);
    gtk_container_add(GTK_CONTAINER(window), g_view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect(window, "map-event", G_CALLBACK(take_focus), nullptr);
    gtk_widget_show_all(window);
    g_timeout_add(40, &report, nullptr);
    gtk_main();
    return 0;
}
