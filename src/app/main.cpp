// The process entry: start-up, the GTK shell and its event loop all happen in app::run.
#include "app/app.hpp"
#include "platform/platform.hpp"
#include "shell/gtk/gtk_shell.hpp"

int main()
{
    return app::run([](shell::ShellConfig config) {
        // The X11 and GTK platform services go with the GTK shell; they touch the toolkit only when used.
        platform::install(platform::make_native_services());
        return shell::make_gtk_shell(std::move(config));
    },
        shell::make_gtk_context);
}
