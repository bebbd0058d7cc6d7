// The shell's headers come before X11's, whose macros (None, Bool) would clash with them.
#include "platform/x11_services.hpp"

#include "platform/x11_common.hpp"

namespace platform {

namespace x11 {

namespace {

gboolean run_once(gpointer data)
{
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void free_job(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}

void run_on_main(std::function<void()> fn)
{
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &run_once, new std::function<void()>(std::move(fn)), &free_job);
}

GdkDisplay* gdk_x11_display()
{
    GdkDisplay* display = gdk_display_get_default();
    return display && GDK_IS_X11_DISPLAY(display) ? display : nullptr;
}

}

Services make_native_services()
{
    return { make_x11_native_window(), make_x11_pointer(), make_x11_activation(), make_gtk_open_panel(), std::make_shared<SpawnReveal>(),
        make_atspi_accessibility() };
}

}
